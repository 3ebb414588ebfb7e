#include "system/powershell_text.h"

#include <gtest/gtest.h>

namespace pexolan::system {
namespace {

TEST(EscapeSingleQuotes, DoublesEveryFormPowerShellEndsAStringAt) {
  EXPECT_EQ(escape_single_quotes("C:\\Pexolan\\pexolan.exe"), "C:\\Pexolan\\pexolan.exe");
  EXPECT_EQ(escape_single_quotes("O'Brien"), "O''Brien");
  EXPECT_EQ(escape_single_quotes("a\xE2\x80\x98" "b"), "a\xE2\x80\x98\xE2\x80\x98" "b");  // ‘
  EXPECT_EQ(escape_single_quotes("a\xE2\x80\x99" "b"), "a\xE2\x80\x99\xE2\x80\x99" "b");  // ’
  EXPECT_EQ(escape_single_quotes("a\xE2\x80\x9A" "b"), "a\xE2\x80\x9A\xE2\x80\x9A" "b");  // ‚
  EXPECT_EQ(escape_single_quotes("a\xE2\x80\x9B" "b"), "a\xE2\x80\x9B\xE2\x80\x9B" "b");  // ‛
  // Double quotes (U+201C, U+201D) and other text stay.
  EXPECT_EQ(escape_single_quotes("\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x97"), "\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x97");
  EXPECT_EQ(escape_single_quotes("''"), "''''");
  // A cut sequence at the end is copied as it is.
  EXPECT_EQ(escape_single_quotes("x\xE2\x80"), "x\xE2\x80");
}

}  // namespace
}  // namespace pexolan::system
