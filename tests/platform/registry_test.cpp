#include "platform/win/system/registry.h"

#include "fixtures.h"

#include <gtest/gtest.h>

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
