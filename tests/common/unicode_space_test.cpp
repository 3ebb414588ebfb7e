/*
 * Runs trim_unicode_white_space over a table in which each row becomes its own named test. White
 * space written in one, two or three bytes must go from both ends, while inner spaces, characters
 * without the property and incomplete sequences stay.
 */
#include "common/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace pexolan {
namespace {

struct TrimCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold just letters,
  // digits and underscores.
  const char* name;
  std::string in;
  std::string out;
};

class TrimUnicodeSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimUnicodeSpace, TrimsBothEnds) { EXPECT_EQ(trim_unicode_white_space(GetParam().in), GetParam().out); }

// The inner_space_kept literals are split before "c" because a hex escape takes in all hex digits
// after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimUnicodeSpace,
    ::testing::Values(TrimCase{"empty", "", ""},
                      TrimCase{"crlf", "PING\r\n", "PING"},
                      TrimCase{"ascii_blanks", " \t\v\fPING \n", "PING"},
                      TrimCase{"next_line", "\xC2\x85PING\xC2\x85", "PING"},
                      TrimCase{"no_break_space", "\xC2\xA0PING\xC2\xA0", "PING"},
                      TrimCase{"line_separator", "\xE2\x80\xA8PING\xE2\x80\xA9", "PING"},
                      TrimCase{"ideographic_space", "\xE3\x80\x80PING\xE3\x80\x80", "PING"},
                      TrimCase{"ogham_and_narrow", "\xE1\x9A\x80\xE2\x80\xAFPING\xE2\x81\x9F", "PING"},
                      TrimCase{"inner_space_kept", " a b\xC2\xA0" "c ", "a b\xC2\xA0" "c"},
                      TrimCase{"only_space", " \xE3\x80\x80\r\n", ""},
                      // Zero-width space and BOM have no White_Space property.
                      TrimCase{"zero_width_kept", "\xE2\x80\x8BPING\xEF\xBB\xBF", "\xE2\x80\x8BPING\xEF\xBB\xBF"},
                      TrimCase{"replacement_kept", "\xEF\xBF\xBD ", "\xEF\xBF\xBD"},
                      // A space's trailing bytes alone are not a space.
                      TrimCase{"broken_tail_kept", "PING\x80\x80", "PING\x80\x80"},
                      TrimCase{"multibyte_text", " ol\xC3\xA1 ", "ol\xC3\xA1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexolan
