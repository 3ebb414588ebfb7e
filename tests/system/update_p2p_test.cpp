// The peer-to-peer update: what the giving side offers, and applying a received file.
#include "common/file_replace.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "fixtures.h"
#include "system/update_p2p.h"
#include "update_package_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace pexolan;
using namespace pexolan::system;
using namespace std::chrono_literals;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Checks both ends of a direct update between two peers. On the giving side, get_p2p_update_source
// picks a package from the update folder for the receiver's layout, or offers the running
// executable when none fits; on the receiving side, apply_p2p_update_file checks version, file and
// digest in that order, stages a copy and launches it. An UpdateWorld supplies the context and
// records sleeps and launches, which the tests then compare. The last test checks the staging
// folder, first from that world and then from the real process context.
const std::string kReceived = "received package 1.3.0";

class P2pUpdate : public ::testing::Test {
 protected:
  // An address of slashes alone normalizes to no URL, so no update server is configured for these
  // tests.
  P2pUpdate() { world_.settings("///"); }

  // Runs the coroutine to its end on the test's runtime, so a row can be checked as soon as the
  // call returns.
  Result<void> apply(bool portable, const std::string& version, const fs::path& file, const std::string& sha,
                     bool is_installer) {
    auto task = apply_p2p_update_file(world_.context(runtime_, portable), version, file.string(), sha, is_installer);
    return runtime_.block_on(std::move(task));
  }

  pexolan::testing::TempDir dir_;
  // Needs dir_ declared above it: members are built in declaration order, and the world's root
  // lies in that folder. On the way down the runtime goes first, while the world and the folder
  // still exist.
  pexolan::testing::UpdateWorld world_{dir_ / "app"};
  Runtime runtime_{2, 2};
};

TEST_F(P2pUpdate, TheOfferForTheReceiversLayout) {
  const fs::path folder = world_.update_dir();
  const std::string own_digest = sha256_hex(read_file(world_.executable()));
  // The fallback offer: the giver's own executable under its current version 1.2.0, with a fixed
  // note and a digest computed from the file's bytes.
  const P2pUpdateSource own{"1.2.0", std::string(kP2pFallbackNotes), world_.executable().string(), own_digest, false};
  auto manifest = [](std::function<void(LocalUpdateManifest&)> set) {
    LocalUpdateManifest m;
    m.version = "1.3.0";
    m.changelog = "novidades";
    set(m);
    return m;
  };
  struct Case {
    std::string name;
    std::optional<LocalUpdateManifest> manifest;  // none: no manifest in the folder
    bool remote_is_portable;
    P2pUpdateSource expected;
  };
  const std::string in_folder = (folder / "pexolan.exe").string();
  const std::string setup_in_folder = (folder / "Pexolan-Setup-1.3.0.exe").string();
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, true, own},
      {"portable receiver", manifest([](auto& m) { m.portable_url = "pexolan.exe"; m.portable_sha256 = "ABC"; }), true,
       {"1.3.0", "novidades", in_folder, "ABC", false}},
      {"installed receiver, setup installer",
       manifest([](auto& m) { m.installer_url = "Pexolan-Setup-1.3.0.exe"; m.installer_sha256 = "I"; m.sha256 = "S"; }),
       false, {"1.3.0", "novidades", setup_in_folder, "I", true}},
      {"installed receiver, portableUrl after an empty installerUrl",
       manifest([](auto& m) { m.portable_url = "pexolan.exe"; m.portable_sha256 = "P"; }), false,
       {"1.3.0", "novidades", in_folder, "P", false}},
      {"installed receiver, exePath is no source", manifest([](auto& m) { m.exe_path = "pexolan.exe"; }), false, own},
      {"a full URL as reference", manifest([](auto& m) { m.portable_url = "http://10.0.0.9:49156/downloads/pexolan.exe"; }),
       true, {"1.3.0", "novidades", in_folder, "", false}},
      {"a Windows path as reference", manifest([](auto& m) { m.portable_url = "C:\\builds\\pexolan.exe"; }), true,
       {"1.3.0", "novidades", in_folder, "", false}},
      {"a package missing from the folder", manifest([](auto& m) { m.portable_url = "absent.exe"; }), true, own},
      {"a reference naming a folder", manifest([](auto& m) { m.portable_url = "downloads/"; }), true, own},
  };
  // Both packages stay in place for all rows, so what changes the offer is the manifest and the
  // receiver's layout.
  write_file(folder / "pexolan.exe", "portable build");
  write_file(folder / "Pexolan-Setup-1.3.0.exe", "installer build");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the manifest of the row before; removing a file that is not there is no error.
    fs::remove(folder / "version.json");
    if (c.manifest) write_file(folder / "version.json", to_json(*c.manifest).dump());
    // The context describes the giver, an installed copy throughout; the receiver's layout comes
    // in as the separate argument.
    auto offer = get_p2p_update_source(world_.context(runtime_, false), c.remote_is_portable);
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_EQ(*offer, c.expected);
  }
  // The path is pasted into the expected JSON unchanged, which holds as long as the temporary path
  // has no character that JSON escapes.
  EXPECT_EQ(to_json(own).dump(), R"({"version":"1.2.0","changelog":"Atualização direta P2P do par conectado","path":")" +
                                     world_.executable().string() + R"(","sha256":")" + own_digest +
                                     R"(","isInstaller":false})");
  // The executable's own failures are the giving side's only errors.
  fs::remove(folder / "version.json");
  // Two ways to lose the fallback: here the executable's path is unknown, below the path is known
  // but the file has been deleted. Both end in the ENOENT text.
  world_.executable_known = false;
  auto unknown = get_p2p_update_source(world_.context(runtime_, false), true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), os_error_text(ENOENT));
  world_.executable_known = true;
  fs::remove(world_.executable());
  auto unreadable = get_p2p_update_source(world_.context(runtime_, false), true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), os_error_text(ENOENT));
}

TEST_F(P2pUpdate, ApplyingAReceivedFile) {
  const fs::path received = dir_ / "received" / "pexolan-p2p-1.3.0.exe";
  write_file(received, kReceived);
  // Opening a FIFO for reading normally blocks until a writer comes, so its row also shows that
  // the file type is checked without hanging.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string digest = sha256_hex(kReceived);
  const std::string not_found = "Arquivo de atualização P2P não encontrado: ";
  // Five tries have four pauses between them, with none after the last.
  const std::vector<std::chrono::milliseconds> four_waits(4, 300ms);
  struct Case {
    std::string name;
    bool portable;
    std::string version;
    fs::path file;
    std::string sha;
    bool is_installer;
    std::string error;  // empty: launched
    std::vector<std::chrono::milliseconds> waits = {};
    bool launched_installer = false;
  };
  // The order of the checks shows in the waits. A version that is not newer fails before the file
  // is touched, so an absent file costs no retry; a file that cannot be read is tried five times;
  // a wrong digest fails at once. A portable receiver launches the package as a portable one even
  // when told that it is an installer.
  const std::vector<Case> cases = {
      {"equal version, the file is not read", false, "1.2.0", dir_ / "absent.exe", "", false,
       "Versão recebida não é superior à versão atual.", {}},
      {"older version", false, "1.1.99", received, digest, false, "Versão recebida não é superior à versão atual.", {}},
      {"a missing file after five tries", false, "1.3.0", dir_ / "absent.exe", "", false,
       not_found + os_error_text(ENOENT), four_waits},
      {"a FIFO is no package", false, "1.3.0", dir_ / "fifo", "", false, not_found + "Not a regular file", four_waits},
      {"a digest that differs", false, "1.3.0", received, sha256_hex("other"), false,
       "Falha na verificação SHA-256 da atualização recebida via P2P.", {}},
      {"an empty digest skips the comparison", false, "1.3.0", received, "", false, "", {}},
      {"a digest in upper case with blanks", false, "v1.3.0", received, "\t" + digest + " ", false, "", {}},
      {"a portable receiver given an installer", true, "1.3.0", received, digest, true, "", {}, false},
      {"an installed receiver given an installer", false, "1.3.0", received, digest, true, "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sleeps and launches are compared as whole lists, so what the row before recorded has to
    // go first.
    world_.forget();
    const Result<void> result = apply(c.portable, c.version, c.file, c.sha, c.is_installer);
    // The flag must be free after success and failure alike, or the next row would be refused as
    // busy.
    EXPECT_FALSE(world_.flag.running());
    EXPECT_EQ(world_.sleeps, c.waits);
    if (!c.error.empty()) {
      world_.expect_failed(result, c.error);
      continue;
    }
    world_.expect_one_launch(result);
    // A failed expectation does not stop the loop, so front() needs this guard against an empty
    // list.
    if (world_.launches.empty()) continue;
    const auto& launch = world_.launches.front();
    EXPECT_EQ(launch.is_installer, c.launched_installer);
    EXPECT_EQ(launch.package,
              world_.staging_dir() / (c.launched_installer ? "Pexolan-Setup-Update.exe" : "pexolan_update.exe"));
    EXPECT_EQ(launch.staged_bytes, kReceived);
    EXPECT_EQ(read_file(received), kReceived) << "the received file stays where it is";
  }
}

TEST_F(P2pUpdate, TheTemporaryFolderIsThePrivateOne) {
  auto folder = get_temp_update_dir(world_.context(runtime_, false));
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, world_.staging_dir().string());
  // Both variables point at the test's folder, so the real lookup stays inside the test whichever
  // of them it uses.
  pexolan::testing::ScopedEnv env("TMPDIR", dir_.path().string());
  env.set("XDG_RUNTIME_DIR", dir_.path().string());
  Runtime& runtime = runtime_;
  auto real = get_temp_update_dir(process_update_context(runtime, UpdaterPlaces{}, {}));
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(*real, (dir_ / ("pexolan-" + std::to_string(::getuid()))).string());
  const fs::path made = *real;
  // Mode 0700: the owner has full access and nobody else has any. The mask leaves out the set-id
  // and sticky bits.
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
