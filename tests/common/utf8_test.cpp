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

// Long ASCII runs around a sequence, the sequence at every offset of an eight-byte
// word and at the text's end.
TEST(Utf8, ValidityInsideLongAsciiRuns) {
  struct Case {
    std::string sequence;
    bool valid;
  } cases[] = {
      {"\xC3\xA7", true},          // ç
      {"\xF0\x9F\x98\x80", true},  // 😀
      {"\xFF", false},
      {"\xC3", false},           // truncated
      {"\xE2\x9C", false},       // truncated
      {"\xC0\xAF", false},       // overlong form
      {"\xED\xA0\x80", false},   // surrogate
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9, 23}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(pexolan::is_valid_utf8(text), c.valid) << before << " + " << c.sequence.size() << " + " << after;
      }
    }
  }
}

// The one decoder: the scalar value and length of a valid sequence; for an invalid
// one, the length of its maximal invalid subpart and whether the text ended inside it.
TEST(Utf8, SequenceDecoding) {
  struct Case {
    std::string input;
    bool valid;
    char32_t code_point;
    std::size_t length;
    bool truncated;
  } cases[] = {
      {"a", true, U'a', 1, false},
      {"\xC3\xA7", true, U'\u00E7', 2, false},
      {"\xE2\x9C\x93", true, U'\u2713', 3, false},
      {"\xF0\x9F\x98\x80", true, U'\U0001F600', 4, false},
      {"\xF4\x8F\xBF\xBF", true, U'\U0010FFFF', 4, false},
      {"\xFF", false, 0, 1, false},
      {"\x80", false, 0, 1, false},
      {"\xC0\xAF", false, 0, 1, false},          // overlong lead
      {"\xE0\x80\x80", false, 0, 1, false},      // overlong three-byte
      {"\xED\xA0\x80", false, 0, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", false, 0, 1, false},  // above U+10FFFF
      {"\xE2\x9C" "a", false, 0, 2, false},       // broken after two good bytes
      {"\xE2\x9C", false, 0, 2, true},            // text ends inside the sequence
      {"\xF0\x9F\x98", false, 0, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pexolan::utf8_lossy(c.input));
    const pexolan::Utf8Sequence seq = pexolan::decode_utf8_sequence(c.input, 0);
    EXPECT_EQ(seq.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(seq.code_point, c.code_point);
    }
    EXPECT_EQ(seq.length, c.length);
    EXPECT_EQ(seq.truncated, c.truncated);
  }
  EXPECT_EQ(pexolan::utf16_lossy("a\xC3\xA7\xF0\x9F\x98\x80\xFF"), u"a\u00E7\U0001F600\uFFFD");
}

}  // namespace
