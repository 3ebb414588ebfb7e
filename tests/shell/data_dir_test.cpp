/*
 * Checks where the application keeps its data and logs, and when a copy counts as portable. Most
 * tests lay out a small tree under a temporary root, point the environment variables into it and
 * ask about an executable path in that tree. An installed copy uses APPDATA, then LOCALAPPDATA,
 * then the temporary directory, while a portable one uses a data folder beside the executable. The
 * variables must be set before the calls, since the answer is worked out from them and from the
 * files on disk.
 */
#include "shell/lib_data_dir.h"

#include "fixtures.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;

namespace {

struct LayoutCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  const char* exe;                    // relative to the test root
  std::vector<const char*> beside;    // files created beside the executable
  const char* appdata;                // relative to root, or nullptr for unset
  const char* localappdata;
  const char* expected;               // data directory relative to root
  bool portable;
};

class DataDirLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DataDirLayout, ChoosesTheDirectory) {
  const LayoutCase& c = GetParam();
  TempDir root;
  ScopedEnv env;
  // A null entry removes the variable rather than setting it to empty text, so a value from the
  // machine running the test cannot leak in.
  env.set("APPDATA", c.appdata ? std::optional<std::string>((root.path() / c.appdata).string()) : std::nullopt);
  env.set("LOCALAPPDATA",
          c.localappdata ? std::optional<std::string>((root.path() / c.localappdata).string()) : std::nullopt);
  // Keeps the last fallback inside the root; the neither_variable case would otherwise create its
  // folder in the real temporary directory.
  env.set("TMPDIR", (root.path() / "tmp").string());
  fs::path exe = root.path() / c.exe;
  write_file(exe, "binary");
  for (const char* name : c.beside) write_file(exe.parent_path() / name, "");

  // Asked before the calls below create any folder, so the mode is judged from the prepared layout
  // alone.
  EXPECT_EQ(shell::is_portable_mode_for(exe), c.portable);
  auto dir = shell::app_data_dir_for(exe);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, root.path() / c.expected);
  EXPECT_TRUE(fs::is_directory(*dir));
  // The call creates the folder as well as naming it, which the next line checks.
  EXPECT_EQ(shell::logs_dir_for(exe), root.path() / c.expected / "logs");
  EXPECT_TRUE(fs::is_directory(root.path() / c.expected / "logs"));
  // Nothing is cached and nothing changes between two calls.
  EXPECT_EQ(*shell::app_data_dir_for(exe), *dir);
}

// A portable.flag beside the executable wins over a Program Files location. Without it, Program
// Files, the local-data prefix or an uninstall.exe alongside makes the copy installed.
// Tools/pexolan.exe with nothing beside it meets none of these and so uses Tools/data.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirLayout,
    ::testing::Values(
        LayoutCase{"program_files", "Program Files/Pexolan/pexolan.exe", {}, "roaming", "local", "roaming/Pexolan", false},
        LayoutCase{"program_files_flag", "Program Files/Pexolan/pexolan.exe", {"portable.flag"}, "roaming", "local",
                   "Program Files/Pexolan/data", true},
        LayoutCase{"tools_folder", "Tools/pexolan.exe", {}, "roaming", "local", "Tools/data", true},
        LayoutCase{"tools_with_uninstaller", "Tools/pexolan.exe", {"uninstall.exe"}, "roaming", "local",
                   "roaming/Pexolan", false},
        LayoutCase{"x86_any_case", "PROGRAM FILES (X86)/App/x.exe", {}, "roaming", "local", "roaming/Pexolan", false},
        LayoutCase{"under_local_app_data", "local/Pexolan/bin/x.exe", {}, "roaming", "local", "roaming/Pexolan", false},
        // The local-data test is a plain text prefix: a sibling "PexolanBeta" matches too.
        LayoutCase{"local_sibling_prefix", "local/PexolanBeta/x.exe", {}, "roaming", "local", "roaming/Pexolan", false},
        LayoutCase{"no_appdata", "Program Files/Pexolan/pexolan.exe", {}, nullptr, "local", "local/Pexolan", false},
        LayoutCase{"neither_variable", "Program Files/Pexolan/pexolan.exe", {}, nullptr, nullptr, "tmp/Pexolan", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The prefix includes the application's own folder, so another program's folder under the same
// local data does not count as installed.
TEST(DataDir, LocalAppDataPrefixIgnoresAsciiCase) {
  TempDir root;
  ScopedEnv env("LOCALAPPDATA", (root.path() / "Local").string());
  EXPECT_TRUE(shell::is_installed_location(root.path() / "LOCAL" / "PEXOLAN" / "x.exe"));
  EXPECT_FALSE(shell::is_installed_location(root.path() / "Local" / "Other" / "x.exe"));
}

// These paths are judged as text and need not exist. "C:\ProgramFiles" without the blank is no
// match, and D:\Tools has neither mark of an installed copy.
TEST(DataDir, WindowsPathTextsFollowTheRules) {
  ScopedEnv env("LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local");
  struct Case {
    const char* path;
    bool installed;
  } cases[] = {
      {"C:\\Program Files\\Pexolan\\pexolan.exe", true},
      {"C:\\PROGRAM FILES (X86)\\App\\x.exe", true},
      {"C:\\Users\\ana\\appdata\\local\\pexolan\\pexolan.exe", true},
      {"D:\\Tools\\pexolan.exe", false},
      {"C:\\ProgramFiles\\x.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_installed_location(fs::path(c.path)), c.installed) << c.path;
}

TEST(DataDir, EnvironmentValueThatIsNotUnicodeCountsAsAbsent) {
  TempDir root;
  // The bytes FF and FE never occur in UTF-8. The value is passed over and the search goes on to
  // LOCALAPPDATA.
  ScopedEnv env("APPDATA", std::string("\xff\xfe"));
  env.set("LOCALAPPDATA", (root.path() / "local").string());
  fs::path exe = root.path() / "Program Files" / "P" / "x.exe";
  write_file(exe, "");
  EXPECT_EQ(shell::resolve_data_dir_for(exe), root.path() / "local" / "Pexolan");
}

// With no executable path there is no folder to keep data beside, so the choice falls to the
// environment variables.
TEST(DataDir, UnknownExecutableIsNotPortable) {
  TempDir root;
  ScopedEnv env("APPDATA", (root.path() / "roaming").string());
  EXPECT_FALSE(shell::is_portable_mode_for(std::nullopt));
  EXPECT_FALSE(shell::portable_data_path_for(std::nullopt));
  EXPECT_EQ(shell::resolve_data_dir_for(std::nullopt), root.path() / "roaming" / "Pexolan");
}

TEST(DataDir, PortableCopyWhoseDataFolderCannotBeMadeFallsBack) {
  TempDir root;
  ScopedEnv env("APPDATA", (root.path() / "roaming").string());
  fs::path exe = root.path() / "Tools" / "x.exe";
  write_file(exe, "");
  // A plain file holding the name makes creating the folder fail. The copy still counts as
  // portable, because the mode does not depend on that folder; only the chosen directory changes.
  write_file(root.path() / "Tools" / "data", "a file where the folder would go");
  EXPECT_TRUE(shell::is_portable_mode_for(exe));
  EXPECT_EQ(shell::resolve_data_dir_for(exe), root.path() / "roaming" / "Pexolan");
}

TEST(DataDir, CreationFailureIsReportedOnlyByAppDataDir) {
  TempDir root;
  ScopedEnv env("APPDATA", (root.path() / "roaming").string());
  write_file(root.path() / "roaming" / "Pexolan", "a file, not a folder");
  fs::path exe = root.path() / "Program Files" / "P" / "x.exe";
  write_file(exe, "");
  auto dir = shell::app_data_dir_for(exe);
  ASSERT_FALSE(dir);
  // Only the prefix is compared, as the system's reason after it can vary; the size check makes
  // sure that some reason follows.
  const std::string prefix = "Falha ao criar diretório de dados " + (root.path() / "roaming" / "Pexolan").string() + ": ";
  EXPECT_EQ(dir.error().text().substr(0, prefix.size()), prefix);
  EXPECT_GT(dir.error().text().size(), prefix.size());
  // The logs path is still returned although its parent is a file and it cannot be created.
  EXPECT_EQ(shell::logs_dir_for(exe), root.path() / "roaming" / "Pexolan" / "logs");
}

}  // namespace
