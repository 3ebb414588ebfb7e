/*
 * Checks how the process environment is turned into paths and text: the executable's path, single
 * variables, known folders, the temporary folder and path conversion. Each test that depends on
 * variables sets or clears them through a ScopedEnv first and then queries the functions. The
 * lookups are repeated after variables change within a test, so a folder must be worked out from
 * the current values each time. Folder lookups give an empty optional when nothing supplies a
 * location.
 */
#include "platform/win/system/environment.h"

#include "fixtures.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;

namespace {

TEST(Environment, ExecutablePathIsThisTestBinary) {
  auto exe = win::executable_path();
  ASSERT_TRUE(exe);
  // This ties the test to the binary's file name; renaming the test target means changing it here
  // too.
  EXPECT_EQ(exe->filename(), "test_platform");
  EXPECT_TRUE(exe->is_absolute());
}

// The byte 0xFF cannot occur in UTF-8, so T2 reads as absent, just like the unset T3. An empty
// value is different: T4 is present and comes back as an empty string.
TEST(Environment, ValuesThatAreNotUnicodeCountAsAbsent) {
  ScopedEnv env("PEXOLAN_T1", std::string("ok ação"));
  env.set("PEXOLAN_T2", std::string("bad \xff"));
  env.set("PEXOLAN_T3", std::nullopt);
  env.set("PEXOLAN_T4", std::string(""));
  EXPECT_EQ(win::env_var("PEXOLAN_T1"), "ok ação");
  EXPECT_EQ(win::env_var("PEXOLAN_T2"), std::nullopt);
  EXPECT_EQ(win::env_var("PEXOLAN_T3"), std::nullopt);
  EXPECT_EQ(win::env_var("PEXOLAN_T4"), "");
}

TEST(Environment, KnownFoldersFallBackToXdgThenToNothing) {
  // Each row lists the five variables to set, then the two folders expected from them. In the
  // first row everything is set and the Windows names win; each later row removes one more layer,
  // down to no answer at all.
  struct Case {
    const char* name;
    std::optional<std::string> appdata, localappdata, xdg_config, xdg_data, home;
    std::optional<std::string> roaming, local;
  } cases[] = {
      {"windows_values", "/w/roam", "/w/local", "/x/config", "/x/data", "/home/u", "/w/roam", "/w/local"},
      {"xdg_values", std::nullopt, std::nullopt, "/x/config", "/x/data", "/home/u", "/x/config", "/x/data"},
      {"home_only", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.config",
       "/home/u/.local/share"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env("APPDATA", c.appdata);
    env.set("LOCALAPPDATA", c.localappdata);
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("XDG_DATA_HOME", c.xdg_data);
    env.set("HOME", c.home);
    auto roaming = win::known_folder(win::KnownFolder::RoamingAppData);
    auto local = win::known_folder(win::KnownFolder::LocalAppData);
    EXPECT_EQ(roaming ? std::optional<std::string>(roaming->string()) : std::nullopt, c.roaming) << c.name;
    EXPECT_EQ(local ? std::optional<std::string>(local->string()) : std::nullopt, c.local) << c.name;
  }
}

TEST(Environment, UserFoldersComeFromXdgUserDirsThenHome) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string config = (dir / "config").string();
  // The config folder exists but has no user-dirs.dirs yet, so the first round shows the defaults
  // under HOME. The home folder itself is not created here, since the lookup works on names.
  std::filesystem::create_directories(config);
  ScopedEnv env("HOME", home);
  env.set("XDG_CONFIG_HOME", config);
  env.set("XDG_DESKTOP_DIR", std::nullopt);
  env.set("XDG_DOWNLOAD_DIR", std::nullopt);
  env.set("XDG_DOCUMENTS_DIR", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  auto folder = [](win::KnownFolder which) {
    auto path = win::known_folder(which);
    return path ? std::optional<std::string>(path->string()) : std::nullopt;
  };
  EXPECT_EQ(folder(win::KnownFolder::Desktop), home + "/Desktop");
  EXPECT_EQ(folder(win::KnownFolder::Downloads), home + "/Downloads");
  EXPECT_EQ(folder(win::KnownFolder::Documents), home + "/Documents");
  EXPECT_EQ(folder(win::KnownFolder::Profile), home);

  // One entry for each form of value: $HOME is expanded, an absolute path is taken as it is, and a
  // relative path is ignored, so Documents keeps its default under HOME.
  pexolan::testing::write_file(dir / "config" / "user-dirs.dirs",
                               "# written by xdg-user-dirs-update\n"
                               "XDG_DESKTOP_DIR=\"$HOME/Área de trabalho\"\n"
                               "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
                               "XDG_DOCUMENTS_DIR=\"relative/ignored\"\n");
  EXPECT_EQ(folder(win::KnownFolder::Desktop), home + "/Área de trabalho");
  EXPECT_EQ(folder(win::KnownFolder::Downloads), "/srv/downloads");
  EXPECT_EQ(folder(win::KnownFolder::Documents), home + "/Documents");
  // A variable in the environment beats the file's entry, here replacing /srv/downloads. $HOME is
  // expanded in it too, even with nothing after it.
  env.set("XDG_DOWNLOAD_DIR", std::string("$HOME"));
  EXPECT_EQ(folder(win::KnownFolder::Downloads), home);

  // USERPROFILE takes precedence over HOME for the profile folder.
  env.set("USERPROFILE", std::string("/profiles/u"));
  EXPECT_EQ(folder(win::KnownFolder::Profile), "/profiles/u");
  env.set("USERPROFILE", std::nullopt);
  // Clearing XDG_CONFIG_HOME along with HOME also takes away the way to the user-dirs.dirs written
  // above, so its Desktop entry no longer counts.
  env.set("HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(folder(win::KnownFolder::Desktop), std::nullopt);
  EXPECT_EQ(folder(win::KnownFolder::Profile), std::nullopt);
}

TEST(Environment, TempDirAndPathTexts) {
  ScopedEnv env("TMPDIR", std::string("/var/tmp/x"));
  EXPECT_EQ(win::temp_dir(), "/var/tmp/x");
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(win::temp_dir(), "/tmp");
  // Just the separators change: the space stays, and no drive letter is put in front.
  EXPECT_EQ(win::windows_path_text("/opt/Program Files/x.exe"), "\\opt\\Program Files\\x.exe");
  // A byte that is not valid UTF-8 becomes U+FFFD, the replacement character, whose encoding is EF
  // BF BD.
  EXPECT_EQ(win::path_text(fs::path(std::string("/a/\xff"))), "/a/\xEF\xBF\xBD");
}

}  // namespace
