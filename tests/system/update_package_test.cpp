// The local update against loopback servers (Python's http.server on 127.0.0.4, over
// TLS on 127.0.0.5, and our LAN update server), the update folder branch, the
// staging step's failures, and one update at a time.
#include "common/file_replace.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "fixtures.h"
#include "http_fixture.h"
#include "system/update_p2p.h"
#include "system/update_package.h"
#include "system/update_server.h"
#include "update_package_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <future>

using namespace pexolan;
using namespace pexolan::system;
using namespace std::chrono_literals;
using pexolan::testing::ChildServer;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Checks the local update from end to end: choosing a package from a manifest, building its URL,
// fetching it from a server or the update folder, comparing the digest, staging it and launching
// it. The free tests cover the pure decisions and the staging step; the LocalUpdate fixture runs
// the whole coroutine. Its tests write a manifest, call apply and then read what the UpdateWorld
// recorded: launches, exits and the busy flag. Rows of a table share that record, so it is cleared
// before each of them. The two payloads differ, which lets the staged bytes tell which package was
// fetched.
const std::string kPackage = "package payload 1.3.0";
const std::string kSetupPackage = "installer payload 1.3.0";

// The cast to unsigned char is needed because std::toupper is undefined for most negative values,
// which a plain char may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Names no package on its own; a test adds the references and digests it needs.
LocalUpdateManifest release(const std::string& version) {
  LocalUpdateManifest m;
  m.version = version;
  m.changelog = "notes";
  return m;
}

// ---- Choices, URLs and digests --------------------------------------------------------

TEST(UpdatePackageChoice, ByLayoutAndFields) {
  // Each manifest goes through both choosers, because the local update and the peer-to-peer offer
  // follow different rules for an installed copy. A PackageChoice reads as the reference, its
  // digest and whether it is an installer.
  struct Case {
    std::string name;
    LocalUpdateManifest manifest;
    bool portable;
    PackageChoice local;
    PackageChoice p2p;  // for a receiver of the same layout
  };
  // Takes the three references first and then their digests. The arguments are all strings, so a
  // swapped pair would compile unnoticed.
  auto m = [](std::string installer, std::string portable, std::string exe, std::string isha, std::string psha,
              std::string sha) {
    LocalUpdateManifest r = release("1.3.0");
    r.installer_url = std::move(installer);
    r.portable_url = std::move(portable);
    r.exe_path = std::move(exe);
    r.installer_sha256 = std::move(isha);
    r.portable_sha256 = std::move(psha);
    r.sha256 = std::move(sha);
    return r;
  };
  // A portable copy looks at portableUrl, then at exePath, and does not consider installerUrl;
  // with just an installer on offer the choice is empty. An installed copy tries installerUrl
  // first, and the package counts as an installer only if that reference holds setup in any letter
  // case. Digests fall back as well: Setup.exe without installerSha256 takes P from
  // portableSha256.
  const std::vector<Case> cases = {
      {"portable takes portableUrl", m("setup.exe", "p.exe", "e.exe", "I", "P", "S"), true, {"p.exe", "P", false},
       {"p.exe", "P", false}},
      {"portable falls back to exePath", m("setup.exe", "", "e.exe", "I", "", "S"), true, {"e.exe", "S", false},
       {"e.exe", "S", false}},
      {"portable with only installerUrl has none", m("Pexolan-Setup.exe", "", "", "I", "", ""), true,
       {"", "", false}, {"", "", false}},
      {"installed takes installerUrl", m("Pexolan-Setup.exe", "p.exe", "e.exe", "I", "P", "S"), false,
       {"Pexolan-Setup.exe", "I", true}, {"Pexolan-Setup.exe", "I", true}},
      {"installed, setup in any case", m("dl/PEXOLAN-SETUP.EXE", "", "", "", "", ""), false,
       {"dl/PEXOLAN-SETUP.EXE", "", true}, {"dl/PEXOLAN-SETUP.EXE", "", true}},
      {"installed, installerUrl without setup is portable", m("pexolan-1.3.0.exe", "", "", "I", "", ""), false,
       {"pexolan-1.3.0.exe", "I", false}, {"pexolan-1.3.0.exe", "I", false}},
      {"installed with only portableUrl", m("", "p.exe", "e.exe", "", "P", "S"), false, {"p.exe", "P", false},
       {"p.exe", "P", false}},
      // The peer-to-peer table knows neither exePath nor sha256 for an installed
      // receiver, and takes the kind from the chosen reference.
      {"installed with only exePath", m("", "", "e.exe", "", "", "S"), false, {"e.exe", "S", false},
       {"", "", false}},
      {"installed, portableUrl holding setup", m("", "portable-setup.exe", "", "", "P", ""), false,
       {"portable-setup.exe", "P", false}, {"portable-setup.exe", "P", true}},
      {"installed, digest from portableSha256", m("Setup.exe", "", "", "", "P", "S"), false,
       {"Setup.exe", "P", true}, {"Setup.exe", "P", true}},
      {"installed, digest from sha256 only locally", m("Setup.exe", "", "", "", "", "S"), false,
       {"Setup.exe", "S", true}, {"Setup.exe", "", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_update_package(c.manifest, c.portable), c.local);
    EXPECT_EQ(choose_p2p_package(c.manifest, c.portable), c.p2p);
  }
}

TEST(UpdatePackageUrl, ResolvedAgainstTheManifestUrl) {
  const std::string lan = "http://10.0.0.7:49156/version.json";
  const std::string lan_package = "http://10.0.0.7:49156/downloads/pexolan.exe";
  struct Case {
    std::string source;
    std::string reference;
    std::string url;
  };
  const std::vector<Case> cases = {
      {lan, "pexolan.exe", lan_package},
      {lan, "/downloads/pexolan.exe", lan_package},
      {lan, "downloads/pexolan.exe", lan_package},
      {lan, "///downloads/pexolan.exe", lan_package},
      {lan, "  pexolan.exe\t", lan_package},
      {lan, " https://cdn.example.test/a/b.exe ", "https://cdn.example.test/a/b.exe"},
      {lan, "http://other:1/x.exe", "http://other:1/x.exe"},
      {"https://h.test/pexolan-releases/version.json", "v1/p.exe", "https://h.test/pexolan-releases/downloads/v1/p.exe"},
      {"https://h.test/pexolan-releases/version.json", "downloadsx/p.exe",
       "https://h.test/pexolan-releases/downloads/downloadsx/p.exe"},
      {"https://h.test/a/", "p.exe", "https://h.test/a/downloads/p.exe"},
      {"no-slash", "p.exe", "/downloads/p.exe"},
      {lan, "HTTP://upper.test/p.exe", "http://10.0.0.7:49156/downloads/HTTP://upper.test/p.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " + " + c.reference);
    EXPECT_EQ(resolve_package_url(c.source, c.reference), c.url);
  }
}

TEST(UpdatePackageDigest, TrimmedAndInAnyAsciiCase) {
  const std::string digest = sha256_hex(kPackage);
  struct Case {
    std::string expected;
    bool matches;
  };
  // An empty or blank digest matches whatever was received. Otherwise the length has to agree
  // exactly: one digit more or one fewer fails. The last row swaps the first two digits for a
  // two-byte letter, so the text still has 64 bytes and fails on its content.
  const std::vector<Case> cases = {
      {digest, true},           {upper(digest), true},         {"  " + upper(digest) + "\r\n\t", true},
      {"", true},               {" \t ", true},                {digest + "0", false},
      {digest.substr(1), false}, {sha256_hex("other"), false}, {"\xc3\xa9" + digest.substr(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(package_digest_matches(c.expected, kPackage), c.matches);
  }
}

// ---- The local update against servers -------------------------------------------------

class LocalUpdate : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server is already up when these files appear. The
  // tests rely on it reading files when asked, which also lets publish change the manifest between
  // requests.
  LocalUpdate() {
    write_file(web_ / "downloads" / "pkg.bin", kPackage);
    write_file(web_ / "downloads" / "Pexolan-SETUP.bin", kSetupPackage);
  }

  // Overwrites the manifest that the server hands out, so the change shows with the next request.
  void publish(const LocalUpdateManifest& manifest) const {
    write_file(web_ / "version.json", to_json(manifest).dump());
  }
  std::string web_url(const std::string& path) const { return web_server_.url(path); }

  // Builds a fresh context for each call, so changes made to the world between calls take effect.
  // The smaller cap that some rows pass lets them cross the limit with a small body instead of a
  // full-size package.
  Result<void> apply(bool portable, std::size_t cap = kMaxPackageBytes) {
    UpdateContext context = world_.context(runtime_, portable);
    context.max_package_bytes = cap;
    auto task = apply_local_update(std::move(context));
    return runtime_.block_on(std::move(task));
  }

  pexolan::testing::TempDir dir_;
  fs::path web_ = dir_ / "web";
  // Held as a member so that the folder is created after web_ is set and before the server starts
  // in the next initializer. Destruction runs the other way, with the runtime ended first and the
  // folder removed last.
  bool web_made_ = fs::create_directories(web_);
  ChildServer web_server_ = pexolan::testing::start_python_http_server("127.0.0.4", web_);
  pexolan::testing::UpdateWorld world_{dir_ / "app"};
  Runtime runtime_{2, 2};
};

TEST_F(LocalUpdate, FromAnHttpServer) {
  const std::string digest = sha256_hex(kPackage);
  const std::string pkg_url = web_url("/downloads/pkg.bin");
  // The defaults describe a launch under the portable name with no request to compare, so a row
  // spells out what differs from that.
  struct Case {
    std::string name;
    bool portable;
    LocalUpdateManifest manifest;
    std::string error = {};  // empty: launched
    // Set when the text goes on with a detail that the table does not fix, such as why a
    // connection failed.
    bool error_prefix = false;
    std::string final_name = "pexolan_update.exe";
    bool installer = false;
    std::string request = {};  // the package request the server saw ("" none)
    std::size_t cap = kMaxPackageBytes;
  };
  // The setter gets a manifest that already has a version and a changelog, so a row names just the
  // fields it is about.
  auto with = [](std::string version, std::function<void(LocalUpdateManifest&)> set) {
    LocalUpdateManifest m = release(version);
    set(m);
    return m;
  };
  const std::string latest = "Você já está na última versão.";
  const std::string no_package = "Manifesto de atualização sem URL/arquivo compatível.";
  const std::string too_big = "Falha ao baixar atualização: Maximum file size exceeded";
  // The checks come in the order version, package choice, download, digest, and a row stops at one
  // of them or launches. /redirect/4 sends the client through five redirects before the package,
  // the most allowed, so /redirect/5 fails on the sixth. A length header above the cap is refused.
  // A chunked body or one without a length announces no size, so those rows send 300000 bytes
  // against a cap of 262144 and have to fail while the body is read. A length equal to the cap
  // passes, as 4096 against 4096 does.
  const std::vector<Case> cases = {
      {"equal version", true, with("1.2.0", [](auto& m) { m.portable_url = "pkg.bin"; }), latest},
      {"older version", false, with("v1.1.9", [](auto& m) { m.installer_url = "Pexolan-SETUP.bin"; }), latest},
      {"portable with only installerUrl", true,
       with("1.3.0", [](auto& m) { m.installer_url = "Pexolan-SETUP.bin"; }), no_package},
      {"installed with nothing", false, with("1.3.0", [](auto&) {}), no_package},
      {"installed with only portableUrl", false,
       with("1.3.0", [&](auto& m) { m.portable_url = "pkg.bin"; m.portable_sha256 = digest; }), "", false,
       "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"installed, installerUrl without setup", false,
       with("1.3.0", [&](auto& m) { m.installer_url = "pkg.bin"; m.installer_sha256 = digest; }), "", false,
       "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"installed, setup installer", false,
       with("1.3.0", [&](auto& m) { m.installer_url = "Pexolan-SETUP.bin"; m.portable_url = "pkg.bin"; }), "",
       false, "Pexolan-Setup-Update.exe", true, "GET /downloads/Pexolan-SETUP.bin"},
      {"portable from exePath", true, with("1.3.0", [&](auto& m) { m.exe_path = "pkg.bin"; m.sha256 = digest; }),
       "", false, "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"digest in upper case with blanks", true,
       with("1.3.0", [&](auto& m) { m.portable_url = "pkg.bin"; m.portable_sha256 = " " + upper(digest) + "\t\n"; }),
       "", false, "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"reference behind /downloads/", true, with("1.3.0", [](auto& m) { m.portable_url = "/downloads/pkg.bin"; }),
       "", false, "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"reference behind downloads/", true, with("1.3.0", [](auto& m) { m.portable_url = "downloads/pkg.bin"; }),
       "", false, "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"full URL reference", true, with("1.3.0", [&](auto& m) { m.portable_url = pkg_url; }), "", false,
       "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"five redirects are followed", true,
       with("1.3.0", [&](auto& m) { m.portable_url = web_url("/redirect/4?to=/downloads/pkg.bin"); }), "", false,
       "pexolan_update.exe", false, "GET /downloads/pkg.bin"},
      {"a sixth redirect is refused", true,
       with("1.3.0", [&](auto& m) { m.portable_url = web_url("/redirect/5?to=/downloads/pkg.bin"); }),
       "Falha ao baixar atualização: Number of redirects hit maximum amount"},
      {"a redirect to another scheme", true,
       with("1.3.0", [&](auto& m) { m.portable_url = web_url("/absolute?to=file:///etc/passwd"); }),
       "Falha ao baixar atualização: Redirect to a protocol that is not allowed: file"},
      {"digest mismatch", true,
       with("1.3.0", [&](auto& m) { m.portable_url = "pkg.bin"; m.portable_sha256 = sha256_hex("other"); }),
       std::string(kPackageShaMismatchText), false, "", false, "GET /downloads/pkg.bin"},
      {"digest of another length", true,
       with("1.3.0", [&](auto& m) { m.portable_url = "pkg.bin"; m.portable_sha256 = digest + "00"; }),
       std::string(kPackageShaMismatchText), false, "", false, "GET /downloads/pkg.bin"},
      {"missing package", true, with("1.3.0", [](auto& m) { m.portable_url = "absent.bin"; }),
       "Falha no download HTTP 404 Not Found", false, "", false, "GET /downloads/absent.bin"},
      {"server error", true, with("1.3.0", [&](auto& m) { m.portable_url = web_url("/status/503"); }),
       "Falha no download HTTP 503 Service Unavailable"},
      {"status without a phrase", true, with("1.3.0", [&](auto& m) { m.portable_url = web_url("/status/599"); }),
       "Falha no download HTTP 599 <unknown status code>"},
      {"a length over the cap", true,
       with("1.3.0", [&](auto& m) { m.portable_url = web_url("/body?size=" + std::to_string(kMaxPackageBytes + 1)); }),
       too_big},
      {"a length at the cap's size passes the header", true,
       with("1.3.0", [&](auto& m) { m.portable_url = web_url("/body?size=4096"); }), "", false,
       "pexolan_update.exe", false, "", 4096},
      {"a chunked body over the cap", true,
       with("1.3.0", [&](auto& m) { m.portable_url = web_url("/body?size=300000&chunked=1"); }), too_big, false, "",
       false, "", 262144},
      {"a body without a length over the cap", true,
       with("1.3.0", [&](auto& m) { m.portable_url = web_url("/body?size=300000&nolength=1"); }), too_big, false, "",
       false, "", 262144},
      {"nobody listening", true,
       with("1.3.0",
            [&](auto& m) {
              // A port just found to be free, so there is nobody to answer the connection.
              m.portable_url = "http://127.0.0.4:" + std::to_string(pexolan::testing::free_tcp_port("127.0.0.4")) + "/p";
            }),
       "Falha ao baixar atualização: ", true},
  };
  // The address stays the same for the whole table; the manifest behind it changes with each row.
  world_.settings(web_url("/version.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.forget();
    publish(c.manifest);
    // Reading the log empties it, so the list taken after apply holds this row's requests alone.
    web_server_.requests();
    const Result<void> result = apply(c.portable, c.cap);
    const std::vector<std::string> requests = web_server_.requests();
    // front() and back() below need at least one entry, and even a refused update must have asked
    // for the manifest.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "GET /version.json");
    // An empty request is not compared, as in the rows that use the status and body routes. Rows
    // stopped by the version or by the lack of a fitting package must show the manifest request
    // alone.
    if (!c.request.empty()) {
      EXPECT_EQ(requests.back(), c.request);
    } else if (c.error == latest || c.error == no_package) {
      EXPECT_EQ(requests.size(), 1u) << "nothing is downloaded";
    }
    // Checked before the branches below, so it covers launches and failures alike.
    EXPECT_FALSE(world_.flag.running());
    if (c.error_prefix) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
      // The prefix alone would not do: some detail about the failure has to follow it.
      EXPECT_GT(result.error().text().size(), c.error.size());
      EXPECT_TRUE(world_.launches.empty());
      continue;
    }
    if (!c.error.empty()) {
      world_.expect_failed(result, c.error);
      continue;
    }
    world_.expect_one_launch(result);
    // Without a recorded launch the expectation above has already failed, and front() on an empty
    // list would be undefined.
    if (world_.launches.empty()) continue;
    const auto& launch = world_.launches.front();
    EXPECT_EQ(launch.package, world_.staging_dir() / c.final_name);
    EXPECT_EQ(launch.is_installer, c.installer);
    EXPECT_EQ(launch.executable, world_.executable());
    // The file name in the request tells which payload to expect. Rows with a generated body name
    // no request, so their bytes are not compared.
    if (c.request.find("SETUP") != std::string::npos) {
      EXPECT_EQ(launch.staged_bytes, kSetupPackage);
    } else if (!c.request.empty()) {
      EXPECT_EQ(launch.staged_bytes, kPackage);
    }
    // The temporary name used while writing must be gone once the final file is in place.
    EXPECT_FALSE(fs::exists(world_.staging_dir() / (c.installer ? "pexolan_setup_update.tmp" : "pexolan_update.tmp")));
  }
}

// A package over https may not be sent on to http, however it is asked.
TEST_F(LocalUpdate, HttpsNeverRedirectsToHttp) {
  const auto certificates = pexolan::testing::make_test_certificates(dir_ / "tls", {"127.0.0.5"});
  // Serves the same folder as the http server, so the package exists at both ends and a refusal
  // cannot come from a missing file.
  ChildServer tls = pexolan::testing::start_python_http_server("127.0.0.5", web_, certificates.cert, certificates.key);
  // The client has to accept the test authority, so this is set before the first update runs.
  world_.ca_file = certificates.ca.string();
  world_.settings(tls.url("/version.json", "https"));
  struct Case {
    std::string reference;
    std::string error;
  };
  // Both rows start over https at the same redirecting route. The first is sent on to http and
  // refused; the second stays on https and goes through, which shows that a redirect as such is
  // allowed.
  const std::vector<Case> cases = {
      {tls.url("/absolute?to=", "https") + web_url("/downloads/pkg.bin"), "Falha ao baixar atualização: Redirect from https to http refused"},
      {tls.url("/absolute?to=", "https") + tls.url("/downloads/pkg.bin", "https"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    world_.forget();
    LocalUpdateManifest m = release("1.3.0");
    m.portable_url = c.reference;
    publish(m);
    // Empties the log of the http server. The manifest comes over https, so an entry that appears
    // later could only be the redirected package.
    web_server_.requests();
    const Result<void> result = apply(true);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      ASSERT_EQ(world_.launches.size(), 1u);
      EXPECT_EQ(world_.launches.front().staged_bytes, kPackage);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      EXPECT_TRUE(web_server_.requests().empty()) << "the http hop was asked";
    }
  }
}

// Our LAN update server as the configured host and as a LAN peer.
TEST_F(LocalUpdate, FromOurLanUpdateServer) {
  const fs::path served = dir_ / "served";
  LocalUpdateManifest m = release("1.4.0");
  m.portable_url = "pkg.bin";
  // An upper-case digest passes only because the comparison ignores letter case.
  m.portable_sha256 = upper(sha256_hex(kPackage));
  // Named in the manifest but not written to the folder, which is what makes the installed row end
  // in a 404.
  m.installer_url = "Pexolan-Setup-1.4.0.exe";
  write_file(served / "version.json", to_json(m).dump());
  write_file(served / "pkg.bin", kPackage);
  UpdateServerOptions options;
  options.address = "127.0.0.6";
  // The system picks the port; it is read back from the server to build the host text and the peer
  // entry.
  options.port = 0;
  options.update_dir = served;
  auto server = UpdateServer::start(runtime_, options);
  ASSERT_TRUE(server) << server.error().text();
  const std::string port = std::to_string((*server)->port());
  struct Case {
    std::string name;
    bool as_peer;
    bool portable;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"host, portable package", false, true, ""},
      {"peer, portable package", true, true, ""},
      {"host, installer missing from the folder", false, false, "Falha no download HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.forget();
    // Keeps the last host row from finding the server through the entry that the peer row added.
    world_.peers.clear();
    if (c.as_peer) {
      // The peer is reached through its ip and update port. The settings for this row name no
      // server, so the peer list is the one way to it.
      lan::LanDiscoveredPeer peer;
      peer.device_id = "123456789";
      peer.ip = "127.0.0.6";
      peer.update_port = (*server)->port();
      world_.peers.push_back(peer);
      world_.settings("///");
    } else {
      // The second argument gives host and port without a scheme or file name; the first is again
      // an address that yields no URL.
      world_.settings("///", "127.0.0.6:" + port);
    }
    const Result<void> result = apply(c.portable);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(world_.launches.size(), 1u);
    EXPECT_EQ(world_.launches.front().staged_bytes, kPackage);
    // A successful launch is followed by a single exit request with code 0.
    EXPECT_EQ(world_.exits, std::vector<int>{0});
  }
}

// With no server address and no peers, the update falls back to the manifest and the packages in
// the update folder.
TEST_F(LocalUpdate, FromTheUpdateFolder) {
  const fs::path folder = world_.update_dir();
  write_file(folder / "pkg.bin", kPackage);
  write_file(folder / "sub" / "pkg.bin", kPackage);
  // Lies outside the update folder, to be reached by its absolute path.
  write_file(dir_ / "elsewhere" / "pkg.bin", kPackage);
  // A reader that simply opened the FIFO would hang, with no writer on the other end.
  ASSERT_EQ(::mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
  fs::create_directories(folder / "dir.bin");
  {
    // Sparse: one byte over the cap without writing it.
    const int fd = ::open((folder / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Extending the file with ftruncate gives it the size without the data, so the row stays quick
    // although the file exceeds the package cap.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxPackageBytes) + 1), 0);
    ::close(fd);
  }
  const std::string not_found = "Arquivo de atualização não encontrado em ";
  struct Case {
    std::string reference;
    std::string error;  // empty: launched
  };
  // A relative reference is taken from the update folder with its subfolders kept, unlike in the
  // peer-to-peer offer, where the last part alone counts; an absolute path is used as given. A
  // failure names the full path that was tried and the reason. The refusal for size quotes both
  // numbers, the file's being one byte above the cap.
  const std::vector<Case> cases = {
      {"pkg.bin", ""},
      {"sub/pkg.bin", ""},
      {(dir_ / "elsewhere" / "pkg.bin").string(), ""},
      {"absent.bin", not_found + (folder / "absent.bin").string() + ": " + os_error_text(ENOENT)},
      {"dir.bin", not_found + (folder / "dir.bin").string() + ": " + os_error_text(EISDIR)},
      {"fifo.bin", not_found + (folder / "fifo.bin").string() + ": Not a regular file"},
      {"huge.bin", not_found + (folder / "huge.bin").string() + ": File is too large (" +
                       std::to_string(kMaxPackageBytes + 1) + " bytes, at most " + std::to_string(kMaxPackageBytes) +
                       ")"},
  };
  world_.settings("///");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    world_.forget();
    LocalUpdateManifest m = release("1.3.0");
    m.portable_url = c.reference;
    // The digest is that of the real package in each row, so a row that fails does so on finding
    // or reading the file and not on the comparison.
    m.portable_sha256 = sha256_hex(kPackage);
    write_file(folder / "version.json", to_json(m).dump());
    const Result<void> result = apply(true);
    EXPECT_FALSE(world_.flag.running());
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      EXPECT_TRUE(world_.launches.empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(world_.launches.size(), 1u);
    EXPECT_EQ(world_.launches.front().staged_bytes, kPackage);
  }
}

// Steps before any package: no manifest, an unknown executable, a launch that refuses.
TEST_F(LocalUpdate, FailuresAroundThePackage) {
  // No address is set and no manifest has been written yet, so nothing can supply one in the first
  // block. The files written after it let the later blocks reach their own failures.
  world_.settings("///");
  {
    SCOPED_TRACE("no manifest anywhere");
    const Result<void> result = apply(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Servidor de atualização offline ou manifesto indisponível.");
  }
  LocalUpdateManifest m = release("1.3.0");
  m.portable_url = "pkg.bin";
  write_file(world_.update_dir() / "pkg.bin", kPackage);
  write_file(world_.update_dir() / "version.json", to_json(m).dump());
  {
    SCOPED_TRACE("executable unknown");
    // Put back right after the call, so that the next block fails for its own reason.
    world_.executable_known = false;
    const Result<void> result = apply(true);
    world_.executable_known = true;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), os_error_text(ENOENT));
    EXPECT_TRUE(world_.launches.empty());
  }
  {
    SCOPED_TRACE("the launch refuses");
    // The launch answers with an error after the package has been staged, and that text has to
    // reach the caller unchanged.
    world_.launch_verdict = [](const fs::path&, bool) -> Result<void> { return fail("launch refused here"); };
    const Result<void> result = apply(true);
    world_.launch_verdict = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "launch refused here");
    // The refused launch is still recorded, but it must not lead to an exit, and the flag has to
    // be free again.
    EXPECT_EQ(world_.launches.size(), 1u);
    EXPECT_TRUE(world_.exits.empty());
    EXPECT_EQ(world_.releases, 0);
    EXPECT_FALSE(world_.flag.running());
  }
  {
    SCOPED_TRACE("the staging folder cannot be used");
    // Drops the refused launch recorded above, or the check for no launches at the end would fail.
    world_.forget();
    UpdateContext context = world_.context(runtime_, true);
    // Overridden on a context made here, since apply builds its own. The error from the folder
    // callback has to come through as it is.
    context.staging.folder = []() -> Result<fs::path> { return fail("the runtime folder x has mode 0755, not 0700"); };
    auto task = apply_local_update(std::move(context));
    const Result<void> result = runtime_.block_on(std::move(task));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "the runtime folder x has mode 0755, not 0700");
    EXPECT_TRUE(world_.launches.empty());
  }
}

// One update at a time: while one is held in its launch, a second local update and a
// peer-to-peer one are refused at once; the held one goes on; after a failure the
// next update runs.
TEST_F(LocalUpdate, OneUpdateAtATime) {
  LocalUpdateManifest m = release("1.3.0");
  m.portable_url = "pkg.bin";
  publish(m);
  world_.settings(web_url("/version.json"));
  // Makes the launch wait until let_go, which keeps the first update in progress while the others
  // are tried.
  world_.hold();
  std::promise<Result<void>> first_done;
  // The lambda captures nothing and takes its data as parameters: a coroutine keeps its parameters
  // in its own frame, while captures would live in the temporary lambda object, which is gone
  // after this statement. The promise goes in by pointer and has to live until the result is set,
  // which the get() below waits for.
  runtime_.spawn([](UpdateContext context, std::promise<Result<void>>* done) -> boost::asio::awaitable<void> {
    done->set_value(co_await apply_local_update(std::move(context)));
  }(world_.context(runtime_, true), &first_done));
  // Once the launch has been reached, the first update is sure to hold the flag; starting the
  // second one sooner would be a race.
  world_.wait_for_launches(1);
  ASSERT_TRUE(world_.flag.running());

  // This call blocks the test's thread. If a second update waited for its turn instead of being
  // refused, let_go below would never be reached.
  const Result<void> second = apply(true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kUpdateBusyText);
  write_file(dir_ / "received.bin", kPackage);
  // Version 9.0.0, an existing file and an empty digest leave the running update as the one reason
  // to refuse this call.
  auto p2p = apply_p2p_update_file(world_.context(runtime_, true), "9.0.0", (dir_ / "received.bin").string(), "",
                                   false);
  const Result<void> third = runtime_.block_on(std::move(p2p));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), kUpdateBusyText);
  EXPECT_TRUE(world_.flag.running()) << "a refused call leaves the flag";
  EXPECT_EQ(world_.launches.size(), 1u);

  world_.let_go();
  auto first = first_done.get_future();
  // Waits for the held update, which must finish normally despite the two refusals.
  const Result<void> result = first.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(world_.exits, std::vector<int>{0});
  EXPECT_FALSE(world_.flag.running());

  // A failed update frees the flag for the next one.
  world_.forget();
  // The missing package is answered with a 404, so this update fails in its download, after it has
  // taken the flag.
  m.portable_url = "absent.bin";
  publish(m);
  ASSERT_FALSE(apply(true));
  m.portable_url = "pkg.bin";
  publish(m);
  const Result<void> again = apply(true);
  ASSERT_TRUE(again) << again.error().text();
  // The failed update added no exit, so the one recorded here belongs to the last run.
  EXPECT_EQ(world_.exits, std::vector<int>{0});
}

// ---- Staging --------------------------------------------------------------------------

TEST(UpdateStaging, StoresUnderTheFinalNameAndCleansUp) {
  pexolan::testing::TempDir dir;
  std::vector<std::chrono::milliseconds> sleeps;
  // A staging place is two callbacks, one giving the folder and one pausing between tries. Here
  // the pause is only recorded, so retries take no time and can be counted.
  StagingPlace place{[&]() -> Result<fs::path> { return dir.path(); },
                     [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); }};
  // Leftovers in different letter cases, which the staging step has to clear away. The last two
  // are checked for removal below; the first is also a final name, and the installer row writes it
  // anew.
  for (const char* stale : {"Pexolan-Setup-Update.exe", "PEXOLAN.UPDATE.old", "pexolan-p2p-setup-1.3.0.exe"}) {
    write_file(dir / stale, "stale");
  }
  // The temporary and the final name are already taken by old files, which must give way to the
  // new package.
  write_file(dir / "pexolan_update.tmp", "old temporary");
  write_file(dir / "pexolan_update.exe", "old final");
  // Does not belong to an update, so the cleaning has to leave it alone.
  write_file(dir / "keep.txt", "mine");
  struct Case {
    bool installer;
    std::string sha;
    std::string final_name;
  };
  // The rows share the folder, so the second replaces the file that the first one staged.
  const std::vector<Case> cases = {
      {false, "", "pexolan_update.exe"},
      {false, " " + upper(sha256_hex(kPackage)) + " ", "pexolan_update.exe"},
      {true, sha256_hex(kPackage), "Pexolan-Setup-Update.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_name + c.sha);
    auto staged = download_update_package(place, kPackage, c.sha, c.installer);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(*staged, dir / c.final_name);
    EXPECT_EQ(read_file(*staged), kPackage);
    EXPECT_FALSE(fs::exists(dir / "pexolan_update.tmp"));
    EXPECT_FALSE(fs::exists(dir / "pexolan_setup_update.tmp"));
    EXPECT_FALSE(fs::exists(dir / "PEXOLAN.UPDATE.old"));
    EXPECT_FALSE(fs::exists(dir / "pexolan-p2p-setup-1.3.0.exe"));
    EXPECT_EQ(read_file(dir / "keep.txt"), "mine");
  }
  // Pauses come between failed tries, and here each step succeeds at once.
  EXPECT_TRUE(sleeps.empty());
}

// Each step's failure after its tries, with the last error text; a name taken by a
// folder with something in it can be neither removed nor written nor replaced.
TEST(UpdateStaging, StepFailuresAfterTheirTries) {
  struct Case {
    std::string name;
    std::string blocked;  // the name made a non-empty folder
    std::string error;
    std::chrono::milliseconds pause;
  };
  // Declared ahead of the table because the expected texts contain its path.
  pexolan::testing::TempDir dir;
  // A folder in place of a file gives EISDIR both when it is opened for writing and when a file is
  // renamed onto it. Blocking the temporary name stops the first step; blocking the final name
  // lets the write succeed and stops the rename.
  const std::vector<Case> cases = {
      {"write", "pexolan_update.tmp",
       "Falha ao gravar atualização em " + (dir / "pexolan_update.tmp").string() + ": " + os_error_text(EISDIR), 350ms},
      {"rename", "pexolan_update.exe",
       "Falha ao preparar arquivo " + (dir / "pexolan_update.exe").string() + ": " + os_error_text(EISDIR), 350ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the folder itself with its contents. write_file creates the parents it needs, so
    // each row starts with just the blocked name.
    fs::remove_all(dir.path());
    write_file(dir / c.blocked / "inside", "x");
    std::vector<std::chrono::milliseconds> sleeps;
    StagingPlace place{[&]() -> Result<fs::path> { return dir.path(); },
                       [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); }};
    auto staged = download_update_package(place, kPackage, sha256_hex(kPackage), false);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), c.error);
    // Four pauses of 350 ms mean five tries, with no pause after the last one.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, c.pause));
  }
}

}  // namespace
