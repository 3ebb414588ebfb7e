// The direct file link between two machines: two namespaces, each with an
// application core whose runtime lives inside it, driven through the real commands;
// and each end against the openssl command line tools as the other end.
#include "app_fixture.h"
#include "direct_file_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace pexolan::testing;
using namespace std::chrono_literals;

namespace {

// Passed to run_process and as the s_server program. The s_client command in the token test goes
// through sh and finds openssl on the PATH instead.
const fs::path kOpenssl = "/usr/bin/openssl";

// One side of the link: an application core with its per-user folders redirected under its own dir
// and with the two file states registered.
struct PeerApp : AppFixture {
  PeerApp() {
    env.set("HOME", (dir / "home").string());
    env.set("LOCALAPPDATA", (dir / "local").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DOWNLOAD_DIR", (dir / "downloads").string());
    // The commands and the tests share these state objects: a transfer started by a command is
    // later looked up through direct(), and a download registered through chat() is filled by the
    // receiver.
    states.manage(std::make_shared<files::ChatFileState>());
    states.manage(std::make_shared<files::DirectFileState>());
  }
  files::ChatFileState& chat() { return states.get<files::ChatFileState>(); }
  files::DirectFileState& direct() { return states.get<files::DirectFileState>(); }
};

// Wraps text for sh without escaping, so the text must hold no single quote; one would end the
// quoting early.
std::string shell_quote(const std::string& text) { return "'" + text + "'"; }

// Side 0 always offers and side 1 always receives. Tests reach each core through app(i) and run
// outside tools inside a side's network through net().
class DirectPeers : public LanNetworkTest {
 protected:
  LanNetworkOptions network_options() const override { return {2, 43}; }

  void SetUp() override {
    LanNetworkTest::SetUp();
    // A failed assertion or skip in the base SetUp returns only from that function, so it has to
    // be checked again here. Leaving early keeps both apps_ null, which TearDown copes with.
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::size_t i = 0; i < 2; ++i) {
      // The scope is held while PeerApp is constructed, because the threads of its runtime take
      // the network namespace of the thread that creates them. Building the app before entering
      // would put its sockets in the wrong network.
      auto scope = net().enter(i);
      ASSERT_TRUE(scope) << scope.error().text();
      apps_[i] = std::make_unique<PeerApp>();
    }
  }
  void TearDown() override {
    // Both cores go before the network they run in is torn down, the receiver first. Resetting a
    // null pointer does nothing, so this also holds after a skipped SetUp.
    apps_[1].reset();
    apps_[0].reset();
    LanNetworkTest::TearDown();
  }

  PeerApp& app(std::size_t i) { return *apps_[i]; }

  // A source of `content` registered on side 0 through the page's command; its id.
  std::string import_on_offerer(const std::string& name, const std::string& content) {
    const fs::path path = app(0).dir / name;
    write_file(path, content);
    // One path goes in, so the first entry of the returned array is the source. The check is an
    // EXPECT because ASSERT macros need a void function; on failure the caller gets an empty id.
    auto imported = json_of(app(0).call("main", "import_chat_files", {{"paths", {path.string()}}}));
    EXPECT_TRUE(imported.is_array()) << imported;
    return imported.is_array() ? imported[0]["id"].get<std::string>() : std::string();
  }

  // Returns the command's answer unchecked. Callers assert that it is an object before they read
  // the certificate, port or token from it.
  Json offer_on_offerer(const std::string& transfer_id, const std::string& source_id, std::uint64_t size) {
    return json_of(app(0).call("main", "offer_direct_chat_file", {{"id", transfer_id},
                                                                   {"sourceId", source_id},
                                                                   {"address", net().address(0)},
                                                                   {"size", size}}));
  }

  // The offer's certificate as a PEM file for the openssl tools.
  fs::path certificate_file(const Json& offer, const std::string& name) {
    auto der = base64_decode(offer["certificate"].get<std::string>());
    EXPECT_TRUE(der);
    const fs::path der_path = app(0).dir / (name + ".der");
    write_file(der_path, std::string(der->begin(), der->end()));
    const fs::path pem = app(0).dir / (name + ".pem");
    // The offer carries the certificate as Base64 of DER, while the file is handed to s_client as
    // -CAfile, which reads PEM, hence the conversion.
    auto converted = run_process(kOpenssl, {"x509", "-inform", "DER", "-in", der_path.string(), "-out", pem.string()});
    EXPECT_EQ(converted.exit_code, 0) << converted.err;
    return pem;
  }

  std::unique_ptr<PeerApp> apps_[2];
};

TEST_F(DirectPeers, A256MiBFileCrossesBetweenTwoMachinesThroughTheCommands) {
  // 256u << 20 is 268,435,456 bytes.
  const std::string content = varied_bytes(256u << 20, 21);
  const std::string source_id = import_on_offerer("big.bin", content);
  const std::string hash = sha256_hex(content);
  const Json offer = offer_on_offerer("big", source_id, content.size());
  ASSERT_TRUE(offer.is_object()) << offer;
  EXPECT_EQ(offer["address"], net().address(0));

  // The download has to exist under "dl" before the receive command names it. The hash given here
  // is also the one compared with the finished file below.
  ASSERT_EQ(json_of(app(1).call("main", "choose_chat_download", {{"id", "dl"},
                                                                  {"name", "big.bin"},
                                                                  {"size", content.size()},
                                                                  {"hash", hash},
                                                                  {"saveAs", false}})),
            Json(true));
  // Progress is reported on the channel numbered 5, which is where the messages are read back from
  // the receiver's shell.
  const Json result = json_of(app(1).call("main", "receive_direct_chat_file",
                                          {{"id", "dl"},
                                           {"address", net().address(0)},
                                           {"offer", offer},
                                           {"size", content.size()},
                                           {"progress", {{"__channel__", 5}}}}));
  EXPECT_EQ(result, (Json{{"bytes", content.size()}, {"error", nullptr}}));

  std::vector<std::uint64_t> progress;
  for (const auto& message : app(1).shell.channel_messages(5)) {
    // A channel message is a variant, so get_if gives null if it holds something other than Json.
    const Json* number = std::get_if<Json>(&message);
    ASSERT_NE(number, nullptr);
    ASSERT_TRUE(number->is_number_unsigned()) << *number;
    progress.push_back(number->get<std::uint64_t>());
  }
  ASSERT_FALSE(progress.empty());
  // The numbers are running totals, not steps: they never fall, though neighbours may be equal,
  // and the last one is the full size.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), content.size());

  const Json finished = json_of(app(1).call("main", "finish_chat_download", {{"id", "dl"}}));
  ASSERT_TRUE(finished.is_string()) << finished;
  // The saved file is hashed again on disk, independently of the result the receiver reported.
  EXPECT_EQ(sha256sum_of(finished.get<std::string>()), hash);
  // Cancelling an id that has already finished is not an error and answers null.
  EXPECT_EQ(json_of(app(1).call("main", "cancel_direct_chat_file", {{"id", "dl"}})), Json(nullptr));
}

TEST_F(DirectPeers, OpensslClientTrustingTheOfferReceivesTheFileOnlyWithTheToken) {
  const std::string content = varied_bytes(1u << 20, 22);
  const std::string source_id = import_on_offerer("file.bin", content);
  struct Case {
    std::string what;
    bool right_token;
  };
  // Both passes reuse the transfer id "o", so each one must see it gone before the next offer is
  // made.
  for (const auto& c : {Case{"right token", true}, Case{"wrong token", false}}) {
    SCOPED_TRACE(c.what);
    const Json offer = offer_on_offerer("o", source_id, content.size());
    ASSERT_TRUE(offer.is_object()) << offer;
    const fs::path ca = certificate_file(offer, "offer");
    std::string token = offer["token"];
    // Changes only the first character and keeps the length: a token starting "a3" becomes "b3",
    // one starting "7f" becomes "af". The result therefore always differs from the real token.
    if (!c.right_token) token[0] = token[0] == 'a' ? 'b' : 'a';
    const fs::path token_file = app(0).dir / "token";
    const fs::path out = app(0).dir / "out.bin";
    write_file(token_file, token);
    const std::string connect = net().address(0) + ":" + std::to_string(offer["port"].get<int>());
    // The offered certificate is the only trust given on the command line, and
    // -verify_return_error turns a failed check into a failed handshake. With -quiet, stdout holds
    // just the received bytes, and the connection stays open after the token file reaches its end.
    const std::string command = "openssl s_client -connect " + connect + " -CAfile " + shell_quote(ca.string()) +
                                " -servername direct-file.local -verify_hostname direct-file.local"
                                " -verify_return_error -quiet < " +
                                shell_quote(token_file.string()) + " > " + shell_quote(out.string());
    // The client runs in side 1's network yet reads and writes files under app(0).dir, since the
    // namespaces separate the network and not the file system.
    const auto ran = net().run(1, {"sh", "-c", command});
    // The file ends with the close notification; a wrong token gets the connection
    // dropped without one.
    EXPECT_EQ(ran.exit_code == 0, c.right_token) << ran.err;
    // A completed handshake: the verification passed.
    EXPECT_NE(ran.err.find("verify return:1"), std::string::npos) << ran.err;
    // Checks both directions: equal content with the right token, different content with the wrong
    // one.
    EXPECT_EQ(read_file(out) == content, c.right_token);
    if (!c.right_token) {
      EXPECT_EQ(read_file(out), "");
      // The offer goes on serving until its limit, so it is cancelled here.
      EXPECT_EQ(json_of(app(0).call("main", "cancel_direct_chat_file", {{"id", "o"}})), Json(nullptr));
    }
    // The entry goes away shortly after the transfer ends or is cancelled, so it is polled. A lock
    // that could not be had counts as not yet gone.
    ASSERT_TRUE(eventually([&] {
      auto transfers = app(0).direct().transfers()->lock();
      return transfers && !(**transfers).contains("o");
    }));
  }
}

// Certificates made by the openssl tools for the server side.
class ServerCertificates {
 public:
  // The folder must already exist. Each certificate's files share a base name and differ by
  // extension, so a base name is all that callers pass around.
  explicit ServerCertificates(const fs::path& folder) : folder_(folder) {}

  // A self-signed certificate for `name` valid for a month; its base name.
  std::string make(const std::string& base, const std::string& name) {
    // With -nodes the key is written unencrypted, so s_server can load it without asking for a
    // passphrase.
    auto made = run_process(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                       "-keyout", key(base), "-out", pem(base), "-subj", "/CN=" + name, "-addext",
                                       "subjectAltName=DNS:" + name, "-days", "30"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return base;
  }

  // A self-signed certificate for `name` whose period ended long ago.
  std::string make_expired(const std::string& base, const std::string& name) {
    // The -days option counts from now and gives no past period, so this goes through openssl ca,
    // which accepts explicit dates but needs a small database, a serial file and a config.
    const fs::path ca = folder_ / "ca";
    fs::create_directories(ca);
    write_file(ca / "index.txt", "");
    write_file(ca / "serial", "1000\n");
    // copy_extensions carries the subjectAltName over from the request, so the certificate still
    // names the right server and its dates are all that is wrong with it.
    write_file(ca / "ca.cnf", "[ca]\ndefault_ca = past\n[past]\ndir = " + ca.string() +
                                  "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
                                  "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
                                  "[any]\ncommonName = supplied\n");
    const std::string request = (folder_ / (base + ".csr")).string();
    auto asked = run_process(kOpenssl, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                        "-keyout", key(base), "-out", request, "-subj", "/CN=" + name, "-addext",
                                        "subjectAltName=DNS:" + name});
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    // With -selfsign the request's own key signs it, so no separate issuer exists. The validity
    // runs from the start of 2000 to the start of 2001.
    auto signed_ = run_process(kOpenssl, {"ca", "-batch", "-config", (ca / "ca.cnf").string(), "-selfsign", "-keyfile",
                                          key(base), "-in", request, "-startdate", "20000101000000Z", "-enddate",
                                          "20010101000000Z", "-notext", "-out", pem(base)});
    EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
    return base;
  }

  std::string key(const std::string& base) const { return (folder_ / (base + ".key")).string(); }
  std::string pem(const std::string& base) const { return (folder_ / (base + ".pem")).string(); }
  // Standard Base64 of the certificate's DER, as an offer carries it.
  std::string offer_text(const std::string& base) const {
    const std::string der = (folder_ / (base + ".der")).string();
    auto converted = run_process(kOpenssl, {"x509", "-in", pem(base), "-outform", "DER", "-out", der});
    EXPECT_EQ(converted.exit_code, 0) << converted.err;
    return base64_encode(read_file(der));
  }

 private:
  fs::path folder_;
};

TEST_F(DirectPeers, OurReceiverTrustsOnlyTheOfferedCertificateForTheServerName) {
  ServerCertificates certificates(app(0).dir.path());
  const std::string good = certificates.make("good", "direct-file.local");
  const std::string other = certificates.make("other", "direct-file.local");
  const std::string named = certificates.make("named", "other.local");
  const std::string expired = certificates.make_expired("expired", "direct-file.local");
  struct Case {
    std::string what;
    std::string server;   // what s_server presents
    std::string offered;  // what the offer carries
    bool passes;
  };
  // Each failing case breaks one thing: the second has the right name but a different key, the
  // third is the very certificate offered but for another name, and the fourth matches in both but
  // is out of date.
  const std::vector<Case> cases = {
      {"the server's own certificate", good, good, true},
      {"another certificate", good, other, false},
      {"a certificate for another name", named, named, false},
      {"an expired certificate", expired, expired, false},
  };
  files::DirectFileLimits limits;
  limits.connect = 30s;
  // The passing case can end only by this limit, so a short value keeps the test quick.
  limits.io = 500ms;  // s_server answers nothing after the handshake
  int port = 47000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own port, 47001 to 47004, and the download id is built from it, so no
    // case meets a socket or download left by an earlier one.
    ++port;
    // -naccept 1 makes the server exit after a single connection.
    auto server = net().start(0, {kOpenssl.string(), "s_server", "-accept", std::to_string(port), "-cert",
                                  certificates.pem(c.server), "-key", certificates.key(c.server), "-www", "-naccept",
                                  "1"});
    ASSERT_TRUE(server) << server.error().text();
    // s_server prints ACCEPT once it is listening; connecting earlier could be refused.
    ASSERT_TRUE(eventually([&] { return server->output().find("ACCEPT") != std::string::npos; })) << server->output();

    const std::string download_id = "dl-" + std::to_string(port);
    // Registered directly rather than through the command. The size and hash only need to be well
    // formed, as no file byte arrives to be checked against them.
    ASSERT_TRUE(files::register_download(app(1).chat(), download_id, app(1).dir / download_id, 10,
                                         sha256_hex(std::string(10, 'x')), files::TempNameFormat::Chat));
    files::DirectFileOffer offer;
    // The offer is filled in by hand because s_server is not an application core. It never checks
    // the token.
    offer.address = net().address(0);
    offer.port = static_cast<std::uint16_t>(port);
    offer.certificate = certificates.offer_text(c.offered);
    offer.token = std::string(64, 'c');
    auto result = app(1).runtime.block_on(files::receive_direct_chat_file(
        app(1).runtime, app(1).chat(), app(1).direct(), download_id, offer.address, offer, 10, nullptr, limits));
    // A failed transfer is still a successful call: the reason sits in the result's own error
    // field, beside the count of bytes received.
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->bytes, 0u);
    if (c.passes) {
      // Past the handshake and the token: waiting for file bytes that never come.
      EXPECT_EQ(*result->error, "Direct file receive timed out");
    } else {
      // OpenSSL's own wording, shared by the three rejected cases, shows that the handshake failed
      // on the certificate and not on a timeout or a refused connection.
      EXPECT_NE(result->error->find("certificate verify failed"), std::string::npos) << *result->error;
    }
  }
}

}  // namespace
