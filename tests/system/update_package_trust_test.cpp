// The update commands up to the launch's signature check, with packages signed by
// scripts/sign-update: a package signed for an older version than its manifest or
// its peer claims is refused before anything stops; a good one reaches the exit with
// the staged file under its final name.
#include "common/encoding.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "fixtures.h"
#include "platform/win/system/trust.h"
#include "system/update_p2p.h"
#include "system/update_package.h"
#include "update_package_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pexolan;
using namespace pexolan::system;
using pexolan::testing::read_file;
using pexolan::testing::run_process;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

class SignedUpdate : public ::testing::Test {
 protected:
  SignedUpdate() {
    const fs::path pem = dir_ / "key.pem";
    EXPECT_EQ(run_process("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", pem.string()}).exit_code, 0);
    const fs::path der = dir_ / "key.der";
    EXPECT_EQ(run_process("/usr/bin/openssl",
                          {"pkey", "-in", pem.string(), "-pubout", "-outform", "DER", "-out", der.string()})
                  .exit_code,
              0);
    const std::string spki = read_file(der);
    auto keys = win::parse_update_public_keys(base64_encode(std::string_view(spki).substr(spki.size() - 32)));
    EXPECT_TRUE(keys && keys->size() == 1);
    if (keys) keys_ = *keys;
    write_file(dir_ / "payload", "the new executable");
    world_.settings("///");
  }

  // The payload signed for `kind` and `version`, written to `out`.
  void sign(const std::string& kind, const std::string& version, const fs::path& out) const {
    auto done = run_process(std::string(PEXOLAN_SOURCE_DIR) + "/scripts/sign-update",
                            {(dir_ / "key.pem").string(), (dir_ / "payload").string(), kind, version, out.string()});
    ASSERT_EQ(done.exit_code, 0) << done.err;
  }

  // The launch's first step, the signature check, in place of the launch.
  UpdateContext context(bool portable) {
    UpdateContext c = world_.context(runtime_, portable);
    auto keys = keys_;
    auto inner = c.launch;
    c.launch = [keys, inner](const fs::path& executable, const fs::path& package, bool is_installer) -> Result<void> {
      win::TrustRequest request{is_installer ? win::PackageKind::Installer : win::PackageKind::Portable,
                                [](std::string_view version) { return is_newer_version(version, "1.2.0"); }, keys};
      if (auto verdict = win::verify_trust(package, request); !verdict) return verdict.error();
      return inner(executable, package, is_installer);
    };
    return c;
  }

  pexolan::testing::TempDir dir_;
  pexolan::testing::UpdateWorld world_{dir_ / "app"};
  Runtime runtime_{2, 2};
  std::vector<win::UpdatePublicKey> keys_;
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
  const std::vector<Case> cases = {
      {"a good portable package", "portable", "1.3.0", true, "portable", ""},
      {"a good installer", "installer", "1.3.0", false, "installer", ""},
      {"older than the manifest claims", "portable", "1.1.0", true, "portable", mismatch},
      {"signed as the running version", "portable", "1.2.0", true, "portable", mismatch},
      {"an installer offered as a portable package", "installer", "1.3.0", true, "portable", mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.forget();
    const std::string name = c.manifest_field == "installer" ? "Pexolan-Setup-1.3.0.exe" : "pexolan-1.3.0";
    sign(c.signed_kind, c.signed_version, world_.update_dir() / name);
    LocalUpdateManifest m;
    m.version = "1.3.0";
    (c.manifest_field == "installer" ? m.installer_url : m.portable_url) = name;
    m.sha256 = sha256_hex(read_file(world_.update_dir() / name));
    write_file(world_.update_dir() / "version.json", to_json(m).dump());
    auto task = apply_local_update(context(c.portable));
    const Result<void> result = runtime_.block_on(std::move(task));
    EXPECT_FALSE(world_.flag.running());
    if (!c.error.empty()) {
      world_.expect_failed(result, c.error);
      EXPECT_EQ(world_.releases, 0);
      continue;
    }
    world_.expect_one_launch(result);
    if (world_.launches.empty()) continue;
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
  auto task = apply_p2p_update_file(context(true), "9.0.0", old_release.string(), "", false);
  const Result<void> refused = runtime_.block_on(std::move(task));
  world_.expect_failed(refused, std::string(win::kTrustMismatchText));
  EXPECT_EQ(world_.releases, 0);
  EXPECT_FALSE(world_.flag.running());

  const fs::path good = dir_ / "received" / "pexolan-p2p-1.3.0";
  sign("portable", "1.3.0", good);
  auto again = apply_p2p_update_file(context(true), "1.3.0", good.string(), sha256_hex(read_file(good)), false);
  const Result<void> result = runtime_.block_on(std::move(again));
  world_.expect_one_launch(result);
}

}  // namespace
