// The vault's file replacement: its order of steps, and what a failure at each step
// leaves behind.
#include "vault/pexolan_host.h"
#include "vault/vault_files.h"
#include "vault_sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexolan::vault {
namespace {

namespace fs = std::filesystem;
using pexolan::testing::read_file;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;
using testing::VaultSandbox;

// Copies the characters one for one, so a file read back can be compared with the original text.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(VaultFileLayer, WritesSyncsRenamesThenSyncsTheFolder) {
  TempDir dir;
  std::vector<FileStep> steps;
  std::vector<std::string> target_at_step;
  const fs::path target = dir / "file";
  write_file(target, "old");
  // The hook is handed the target's path, not the temporary file's: at the write step it already
  // reads "old". Returning ok lets the replacement go on to its next step.
  FileFaultHook record = [&](FileStep step, const fs::path& path) -> Result<void> {
    steps.push_back(step);
    // Each reading is taken before the step it is filed under has run. That is why the entry for
    // Rename is still "old" and the first "new" appears at SyncFolder.
    target_at_step.push_back(read_file(path));
    return ok();
  };
  ASSERT_TRUE(replace_file(target, dir / "file.tmp", bytes_of("new"), record));
  // The order is what makes the replacement crash-proof. The contents must reach the disk before
  // the rename, or the name could end up on a file without its data. The folder is synced last
  // because the rename is a change to the folder.
  EXPECT_EQ(steps, (std::vector<FileStep>{FileStep::Write, FileStep::SyncFile, FileStep::Rename, FileStep::SyncFolder}));
  // The target changes only with the rename.
  EXPECT_EQ(target_at_step, (std::vector<std::string>{"old", "old", "old", "new"}));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "file.tmp"));
}

// The parameter is the step at which the hook fails, so one test body covers a failure at each
// step.
class VaultFileLayerFault : public ::testing::TestWithParam<FileStep> {};

TEST_P(VaultFileLayerFault, OldFileStaysWholeUntilTheRename) {
  TempDir dir;
  const fs::path target = dir / "file";
  write_file(target, "old contents");
  const FileStep failing = GetParam();
  // An error returned here takes the place of a failed system call, so no real disk fault is
  // needed. The other steps do their real work on the temporary folder.
  FileFaultHook fault = [&](FileStep step, const fs::path&) -> Result<void> {
    if (step == failing) return fail("Input/output error (os error 5)");
    return ok();
  };
  auto r = replace_file(target, dir / "file.tmp", bytes_of("new contents"), fault);
  // Holds for every parameter, for two reasons: a failure up to the rename has to remove the
  // temporary file, while at SyncFolder the rename has already moved it away.
  EXPECT_FALSE(fs::exists(dir / "file.tmp"));
  if (failing == FileStep::SyncFolder) {
    // After the rename the new file is in place whole; only durability is weaker.
    EXPECT_TRUE(r);
    EXPECT_EQ(read_file(target), "new contents");
  } else {
    ASSERT_FALSE(r);
    // The hook's text must come back unchanged, with nothing put before it.
    EXPECT_EQ(r.error().text(), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(target), "old contents");
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, VaultFileLayerFault,
                         ::testing::Values(FileStep::Write, FileStep::SyncFile, FileStep::Rename, FileStep::SyncFolder),
                         [](const auto& info) {
                           std::string name(file_step_name(info.param));
                           // GoogleTest allows only letters, digits and underscores in a
                           // parameter's name, so a dash in the step's name has to be replaced.
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST(VaultFileLayer, SystemFailuresReadAsOsErrors) {
  TempDir dir;
  // No hook is passed here, so the error comes from the system itself: the folder "no" was not
  // created, and neither file can exist inside it.
  auto missing_folder = replace_file(dir / "no" / "file", dir / "no" / "file.tmp", bytes_of("x"));
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().text(), "No such file or directory (os error 2)");

  // The temporary file lies beside this folder, not in it, so it can be written. What fails is
  // putting a file in the place of a folder.
  fs::create_directories(dir / "target-is-folder" / "child");
  auto over_folder = replace_file(dir / "target-is-folder", dir / "t.tmp", bytes_of("x"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().text(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir / "t.tmp"));
}

class DeviceVaultSaveFault : public ::testing::TestWithParam<FileStep> {};

TEST_P(DeviceVaultSaveFault, FailedUpdateLeavesTheStoredVault) {
  VaultSandbox box;
  auto before = load_or_create_device_vault(box.vault_path());
  ASSERT_TRUE(before);
  // The raw bytes are kept besides the loaded vault, so that even a rewrite with equal contents
  // would be noticed.
  const std::string stored = read_file(box.vault_path());
  const FileStep failing = GetParam();
  FileFaultHook fault = [&](FileStep step, const fs::path&) -> Result<void> {
    if (step == failing) return fail("No space left on device (os error 28)");
    return ok();
  };
  VaultUpdatePayload patch;
  patch.alias = "Renamed";
  auto view = update_device_vault_blocking(box.vault_path(), patch, fault);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(box.vault_path()), stored);
  // Success alone would prove little, as this call creates a vault when there is none. Equality
  // with the first one shows that the old vault survived and the new alias did not take hold.
  auto after = load_or_create_device_vault(box.vault_path());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

// SyncFolder is left out because replace_file reports success when only that step fails, and this
// test expects an error.
INSTANTIATE_TEST_SUITE_P(Steps, DeviceVaultSaveFault,
                         ::testing::Values(FileStep::Write, FileStep::SyncFile, FileStep::Rename), [](const auto& info) {
                           std::string name(file_step_name(info.param));
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST(DeviceVaultSave, FailedCreationLosesOnlyTheFreshVault) {
  VaultSandbox box;
  // Creating a vault also saves it through the hooked steps. With the rename refused, the caller
  // gets the error and not a vault that exists only in memory.
  FileFaultHook fault = [](FileStep step, const fs::path&) -> Result<void> {
    if (step == FileStep::Rename) return fail("Permission denied (os error 13)");
    return ok();
  };
  auto vault = load_or_create_device_vault(box.vault_path(), fault);
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().text(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(box.vault_path()));
  // A second try without the fault succeeds, so the failed one left nothing behind that blocks
  // creation.
  EXPECT_TRUE(load_or_create_device_vault(box.vault_path()));
}

}  // namespace
}  // namespace pexolan::vault
