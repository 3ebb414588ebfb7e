#include "platform/win/system/registry.h"

#include "fixtures.h"
#include "requirements.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pexolan;
using pexolan::testing::TempDir;

namespace {

constexpr const char* kRun = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(Registry, ValuesPersistAcrossInstancesAndKeysIgnoreCase) {
  TempDir dir;
  {
    win::Registry reg(dir / "registry.json");
    EXPECT_FALSE(reg.open_key(kRun));
    ASSERT_TRUE(reg.create_key(kRun));
    ASSERT_TRUE(reg.set_value(kRun, "Pexolan", {win::RegistryType::Sz, win::reg_sz_data("\"/opt/p\" --minimized")}));
  }
  win::Registry reg(dir / "registry.json");
  auto value = reg.query_value("hkey_current_user\\software\\microsoft\\windows\\currentversion\\run", "PEXOLAN");
  ASSERT_TRUE(value);
  ASSERT_TRUE(*value);
  EXPECT_EQ((*value)->type, win::RegistryType::Sz);
  EXPECT_EQ(win::reg_sz_text((*value)->data), "\"/opt/p\" --minimized");
  ASSERT_TRUE(reg.delete_value(kRun, "Pexolan"));
  EXPECT_FALSE(*reg.query_value(kRun, "Pexolan"));
  EXPECT_EQ(reg.delete_value(kRun, "Pexolan").error().text(), "No such file or directory (os error 2)");
}

TEST(Registry, MissingKeyAndInjectedFailures) {
  TempDir dir;
  win::Registry reg(dir / "registry.json");
  EXPECT_FALSE(reg.query_value(kRun, "x"));
  EXPECT_FALSE(reg.set_value(kRun, "x", {}));
  reg.fail_next(win::RegistryOp::Create, "Acesso negado. (os error 5)");
  EXPECT_EQ(reg.create_key(kRun).error().text(), "Acesso negado. (os error 5)");
  EXPECT_TRUE(reg.create_key(kRun));
}

TEST(Registry, DamagedFileIsReportedNotTrusted) {
  TempDir dir;
  pexolan::testing::write_file(dir / "registry.json", "{not json");
  win::Registry reg(dir / "registry.json");
  EXPECT_NE(reg.open_key(kRun).error().text().find("registry file is damaged"), std::string::npos);
}

// A registry file its owner cannot read (mode 000) is an error for every call, and no
// write goes over it: writing as if it were empty would drop the keys it holds. The
// tests run as root, who reads any file, so the calls run in a child process that
// has dropped to the unprivileged "nobody", owner of the folder and the file.
TEST(Registry, AFileThatCannotBeReadIsNeverWrittenOver) {
  if (::geteuid() != 0) PEXOLAN_SKIP_OR_FAIL("needs root to act as another user");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const std::filesystem::path folder = dir / "roaming";
  const std::filesystem::path file = folder / "registry.json";
  {
    win::Registry reg(file);
    ASSERT_TRUE(reg.create_key(kRun));
    ASSERT_TRUE(reg.set_value(kRun, "Other", {win::RegistryType::Sz, win::reg_sz_data("kept")}));
  }
  const std::string before = pexolan::testing::read_file(file);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);

  // Exit status of the child: a bit per call that did not fail as it should.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(64);
    win::Registry reg(file);
    const auto refused = [](const Result<void>& r) {
      return !r && r.error().text().starts_with("registry file cannot be read: ");
    };
    int status = 0;
    if (!refused(reg.create_key("HKEY_CURRENT_USER\\Software\\Pexolan"))) status |= 1;
    if (!refused(reg.set_value(kRun, "Pexolan", {win::RegistryType::Sz, win::reg_sz_data("/opt/p")}))) status |= 2;
    if (!refused(reg.open_key(kRun))) status |= 4;
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(pexolan::testing::read_file(file), before);
}

TEST(RegSz, DataIsUtf16WithTheTerminatingZero) {
  EXPECT_EQ(win::reg_sz_data(""), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(win::reg_sz_data("a"), (std::vector<std::uint8_t>{'a', 0, 0, 0}));
  EXPECT_EQ(win::reg_sz_data("é").size(), 4u);
  EXPECT_EQ(win::reg_sz_data("😀").size(), 6u);  // a surrogate pair
  for (const char* text : {"", "a", "ação", "😀 x", "C:\\Program Files\\Pexolan\\pexolan.exe"}) {
    EXPECT_EQ(win::reg_sz_text(win::reg_sz_data(text)), text);
  }
}

}  // namespace
