// The relaunch script in its two renderings: the PowerShell text and its sh twin
// against golden files, for a plain log path and one holding every quote form, and
// the twin read by the shell that runs it here. What the twin does is shown end to
// end in update_relaunch_test.cpp.
#include "fixtures.h"
#include "system/update_relaunch_script.h"

#include <gtest/gtest.h>

using namespace pexolan::system;
using pexolan::testing::read_file;
using pexolan::testing::run_process;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

fs::path golden(const std::string& name) { return fs::path(PEXOLAN_TEST_SOURCE_DIR) / "golden" / name; }

TEST(RelaunchScript, BothRenderingsMatchTheirGoldenTexts) {
  struct Case {
    std::string golden;
    std::string log_path;
    bool powershell;
  };
  // D'Ávila’s: the apostrophe and U+2019, each of which ends a PowerShell string.
  const std::vector<Case> cases = {
      {"pexolan-relaunch.ps1", "C:\\Users\\Ana\\AppData\\Local\\Temp\\pexolan-updater.log", true},
      {"pexolan-relaunch-quoted.ps1",
       "C:\\Users\\D'\xC3\x81vila\xE2\x80\x99s\\AppData\\Local\\Temp\\pexolan-updater.log", true},
      {"pexolan-relaunch.sh", "/run/user/1000/pexolan-updater.log", false},
      {"pexolan-relaunch-quoted.sh", "/tmp/D'\xC3\x81vila\xE2\x80\x99s/pexolan-updater.log", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string text = c.powershell ? relaunch_powershell_script(c.log_path) : relaunch_sh_script(c.log_path);
    EXPECT_EQ(text, read_file(golden(c.golden)));
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    std::size_t bare_line_ends = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++bare_line_ends;
    }
    if (c.powershell) {
      EXPECT_EQ(bare_line_ends, 0u);
    } else {
      EXPECT_EQ(text.find('\r'), std::string::npos);
      const fs::path script = dir / "twin.sh";
      write_file(script, text);
      const auto read = run_process("/bin/sh", {"-n", script.string()});
      EXPECT_EQ(read.exit_code, 0) << read.err;
    }
  }
}

}  // namespace
