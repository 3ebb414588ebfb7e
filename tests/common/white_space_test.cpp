/*
 * Checks trimming on string views and lower-casing where one letter's result depends on its
 * neighbours or grows longer.
 */
#include "common/unicode_case.h"
#include "common/white_space.h"

#include <gtest/gtest.h>

namespace pexolan {
namespace {

TEST(UnicodeWhiteSpaceTrim, TrimsEveryWhiteSpaceCharacterAndStopsAtInvalidBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r discord \r\n", "discord"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u0085a b\u0085", "a b"},
      {"\u200bzero\u200b", "\u200bzero\u200b"},  // zero width space is not White_Space
      {"\xff \x80", "\xff \x80"},
      {" \xe3\x80 ", "\xe3\x80"},  // a truncated ideographic space is not trimmed
      {" é ", "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out);
  }
}

TEST(UnicodeLowerCase, UsesTheFullMapping) {
  EXPECT_EQ(unicode_lower("Discord.EXE"), "discord.exe");
  EXPECT_EQ(unicode_lower("ÀÉÎ"), "àéî");
  // One letter becomes two code points: a plain i and a combining dot above.
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  // Sigma has a separate form at the end of a word, so the first and last letters differ.
  EXPECT_EQ(unicode_lower("ΣΑΣ"), "σας");
  // The invalid byte comes out as U+FFFD.
  EXPECT_EQ(unicode_lower("a\xff" "b"), "a\ufffd" "b");
}

}  // namespace
}  // namespace pexolan
