// The update commands through the real launch (its outside programs recorded), with
// packages signed by scripts/sign-update: a package signed for an older version than its manifest or
// its peer claims is refused before anything stops; a good one reaches the exit with
// the staged file under its final name.
#include "common/runtime.h"
#include "common/sha256.h"
#include "fixtures.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/trust.h"
#include "system/update_launch.h"
#include "system/update_p2p.h"
#include "system/update_package.h"
#include "update_package_world.h"
#include "update_signing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pexolan;
using namespace pexolan::system;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Fixture that runs the update commands through `launch_update` with recorders behind its hooks.
// Members are built in declaration order, so `dir_` comes first because `signer_` and `world_`
// take paths from it. `hooks_` keeps raw pointers to `machine_` and `launcher_`, which are
// declared before it and so outlive it.
class SignedUpdate : public ::testing::Test {
 protected:
  SignedUpdate() {
    write_file(dir_ / "payload", "the new executable");
    fs::create_directories(dir_ / "launch");
    fs::create_directories(dir_ / "keys");
    world_.settings("///");
    // Each stop hook appends its label to `stops_`, so a test can check both the order of the
    // stops and that none happened.
    hooks_.shutdown_remote_control = [this] { stops_.push_back("remote control"); };
    hooks_.stop_native_screen_capture = [this] { stops_.push_back("capture"); };
    hooks_.stop_loopback_capture = [this] { stops_.push_back("audio"); };
    hooks_.set_updater_process_policy = [this] { stops_.push_back("job policy"); };
    hooks_.machine = &machine_;
    hooks_.launcher = &launcher_;
    hooks_.log = [](std::string_view) {};
    hooks_.temp_dir = dir_ / "launch";
    hooks_.log_file = dir_ / "launch" / "pexolan-updater.log";
    hooks_.process_id = 4242;
    // Matches the default current version of `UpdateWorld`; the case signed as 1.2.0 depends on
    // the two agreeing.
    hooks_.running_version = "1.2.0";
    // The fixture's own signer supplies the only key, so a refusal here comes from the signed kind
    // or version, not from an unknown key.
    hooks_.keys = std::vector<win::UpdatePublicKey>{signer_.key()};
  }

  // The payload signed for `kind` and `version`, written to `out`.
  void sign(const std::string& kind, const std::string& version, const fs::path& out) {
    signer_.sign(dir_ / "payload", kind, version, out);
  }

  // The real launch (its outside programs recorded, the installer scripted); the
  // world records what reached the exit.
  UpdateContext context(bool portable) {
    UpdateContext c = world_.context(runtime_, portable);
    // Copy the world's recorder before `c.launch` is replaced; calling `c.launch` from inside the
    // new function would recurse.
    auto recorded = c.launch;
    c.launch = [this, recorded](const fs::path& executable, const fs::path& package, bool is_installer) -> Result<void> {
      // Scripted under the name the package has at launch, which is the staged name and not the
      // one in the update folder.
      if (is_installer) machine_.script_launch(package.filename().string(), win::ScriptedLaunch{});
      // A failed launch returns before the recorder runs, so `world_.launches` stays empty, as
      // `expect_failed` requires.
      if (auto launched = launch_update(executable, package, is_installer, hooks_); !launched) return launched;
      return recorded(executable, package, is_installer);
    };
    return c;
  }

  pexolan::testing::TempDir dir_;
  pexolan::testing::UpdateSigner signer_{dir_ / "keys"};
  pexolan::testing::UpdateWorld world_{dir_ / "app"};
  win::Machine machine_;
  win::RecordingLauncher launcher_;
  UpdateLaunchHooks hooks_;
  std::vector<std::string> stops_;
  // Declared last, so it is destroyed first, while everything the hooks refer to still exists.
  Runtime runtime_{2, 2};
};

TEST_F(SignedUpdate, LocalPackagesAgainstTheirSignedVersionAndKind) {
  struct Case {
    std::string name;
    std::string signed_kind;
    std::string signed_version;
    bool portable;
    std::string manifest_field;  // "portable" or "installer"
    std::string error;           // empty: reaches the exit
  };
  const std::string mismatch(win::kTrustMismatchText);
  // The manifest says 1.3.0 in every case. The refused rows differ from it in one thing each:
  // signed 1.1.0, signed 1.2.0, or the right version with the wrong kind.
  const std::vector<Case> cases = {
      {"a good portable package", "portable", "1.3.0", true, "portable", ""},
      {"a good installer", "installer", "1.3.0", false, "installer", ""},
      {"older than the manifest claims", "portable", "1.1.0", true, "portable", mismatch},
      {"signed as the running version", "portable", "1.2.0", true, "portable", mismatch},
      {"an installer offered as a portable package", "installer", "1.3.0", true, "portable", mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the world's records but not `stops_`, which belongs to the fixture and is cleared
    // after each accepted case.
    world_.forget();
    const std::string name = c.manifest_field == "installer" ? "Pexolan-Setup-1.3.0.exe" : "pexolan-1.3.0";
    sign(c.signed_kind, c.signed_version, world_.update_dir() / name);
    LocalUpdateManifest m;
    m.version = "1.3.0";
    (c.manifest_field == "installer" ? m.installer_url : m.portable_url) = name;
    // Hashed from the signed file itself, so the checksum matches even in refused cases and cannot
    // be what refuses them.
    m.sha256 = sha256_hex(read_file(world_.update_dir() / name));
    write_file(world_.update_dir() / "version.json", to_json(m).dump());
    auto task = apply_local_update(context(c.portable));
    const Result<void> result = runtime_.block_on(std::move(task));
    // Checked after success and failure alike, since all cases share this one flag.
    EXPECT_FALSE(world_.flag.running());
    if (!c.error.empty()) {
      world_.expect_failed(result, c.error);
      EXPECT_EQ(world_.releases, 0);
      EXPECT_TRUE(stops_.empty()) << "a refused package stops nothing";
      continue;
    }
    EXPECT_EQ(stops_, (std::vector<std::string>{"remote control", "capture", "audio", "job policy"}));
    stops_.clear();
    world_.expect_one_launch(result);
    // A failed ASSERT inside `expect_one_launch` leaves only that helper, so this guard keeps
    // `front()` off an empty vector.
    if (world_.launches.empty()) continue;
    // The versioned source name is dropped in staging: `pexolan-1.3.0` is launched as
    // `pexolan_update.exe`.
    const fs::path final_name =
        world_.staging_dir() / (c.signed_kind == "installer" ? "Pexolan-Setup-Update.exe" : "pexolan_update.exe");
    EXPECT_EQ(world_.launches.front().package, final_name);
    EXPECT_EQ(world_.launches.front().staged_bytes, read_file(world_.update_dir() / name));
  }
}

// A peer's claim of a newer version does not make an older signed package newer.
TEST_F(SignedUpdate, APeerCannotHandOverAnOlderRelease) {
  fs::create_directories(dir_ / "received");
  const fs::path old_release = dir_ / "received" / "pexolan-p2p-9.0.0";
  sign("portable", "1.1.0", old_release);
  // The peer claims 9.0.0, above the running 1.2.0, but the package is signed as 1.1.0; the claim
  // and the file name agree, and only the signature tells otherwise.
  auto task = apply_p2p_update_file(context(true), "9.0.0", old_release.string(), "", false);
  const Result<void> refused = runtime_.block_on(std::move(task));
  world_.expect_failed(refused, std::string(win::kTrustMismatchText));
  EXPECT_EQ(world_.releases, 0);
  EXPECT_TRUE(stops_.empty());
  EXPECT_FALSE(world_.flag.running());

  const fs::path good = dir_ / "received" / "pexolan-p2p-1.3.0";
  sign("portable", "1.3.0", good);
  auto again = apply_p2p_update_file(context(true), "1.3.0", good.string(), sha256_hex(read_file(good)), false);
  const Result<void> result = runtime_.block_on(std::move(again));
  // No `forget` is needed first: the refused attempt left no launches, exits or releases, so the
  // counts of one belong to this package.
  world_.expect_one_launch(result);
}

}  // namespace
