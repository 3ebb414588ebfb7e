// The manifest search against loopback servers that are not ours: openssl s_server
// with a test CA as the https release server, Python's http.server as the update
// host on 127.0.0.3 and as LAN peers on 127.0.0.2; and the update check's reply.
#include "common/runtime.h"
#include "fixtures.h"
#include "http_fixture.h"
#include "system/update_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pexolan;
using namespace pexolan::system;
using namespace std::chrono_literals;
using pexolan::testing::ChildServer;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Runs the manifest search and the update check against real child servers, and the reply builder
// on hand-made search results. The fixture starts four servers, each on a folder of its own; a
// test puts version.json into those folders or takes it out, points an UpdaterConfig at the
// servers' ports and blocks on the search. The version and URL that come back show which source
// won, and the servers' request records show which were left alone.
std::string manifest_text(const std::string& version) { return R"({"version":")" + version + R"("})"; }

// Builds a peer with a fixed device id, so peers differ only by address and port. Port 0 makes a
// peer that the search is expected to pass over without asking.
lan::LanDiscoveredPeer peer(const std::string& ip, int port) {
  lan::LanDiscoveredPeer p;
  p.device_id = "123456789";
  p.ip = ip;
  p.update_port = static_cast<std::uint16_t>(port);
  return p;
}

// Where each source's files live, and the servers in front of them.
class UpdateSources : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) const { return dir_ / name; }
  // Makes a source answer from its next request on. The version.json is written into the folder
  // its server reads, so no server has to be restarted between cases.
  void hold(const std::string& source, const std::string& version) const {
    write_file(dir_ / source / "version.json", manifest_text(version));
  }

  // Runs the search to its end on the fixture's runtime. The settings are copied first, so a
  // timeout given for one call does not carry over to the next. Blocking here also keeps the
  // caller's config and peers, and the local settings, alive for as long as the task runs.
  ManifestSearchResult search(const UpdaterConfig& config, const std::vector<lan::LanDiscoveredPeer>& peers,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    ManifestFetchSettings settings = settings_;
    if (timeout) settings.timeout = *timeout;
    auto task = find_update_manifest(config, peers, settings);
    return runtime_.block_on(std::move(task));
  }

  std::string release_url() const { return release_.url("/version.json", "https"); }
  // Gives a URL on a port that was free when asked, so a connection there is expected to fail
  // quickly. Each call asks for a port again, so two calls may return different URLs.
  std::string nowhere_url() const {
    return "https://127.0.0.1:" + std::to_string(pexolan::testing::free_tcp_port("127.0.0.1")) + "/version.json";
  }

  // Returns a value only so that it can initialise a member and thereby run during construction.
  // The "updates" folder is left out on purpose: tests that need it create it, and one relies on
  // its absence.
  static bool make_folders(const fs::path& root) {
    for (const char* folder : {"release", "host", "peer_a", "peer_b"}) fs::create_directories(root / folder);
    return true;
  }

  // Members are built in the order they are declared and destroyed in reverse. The folder and
  // certificates must therefore stay above the servers that use them, and the runtime goes before
  // the servers do.
  pexolan::testing::TempDir dir_;
  bool folders_made_ = make_folders(dir_.path());  // before the servers that serve them
  pexolan::testing::TestCertificates certificates_ =
      pexolan::testing::make_test_certificates(dir_ / "tls", {"127.0.0.1"});
  ChildServer release_ = pexolan::testing::start_openssl_www_server("127.0.0.1", dir_ / "release", certificates_);
  ChildServer host_ = pexolan::testing::start_python_http_server("127.0.0.3", dir_ / "host");
  ChildServer peer_a_ = pexolan::testing::start_python_http_server("127.0.0.2", dir_ / "peer_a");
  // Shares peer A's address, so the two peers can be told apart by port alone.
  ChildServer peer_b_ = pexolan::testing::start_python_http_server("127.0.0.2", dir_ / "peer_b");
  Runtime runtime_{2, 2};
  // The 5 s of a real fetch only where a silent server is the point: loaded cores can
  // hold back an answering one for longer.
  ManifestFetchSettings settings_{60000ms, certificates_.ca.string()};
};

// Each case chooses which sources are configured and which hold a manifest. Every source has its
// own version, so the version returned names the winner. Order decides, not the highest version:
// in "peers without a host", peer A's 1.3.1 wins over peer B's 1.3.2, and peer B must not be
// asked.
TEST_F(UpdateSources, AskedInOrderAndTheFirstManifestWins) {
  enum Source { Release, Host, PeerA, PeerB, Folder, None };
  struct Case {
    std::string name;
    bool release_up;
    std::vector<std::string> holding;  // sources with a manifest ("updates" for the folder)
    bool with_host;
    std::vector<std::string> peers;  // "a", "b", "zero" (port 0)
    Source expected;
    // The expected server_tried: whether a network source was asked, not whether one answered. It
    // is true in "nothing anywhere", where all requests fail.
    bool tried;
    std::vector<Source> not_asked;
  };
  const std::vector<Case> cases = {
      {"the release server answers", true, {"release", "host", "peer_a", "updates"}, true, {"a"}, Release, true,
       {Host, PeerA}},
      {"the host after the release server", false, {"host", "peer_a"}, true, {"a"}, Host, true, {PeerA}},
      {"peers without a host", false, {"peer_a", "peer_b"}, false, {"zero", "a", "b"}, PeerA, true, {PeerB}},
      {"peers in the snapshot's order", false, {"peer_a", "peer_b"}, false, {"b", "a"}, PeerB, true, {PeerA}},
      {"a peer without a manifest is passed", false, {"peer_b"}, true, {"a", "b"}, PeerB, true, {}},
      {"the folder after every network source", false, {"updates"}, true, {"a", "b"}, Folder, true, {}},
      {"nothing anywhere", false, {}, true, {"a"}, None, true, {}},
      {"the folder with no network source", false, {"updates"}, false, {"zero"}, Folder, false, {PeerA, PeerB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers and folders last for the whole test, so the manifests of the previous case have
    // to go first. On the first pass "updates" does not exist yet; remove_all takes a missing path
    // without an error.
    for (const char* source : {"release", "host", "peer_a", "peer_b", "updates"}) {
      fs::remove_all(folder(source) / "version.json");
    }
    fs::create_directories(folder("updates"));
    const std::map<std::string, std::string> versions = {
        {"release", "1.5.0"}, {"host", "1.4.0"}, {"peer_a", "1.3.1"}, {"peer_b", "1.3.2"}, {"updates", "1.3.3"}};
    for (const std::string& source : c.holding) hold(source, versions.at(source));
    UpdaterConfig config;
    config.update_dir = folder("updates").string();
    // "///" is no address: only a down release server stays out of the way when no
    // network source is to be asked at all.
    config.external_url = c.release_up ? release_url() : (c.tried ? nowhere_url() : "///");
    config.host_url = c.with_host ? "127.0.0.3:" + std::to_string(host_.port()) : "";
    std::vector<lan::LanDiscoveredPeer> peers;
    for (const std::string& p : c.peers) {
      peers.push_back(peer("127.0.0.2", p == "a" ? peer_a_.port() : p == "b" ? peer_b_.port() : 0));
    }
    // Called for their effect: the checks below look at requests made since the last call, so
    // those of the previous case are taken out here.
    host_.requests();
    peer_a_.requests();
    peer_b_.requests();

    const ManifestSearchResult got = search(config, peers);
    EXPECT_EQ(got.server_tried, c.tried);
    const std::map<Source, std::pair<std::string, std::optional<std::string>>> expected = {
        {Release, {"1.5.0", release_url()}},
        {Host, {"1.4.0", "http://127.0.0.3:" + std::to_string(host_.port()) + "/version.json"}},
        {PeerA, {"1.3.1", peer_a_.url("/version.json")}},
        {PeerB, {"1.3.2", peer_b_.url("/version.json")}},
        {Folder, {"1.3.3", std::nullopt}},
    };
    // None has no entry in the map above, and at() would throw for it, so it is handled first.
    if (c.expected == None) {
      EXPECT_FALSE(got.manifest);
      EXPECT_FALSE(got.source_url);
    } else {
      // A failed ASSERT leaves the whole test, not just this case, and keeps the lines below from
      // reading an empty optional.
      ASSERT_TRUE(got.manifest);
      EXPECT_EQ(got.manifest->version, expected.at(c.expected).first);
      EXPECT_EQ(got.source_url, expected.at(c.expected).second);
    }
    for (Source quiet : c.not_asked) {
      // Whatever is neither Host nor PeerA ends up at peer B, so not_asked may list only Host,
      // PeerA and PeerB.
      ChildServer& server = quiet == Host ? host_ : quiet == PeerA ? peer_a_ : peer_b_;
      EXPECT_TRUE(server.requests().empty()) << "source " << quiet << " was asked";
    }
  }
}

// The release address is dead and there are no peers, so the host is the only network source that
// can answer. Version 1.4.0 means that its reply was accepted; 1.3.3 means that the search went on
// to the folder.
TEST_F(UpdateSources, AFailingSourceMovesTheSearchOn) {
  // The update host answers each way in turn; the folder's manifest is what remains.
  write_file(folder("host") / "good.json", manifest_text("1.4.0"));
  write_file(folder("host") / "page.json", "<html><body>Not a manifest</body></html>");
  // The changelog alone is 2 << 20 = 2,097,152 characters. The JSON is valid and its version is
  // the highest here, so only its size can be the reason for passing it over.
  write_file(folder("host") / "big.json",
             R"({"version":"9.9.9","changelog":")" + std::string(2u << 20, 'a') + R"("})");
  fs::create_directories(folder("updates"));
  hold("updates", "1.3.3");
  struct Case {
    std::string path;
    bool host_wins;
  };
  const std::vector<Case> cases = {
      {"/good.json", true},                     // the control: this host can answer
      {"/status/304/version.json", false},      // not modified
      {"/status/404/version.json", false},
      {"/status/500/version.json", false},
      {"/page.json", false},                    // 200 with no manifest
      {"/big.json", false},                     // a valid manifest of 2 MiB
      {"/redirect/0?to=/good.json", false},     // redirects are not followed
      {"/silent/600/version.json", false},      // nothing within the 5 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    host_.requests();
    UpdaterConfig config;
    config.update_dir = folder("updates").string();
    config.external_url = nowhere_url();
    // Here the host setting carries a path of its own, which is requested as it stands instead of
    // /version.json.
    config.host_url = "127.0.0.3:" + std::to_string(host_.port()) + c.path;
    const bool silent = c.path.starts_with("/silent");
    const ManifestSearchResult got = search(config, {}, silent ? std::optional(5000ms) : std::nullopt);
    EXPECT_TRUE(got.server_tried);
    ASSERT_TRUE(got.manifest);
    EXPECT_EQ(got.manifest->version, c.host_wins ? "1.4.0" : "1.3.3");
    EXPECT_EQ(got.source_url.has_value(), c.host_wins);
    // Exactly one request is allowed. A retry would add a second entry, and so would following the
    // redirect to /good.json.
    const auto asked = host_.requests();
    EXPECT_EQ(asked, std::vector<std::string>{"GET " + c.path});
  }
  // The cache headers went with every request.
  const auto& headers = host_.header_lines();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Cache-Control: no-cache, no-store, must-revalidate"),
            headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Pragma: no-cache"), headers.end());
}

// No server takes part: each row pairs a ready search result with settings, and 1.2.3 is the
// running version throughout. A release candidate of that version and a text that is no version
// both count as not newer.
TEST(UpdateCheckReply, PerOutcome) {
  pexolan::testing::TempDir dir;
  const std::string present = dir.path().string();
  const std::string missing = (dir / "none").string();
  auto found = [](const std::string& version, std::optional<std::string> url) {
    ManifestSearchResult r;
    r.manifest = LocalUpdateManifest{};
    r.manifest->version = version;
    r.source_url = std::move(url);
    r.server_tried = true;
    return r;
  };
  // The two empty results differ only in server_tried, which decides between the offline message
  // and the one saying the version is up to date.
  ManifestSearchResult none_tried;
  none_tried.server_tried = true;
  const ManifestSearchResult none_untried;
  struct Case {
    std::string name;
    ManifestSearchResult search;
    bool enabled;
    std::string dir;
    bool available;
    bool offline;
    std::string message;
    // The port is 49156 only when the host server is enabled and the update folder exists. "newer
    // written with a v" lacks the folder and "the same version" has the server disabled, so both
    // expect 0.
    int port;
  };
  const std::vector<Case> cases = {
      {"newer", found("1.3.0", "http://h/version.json"), true, present, true, false,
       "Atualização disponível (v1.3.0)", 49156},
      {"newer written with a v", found("v1.3.0", "http://h/version.json"), true, missing, true, false,
       "Atualização disponível (vv1.3.0)", 0},
      {"the same version", found("1.2.3", "http://h/version.json"), false, present, false, false,
       "Você já está na última versão", 0},
      {"a release candidate of it", found("1.2.3-rc1", std::nullopt), true, present, false, false,
       "Você já está na última versão", 49156},
      {"no version text", found("latest", std::nullopt), true, present, false, false,
       "Você já está na última versão", 49156},
      {"nothing, a server asked", none_tried, true, present, false, true, "Servidor de atualização offline", 49156},
      {"nothing, nothing asked", none_untried, true, present, false, false, "Você já está na última versão", 49156},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are positional: update folder, host URL, external URL, host server enabled, auto
    // check, auto install. Reordering the struct's fields would silently swap the three flags.
    UpdaterConfig config{c.dir, "h", "https://e.test/v.json", c.enabled, true, false};
    const OrderedJson reply = update_check_reply(config, UpdateCheckContext{"1.2.3", true}, c.search);
    EXPECT_EQ(reply["updateAvailable"], c.available);
    EXPECT_EQ(reply["serverOffline"], c.offline);
    EXPECT_EQ(reply["message"], c.message);
    EXPECT_EQ(reply["hostServerPort"], c.port);
    EXPECT_EQ(reply["latest"].is_null(), !c.search.manifest);
    // A manifest from the folder has no URL, so sourceUrl can be null while latest is filled in.
    if (c.search.manifest && c.search.source_url) {
      EXPECT_EQ(reply["sourceUrl"], *c.search.source_url);
    } else {
      EXPECT_TRUE(reply["sourceUrl"].is_null());
    }
  }
  // The whole reply, keys in their order and `latest` in the compact form.
  UpdaterConfig config{present, "", "https://e.test/v.json", true, true, false};
  // Comparing the dumped text pins the key order as well as the values. The last piece needs the x
  // delimiter because its message contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(update_check_reply(config, UpdateCheckContext{"1.2.3", false}, found("1.3.0", "http://h/version.json")).dump(),
            R"({"currentVersion":"1.2.3","isPortable":false,"updateDir":")" + present +
                R"(","hostUrl":"","externalUrl":"https://e.test/v.json","hostServerEnabled":true,"hostServerPort":49156,)"
                R"("autoCheck":true,"autoInstall":false,"updateAvailable":true,"serverOffline":false,)"
                R"("sourceUrl":"http://h/version.json","latest":{"version":"1.3.0","changelog":"","publishedAt":"",)"
                R"("installerUrl":"","portableUrl":"","installerSha256":"","portableSha256":"","exePath":"","sha256":""},)"
                R"x("message":"Atualização disponível (v1.3.0)"})x");
}

// Covers the path from updater.json to the finished reply: the settings are read from the data
// folder, the release address fails, and the host's 1.4.0 is newer than the running 1.2.3.
TEST_F(UpdateSources, TheCheckLoadsTheSettingsAndAsksTheSources) {
  hold("host", "1.4.0");
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  write_file(data / "updater.json", R"({"updateDir":")" + folder("updates").string() + R"(","hostUrl":"127.0.0.3:)" +
                                        std::to_string(host_.port()) + R"(","externalUrl":")" + nowhere_url() +
                                        R"(","hostServerEnabled":true,"autoCheck":true,"autoInstall":false})");
  UpdaterPlaces places{[data]() -> Result<fs::path> { return data; }, fs::path("/opt/app/pexolan")};
  auto task = check_local_updates(places, {}, UpdateCheckContext{"1.2.3", false}, settings_);
  auto reply = runtime_.block_on(std::move(task));
  // The result has to hold a reply before the lines below dereference it.
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["updateAvailable"], true);
  EXPECT_EQ((*reply)["message"], "Atualização disponível (v1.4.0)");
  EXPECT_EQ((*reply)["sourceUrl"], "http://127.0.0.3:" + std::to_string(host_.port()) + "/version.json");
  EXPECT_EQ((*reply)["hostServerPort"], 0);  // no update folder on disk
}

}  // namespace
