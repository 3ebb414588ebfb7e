/*
 * Holds base64 and hex conversion to fixed texts, in both directions. One table of plain and
 * encoded forms, kVectors, drives the encoder, the appending encoder and the decoder, with
 * unpadded() deriving the forms without "=" from the padded ones, so a new row reaches those three
 * tests at once. Random round trips and one large input cover sizes the table does not have. The
 * refusal tests compare complete error texts, so changing a wording or an offset in the decoders
 * breaks them.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pexolan {
namespace {

// Converting char to uint8_t wraps modulo 256, so '\xfb' gives 0xFB whether or not char is signed.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct Vector {
  std::string plain;
  std::string standard;  // padded, standard alphabet
  std::string url_safe;  // padded, URL-safe alphabet
};

// RFC 4648 section 10, plus inputs whose symbols differ between the alphabets.
const std::vector<Vector> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg=="},
    {"fooba", "Zm9vYmE=", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xef\xbe", "++++", "----"},
    {"\xff\xff\xfe", "///+", "___-"},
    {"\xfb\xff", "+/8=", "-_8="},
    {"\xff", "/w==", "_w=="},
};

// Works on its own copy, so the table row stays intact; "=" is in neither alphabet, so no symbol
// that carries data can be stripped.
std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TEST(Base64, EncodesKnownVectorsInEveryMode) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(v.plain), v.standard);
    EXPECT_EQ(base64_encode(bytes(v.plain)), v.standard);
    EXPECT_EQ(base64_encode(v.plain, Base64Alphabet::UrlSafe), v.url_safe);
    EXPECT_EQ(base64_encode(v.plain, Base64Alphabet::Standard, Base64Padding::None),
              unpadded(v.standard));
    EXPECT_EQ(base64_encode(v.plain, Base64Alphabet::UrlSafe, Base64Padding::None),
              unpadded(v.url_safe));
  }
}

// Each call closes the group it ends in, so joined pieces equal the encoding of the whole only if
// every piece but the last is a multiple of three bytes long.
TEST(Base64, AppendingJoinsPiecesOfWholeGroupsAndKeepsWhatCameBefore) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    std::string out = "prefix:";
    base64_append(bytes(v.plain), out);
    EXPECT_EQ(out, "prefix:" + v.standard);
    out.clear();
    base64_append(bytes(v.plain), out, Base64Alphabet::UrlSafe, Base64Padding::None);
    EXPECT_EQ(out, unpadded(v.url_safe));
  }
  // A text given three bytes at a time (the last piece shorter) is the whole text's encoding.
  const std::string text = "\xfb\xef\xbe pieces of three \xff\xfe";
  // The text has 22 bytes: pieces of 3 make eight calls with one byte in the last, pieces of 6
  // make four with four bytes in the last, and 30 takes it whole.
  for (std::size_t piece : {3u, 6u, 30u}) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += piece) base64_append(bytes(text.substr(at, piece)), out);
    EXPECT_EQ(out, base64_encode(text)) << piece;
  }
}

TEST(Base64, DecodesKnownVectorsInEveryMode) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    const auto plain = bytes(v.plain);
    EXPECT_EQ(base64_decode(v.standard).value(), plain);
    EXPECT_EQ(base64_decode(v.url_safe, Base64Alphabet::UrlSafe).value(), plain);
    EXPECT_EQ(base64_decode(unpadded(v.standard), Base64Alphabet::Standard, Base64Padding::None)
                  .value(),
              plain);
    EXPECT_EQ(base64_decode(unpadded(v.url_safe), Base64Alphabet::UrlSafe, Base64Padding::None)
                  .value(),
              plain);
  }
}

// Sizes 0 to 300 meet each remainder of a division by three about a hundred times, and the fixed
// seed makes a failing size come back on the next run.
TEST(Base64, RoundTripsRandomBytesOfEverySize) {
  std::mt19937 rng(4648);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t size = 0; size <= 300; ++size) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (auto padding : {Base64Padding::Canonical, Base64Padding::None}) {
        const std::string text = base64_encode(data, alphabet, padding);
        const auto decoded = base64_decode(text, alphabet, padding);
        ASSERT_TRUE(decoded) << "size " << size << ": " << text;
        ASSERT_EQ(*decoded, data) << "size " << size;
      }
    }
  }
}

struct DecodeError {
  std::string text;
  Base64Alphabet alphabet;
  Base64Padding padding;
  std::string error;
};

constexpr auto kStd = Base64Alphabet::Standard;
constexpr auto kUrl = Base64Alphabet::UrlSafe;
constexpr auto kCanonical = Base64Padding::Canonical;
constexpr auto kNone = Base64Padding::None;

// The rows also pin which fault is named. "Zm9vZ" ends in a valid symbol and is a length error,
// while "Zm9v" plus a newline names the newline. "Zh==" fails on its spare bits: h is 33, or
// 100001, and a single output byte uses just the top two of those six bits, so the other four must
// be zero, as in g (100000). Symbols are reported as decimal byte values, 104 for h, and offsets
// count from zero.
TEST(Base64, RefusesMalformedTextWithTheDecodersErrorTexts) {
  const std::vector<DecodeError> cases = {
      // A last quad with a single symbol: the count of symbols up to it.
      {"Z", kStd, kCanonical, "Invalid input length: 1"},
      {"Zm9vZ", kStd, kCanonical, "Invalid input length: 5"},
      {"Zm9vZ", kStd, kNone, "Invalid input length: 5"},
      {"Zm9vZm9vZ", kUrl, kNone, "Invalid input length: 9"},
      // Trailing bits of the last symbol must be zero.
      {"Zh==", kStd, kCanonical, "Invalid last symbol 104, offset 1."},
      {"Zm9=", kStd, kCanonical, "Invalid last symbol 57, offset 2."},
      {"Zh", kStd, kNone, "Invalid last symbol 104, offset 1."},
      {"Zm9vZm9=", kStd, kCanonical, "Invalid last symbol 57, offset 6."},
      // Padding that does not fit the mode.
      {"Zg", kStd, kCanonical, "Invalid padding"},
      {"Zg=", kStd, kCanonical, "Invalid padding"},
      {"Zm8", kStd, kCanonical, "Invalid padding"},
      {"Zg==", kStd, kNone, "Invalid padding"},
      {"Zm8=", kStd, kNone, "Invalid padding"},
      {"Zg=", kStd, kNone, "Invalid padding"},
      // Padding where it cannot be: "=" is then an invalid symbol.
      {"=", kStd, kCanonical, "Invalid symbol 61, offset 0."},
      {"====", kStd, kCanonical, "Invalid symbol 61, offset 0."},
      {"Z===", kStd, kCanonical, "Invalid symbol 61, offset 1."},
      {"Z=", kStd, kCanonical, "Invalid symbol 61, offset 1."},
      {"Zg===", kStd, kCanonical, "Invalid symbol 61, offset 2."},
      {"Zg====", kStd, kCanonical, "Invalid symbol 61, offset 2."},
      {"Zm8==", kStd, kCanonical, "Invalid symbol 61, offset 3."},
      {"Zm9v====", kStd, kCanonical, "Invalid symbol 61, offset 4."},
      {"Zm9vZ=", kStd, kCanonical, "Invalid symbol 61, offset 5."},
      {"Zg==Zg==", kStd, kCanonical, "Invalid symbol 61, offset 2."},
      {"Zg=a", kStd, kCanonical, "Invalid symbol 61, offset 2."},
      {"Zm=v", kStd, kNone, "Invalid symbol 61, offset 2."},
      {"Zg=\x01", kStd, kCanonical, "Invalid symbol 61, offset 2."},
      // Bytes outside the alphabet, white space included.
      {"Zm9v Zm9v", kStd, kCanonical, "Invalid symbol 32, offset 4."},
      {"Zm9v\n", kStd, kCanonical, "Invalid symbol 10, offset 4."},
      {"Zm9v\r\n", kStd, kCanonical, "Invalid symbol 13, offset 4."},
      {"\tZm9v", kStd, kCanonical, "Invalid symbol 9, offset 0."},
      {"Zm-v", kStd, kCanonical, "Invalid symbol 45, offset 2."},
      {"Zm_v", kStd, kCanonical, "Invalid symbol 95, offset 2."},
      {"Zm+v", kUrl, kCanonical, "Invalid symbol 43, offset 2."},
      {"Zm/v", kUrl, kCanonical, "Invalid symbol 47, offset 2."},
      {"\xc3\xa9==", kStd, kCanonical, "Invalid symbol 195, offset 0."},
      {std::string("Zm\0v", 4), kStd, kCanonical, "Invalid symbol 0, offset 2."},
      // A stray last byte after whole quads is reported before earlier faults.
      {"Zm 9\n", kStd, kCanonical, "Invalid symbol 10, offset 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_decode(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

// No symbols means no missing padding, so empty text succeeds in canonical mode too; the first
// check tells that success from a refusal.
TEST(Base64, EmptyTextDecodesToNothingInEveryMode) {
  for (auto padding : {kCanonical, kNone}) {
    const auto decoded = base64_decode("", kUrl, padding);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->empty());
  }
}

TEST(Base64, DecodesLargeInputsAcrossQuadBoundaries) {
  // 262,145 bytes are 87,381 whole groups and two bytes over, so the encoding also ends in a
  // padded quad.
  std::string plain(256 * 1024 + 1, '\0');
  // As 131 is odd, the pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + 7);
  const std::string text = base64_encode(plain);
  EXPECT_EQ(base64_decode(text).value(), bytes(plain));
  std::string broken = text;
  // This is the second symbol of quad 50,000, counted from zero, so the offset reported has to be
  // that within the whole text and not within the quad. "*" is byte 42.
  broken[200001] = '*';
  const auto decoded = base64_decode(broken);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "Invalid symbol 42, offset 200001.");
}

TEST(Hex, EncodesLowerCase) {
  // The length must be given: the text starts with a zero byte, and a view made from the bare
  // literal would be empty.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xab\xff\x10", 4)), "00abff10");
  const std::vector<std::uint8_t> data = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(hex_lower(data), "deadbeef");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Hex, DecodesEitherCase) {
  const std::vector<std::uint8_t> expected = {0x00, 0xab, 0xff, 0x9c};
  EXPECT_EQ(hex_decode("00abff9c").value(), expected);
  EXPECT_EQ(hex_decode("00ABFF9C").value(), expected);
  EXPECT_EQ(hex_decode("00aBfF9c").value(), expected);
  EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(Hex, RefusesOddLengthsAndNonHexCharacters) {
  // The first two fail on their odd length. The rest have an even length and fail on a character,
  // so a "0x" prefix, a blank or a sign is not skipped.
  for (std::string_view text : {"a", "abc", "zz", "0x12", "12 4", "g0", "-1"}) {
    SCOPED_TRACE(text);
    const auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "Invalid hex text");
  }
}

// The length counts characters and may be odd: "abc" passes here with 3, though hex_decode refuses
// it. A text longer than the length fails as well as a shorter one, so this is no prefix check.
TEST(Hex, RecognisesHexTextOfAnExactLength) {
  EXPECT_TRUE(is_hex_text("00aBfF9c", 8));
  EXPECT_TRUE(is_hex_text("", 0));
  EXPECT_TRUE(is_hex_text("abc", 3));
  EXPECT_FALSE(is_hex_text("00abff9c", 7));
  EXPECT_FALSE(is_hex_text("00abff9c", 9));
  EXPECT_FALSE(is_hex_text("00abfg9c", 8));
  EXPECT_FALSE(is_hex_text(" 0abff9c", 8));
}

}  // namespace
}  // namespace pexolan
