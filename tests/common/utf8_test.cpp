#include "common/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"ação ✓ 😀", true, "ação ✓ 😀"},
      {"a\xff" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                              // truncated two-byte sequence
      {"\xE2\x9C", false, "\xEF\xBF\xBD"},                          // truncated three-byte: one replacement
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong form
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pexolan::is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(pexolan::utf8_lossy(c.input), c.lossy) << c.input;
  }
}

}  // namespace
