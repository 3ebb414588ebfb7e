/*
 * Exercises the JSON layer from raw text up to typed structs. Text becomes a JsonNode tree, or an
 * error that names a line and column; the tree is then converted to Json, decoded into a C++
 * value, or read member by member through a RecordReader. Small helpers turn each outcome into a
 * string, so that tables of input and expected text can compare the exact wording of errors. The
 * helpers build on one another: the value and record helpers go through parse(), which flags a
 * test whose input is not valid JSON. No state is shared between tests.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace pexolan {
namespace {

// ADD_FAILURE marks the test as failed without ending it, and a default JsonNode is returned, so
// the caller runs on after a bad input. Use it for text that must parse; parse_error() is the
// helper for text that may be refused.
JsonNode parse(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc) ADD_FAILURE() << "not parsed: " << text << ": " << doc.error().text();
  return doc ? std::move(*doc) : JsonNode();
}

// The word "parsed" stands for success. It matches no error text in the syntax table, so input
// that is wrongly accepted shows up there as a plain mismatch.
std::string parse_error(std::string_view text) {
  auto doc = parse_json_document(text);
  return doc ? std::string("parsed") : doc.error().text();
}

// ---- Syntax ---------------------------------------------------------------------------

struct SyntaxCase {
  // A std::string rather than a C string, because one case holds a NUL byte that would otherwise
  // end the text early.
  std::string text;
  std::string error;
};

TEST(JsonDocument, RefusesBadSyntaxWithPositionedErrors) {
  // Some positions are not where the fault starts. Bad UTF-8 is reported at the closing quote, so
  // the lone byte in "\xff" gives column 3, not 2. Numbers out of range are reported at their last
  // digit: 18446744073709551616 is one above the largest 64-bit unsigned value and fails at column
  // 20. Integers that fit neither 64-bit type are refused instead of being turned into floats.
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n\n}", "trailing characters at line 3 column 1"},
      {std::string("1\0", 2), "trailing characters at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"\f1", "expected value at line 1 column 1"},
      {"// note\n1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nulx]", "expected ident at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"\xc3\"]", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1000e306", "number out of range at line 1 column 8"},
      {"18446744073709551616", "number out of range at line 1 column 20"},
      {"{\"a\": -9223372036854775809}", "number out of range at line 1 column 26"},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going after a mismatch, so one run lists all failing cases, and the
    // streamed text tells which row failed.
    EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
  }
}

// The range check applies to the value, not to the exponent as written. 0.01e310 equals 1e308 and
// fits in a double although 310 alone is too large; values too small for a double become zero; and
// a zero mantissa stays zero under any exponent. Compare 1e400 in the syntax table, which is
// refused.
TEST(JsonDocument, AcceptsFloatsThatRoundIntoRange) {
  const JsonNode doc = parse("[0.01e310, 1e-400, -0.001e-400, 0.0e99999]");
  // The reference points into doc, so doc has to be a named variable that lives as long as n is
  // used.
  const auto& n = *doc.if_array();
  EXPECT_EQ(*n[0].if_float(), 1e308);
  EXPECT_EQ(*n[1].if_float(), 0.0);
  // Equality treats 0.0 and -0.0 as the same, so this line does not pin down the sign of the
  // result.
  EXPECT_EQ(*n[2].if_float(), 0.0);
  EXPECT_EQ(*n[3].if_float(), 0.0);
}

// Space, tab, carriage return and line feed are accepted between tokens. The syntax table holds
// the other half of the rule: a form feed or a // comment before a value is an error.
TEST(JsonDocument, AcceptsOnlyJsonWhiteSpace) {
  const JsonNode doc = parse(" \t\r\n{ \"a\" :\t[ 1 ,\r\n2 ] } \n");
  ASSERT_NE(doc.find("a"), nullptr);
  EXPECT_EQ(doc.find("a")->if_array()->size(), 2u);
}

TEST(JsonDocument, LimitsNestingDepth) {
  // kJsonMaxDepth counts open containers and is itself still allowed. One more bracket fails at
  // column 128, the 128th bracket, so the limit works out at 127.
  const std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_EQ(parse_error(deepest), "parsed");
  EXPECT_EQ(parse_error(std::string(kJsonMaxDepth + 1, '[')),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (std::size_t i = 0; i < 200; ++i) objects += "{\"a\":";
  // Objects count towards the same limit as arrays. Each {"a": takes 5 bytes, so 127 of them fill
  // 635 columns and the 128th brace is at column 636. The text has no closing braces, yet the
  // depth error comes first because parsing stops there.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Far deeper input is refused just as quickly, without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 128");
}

// ---- Document tree --------------------------------------------------------------------

TEST(JsonDocument, KeepsMembersInOrderWithDuplicates) {
  // The tree keeps both "b" members in the order written. RecordReader depends on this to detect
  // duplicate fields, and error reports depend on the order, so members must not be merged or
  // sorted during parsing.
  const JsonNode doc = parse(R"({"b":1,"a":2,"b":3})");
  const auto* members = doc.if_object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "b");
  EXPECT_EQ((*members)[1].name, "a");
  EXPECT_EQ((*members)[2].name, "b");
  EXPECT_EQ(*doc.find("b")->if_unsigned(), 3u);  // the last one, as to_json keeps it
  EXPECT_EQ(doc.find("c"), nullptr);
}

// Numbers keep three forms: whole numbers without a sign are unsigned, negative whole numbers are
// signed, and the rest are floats. 9223372036854775808 is one above the largest signed 64-bit
// value and is therefore readable as unsigned, while its negative is exactly the signed minimum.
TEST(JsonDocument, KeepsHowNumbersWereWritten) {
  const JsonNode doc =
      parse("[1, -1, 1.0, 1e3, -0, 0, 9223372036854775808, -9223372036854775808, "
            "18446744073709551615, 1e-400, 0.5E+1]");
  const auto& n = *doc.if_array();
  ASSERT_EQ(n.size(), 11u);
  EXPECT_EQ(*n[0].if_unsigned(), 1u);
  EXPECT_EQ(*n[1].if_signed(), -1);
  EXPECT_EQ(*n[2].if_float(), 1.0);
  EXPECT_TRUE(n[2].written_as_float());
  EXPECT_EQ(*n[3].if_float(), 1000.0);
  EXPECT_TRUE(n[3].written_as_float());
  ASSERT_NE(n[4].if_float(), nullptr);  // "-0" is the float -0.0
  // The sign has to be checked with signbit, since -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(*n[4].if_float()));
  // written_as_float() follows the spelling, not the storage: "-0" is stored as a float, but it
  // has neither a fraction nor an exponent, so the answer is false.
  EXPECT_FALSE(n[4].written_as_float());
  EXPECT_EQ(*n[5].if_unsigned(), 0u);
  EXPECT_EQ(*n[6].if_unsigned(), 9223372036854775808u);
  EXPECT_EQ(*n[7].if_signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*n[8].if_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*n[9].if_float(), 0.0);
  EXPECT_EQ(*n[10].if_float(), 5.0);
  EXPECT_FALSE(n[0].written_as_float());
}

TEST(JsonDocument, DecodesStringEscapes) {
  // A raw string literal, so the backslashes reach the JSON parser instead of being handled by the
  // C++ compiler. The third item holds the same characters unescaped and must come out as the same
  // bytes.
  const JsonNode doc = parse(R"(["a\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t", "\u0000x", "é😀"])");
  const auto& items = *doc.if_array();
  EXPECT_EQ(*items[0].if_string(), "a\xc3\xa9\xf0\x9f\x98\x80\n\"\\/\b\f\r\t");
  // The length is given because the decoded string starts with a NUL byte; without it the expected
  // string would be empty.
  EXPECT_EQ(*items[1].if_string(), std::string("\0x", 2));
  EXPECT_EQ(*items[2].if_string(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonDocument, RecordsPositionsOfNodes) {
  const JsonNode doc = parse("{\n  \"a\": [1, \"x\\\"y\"],\n  \"b\": {}\n}");
  EXPECT_EQ(doc.start_position(), (JsonPosition{1, 0}));
  EXPECT_EQ(doc.position(), (JsonPosition{4, 1}));
  const auto& members = *doc.if_object();
  EXPECT_EQ(members[0].name_position, (JsonPosition{2, 5}));
  const JsonNode& a = members[0].value;
  EXPECT_EQ(a.start_position(), (JsonPosition{2, 7}));
  EXPECT_EQ(a.position(), (JsonPosition{2, 18}));
  EXPECT_EQ((*a.if_array())[0].position(), (JsonPosition{2, 9}));
  // Columns follow the source text, not the decoded value: the string decodes to 4 bytes but spans
  // columns 12 to 17, with its quotes and the backslash.
  EXPECT_EQ((*a.if_array())[1].position(), (JsonPosition{2, 17}));
  EXPECT_EQ(members[1].name_position, (JsonPosition{3, 5}));
  EXPECT_EQ(members[1].value.start_position(), (JsonPosition{3, 7}));
  EXPECT_EQ(members[1].value.position(), (JsonPosition{3, 9}));
}

TEST(JsonDocument, ConvertsToJsonWithTheLastDuplicate) {
  const Json json = to_json(parse(R"({"a":1,"b":[-1,1.0,"s",null,true],"a":{"c":2}})"));
  // Json equality compares numbers by value across number types, so 1 would equal 1.0 here. The
  // type checks that follow are needed to show that the form of each number survives.
  EXPECT_EQ(json, Json::parse(R"({"a":{"c":2},"b":[-1,1.0,"s",null,true]})"));
  EXPECT_TRUE(json["a"]["c"].is_number_unsigned());
  EXPECT_TRUE(json["b"][0].is_number_integer());
  // is_number_integer() is true for unsigned numbers as well, so this second check is what proves
  // that -1 is held as signed.
  EXPECT_FALSE(json["b"][0].is_number_unsigned());
  EXPECT_TRUE(json["b"][1].is_number_float());
}

// ---- Values ---------------------------------------------------------------------------

template <class T>
std::string decode_text(std::string_view json) {
  const JsonNode node = parse(json);
  // The decoded value is dropped and just the outcome is returned, so "ok" says that a conversion
  // succeeded but not what it produced. Tests that care about the value go through json_value() or
  // a record.
  T out{};
  const auto r = decode_json(node, out);
  return r ? std::string("ok") : r.error().text();
}

struct ValueCase {
  std::string json;
  // Every decode_text<T> has the same signature, so a plain function pointer lets one table mix
  // target types.
  std::string (*decode)(std::string_view);
  std::string expected;
};

// Two kinds of error are kept apart. "Invalid type" means the JSON value is of the wrong kind,
// such as a string for a number. "Invalid value" means an integer that does not fit the target:
// 32768 for i16, or -1 for u8. The offending value is rendered from the tree, not copied from the
// text, so 1e3 appears as 1000.0. Within a sequence the error describes the bad element, not the
// sequence.
TEST(JsonValue, ConvertsOrNamesTheMismatch) {
  const std::vector<ValueCase> cases = {
      {"true", decode_text<bool>, "ok"},
      {"\"true\"", decode_text<bool>, R"(invalid type: string "true", expected a boolean)"},
      {"\"s\"", decode_text<std::string>, "ok"},
      {"5", decode_text<std::string>, "invalid type: integer `5`, expected a string"},
      {"-5", decode_text<std::string>, "invalid type: integer `-5`, expected a string"},
      {"null", decode_text<std::string>, "invalid type: null, expected a string"},
      {"[]", decode_text<std::string>, "invalid type: sequence, expected a string"},
      {"{}", decode_text<std::string>, "invalid type: map, expected a string"},
      {"false", decode_text<std::string>, "invalid type: boolean `false`, expected a string"},
      {R"("a\"b\n\u0001é")", decode_text<std::int32_t>,
       R"(invalid type: string "a\"b\n\u0001é", expected i32)"},
      {"5", decode_text<double>, "ok"},
      {"-5", decode_text<double>, "ok"},
      {"\"5\"", decode_text<double>, R"(invalid type: string "5", expected f64)"},
      {"true", decode_text<double>, "invalid type: boolean `true`, expected f64"},
      {"32767", decode_text<std::int16_t>, "ok"},
      {"-32768", decode_text<std::int16_t>, "ok"},
      {"32768", decode_text<std::int16_t>, "invalid value: integer `32768`, expected i16"},
      {"-32769", decode_text<std::int16_t>, "invalid value: integer `-32769`, expected i16"},
      {"2147483648", decode_text<std::int32_t>, "invalid value: integer `2147483648`, expected i32"},
      {"9223372036854775808", decode_text<std::int64_t>,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", decode_text<std::int64_t>, "ok"},
      {"255", decode_text<std::uint8_t>, "ok"},
      {"256", decode_text<std::uint8_t>, "invalid value: integer `256`, expected u8"},
      {"-1", decode_text<std::uint8_t>, "invalid value: integer `-1`, expected u8"},
      {"65536", decode_text<std::uint16_t>, "invalid value: integer `65536`, expected u16"},
      {"4294967296", decode_text<std::uint32_t>, "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", decode_text<std::uint64_t>, "ok"},
      {"-1", decode_text<std::uint64_t>, "invalid value: integer `-1`, expected u64"},
      // Literals with a fraction or exponent are floats even when whole.
      {"1.0", decode_text<std::int32_t>, "invalid type: floating point `1.0`, expected i32"},
      {"1e3", decode_text<std::uint64_t>, "invalid type: floating point `1000.0`, expected u64"},
      {"-0", decode_text<std::int32_t>, "invalid type: floating point `-0.0`, expected i32"},
      {"-0", decode_text<double>, "ok"},
      {"1.5", decode_text<std::int32_t>, "invalid type: floating point `1.5`, expected i32"},
      {"[1, 2]", decode_text<std::vector<std::int32_t>>, "ok"},
      {"[1, \"2\"]", decode_text<std::vector<std::int32_t>>,
       R"(invalid type: string "2", expected i32)"},
      {"{}", decode_text<std::vector<std::int32_t>>, "invalid type: map, expected a sequence"},
      {"null", decode_text<std::optional<std::int32_t>>, "ok"},
      {"1.5", decode_text<std::optional<std::int32_t>>,
       "invalid type: floating point `1.5`, expected i32"},
      {"{\"x\": [1]}", decode_text<JsonNode>, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.json), c.expected) << "json: " << c.json;
  }
}

// Plain decimals are used from 1e-5 up to below 1e16, and exponents outside that span: 1e15 is
// written out in full and 1e16 is not, 1e-5 gives 0.00001 and 1e-6 stays as it is. Whole values in
// plain form keep ".0", which sets them apart from integers in error texts. The digits are the
// fewest that read back as the same double, so 0.1 stays short while 0.30000000000000004 needs all
// of its digits.
TEST(JsonValue, RendersFloatsInShortestForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0", "1.0"},          {"100.0", "100.0"},
      {"0.1", "0.1"},          {"-2.5", "-2.5"},
      {"123456789.125", "123456789.125"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},        {"2.5e20", "2.5e20"},
      {"1e300", "1e300"},      {"0.0001", "0.0001"},
      {"1e-5", "0.00001"},     {"1e-6", "1e-6"},
      {"1.5e-7", "1.5e-7"},    {"0.30000000000000004", "0.30000000000000004"},
      {"0.0", "0.0"},          {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& [json, text] : cases) {
    EXPECT_EQ(json_unexpected(parse(json)), "floating point `" + text + "`") << json;
  }
}

TEST(JsonValue, ReturnsValuesThroughJsonValue) {
  EXPECT_EQ(json_value<std::uint16_t>(parse("8080")).value(), 8080);
  // An integer literal is accepted for a double; the reverse is refused, even for whole floats
  // such as 1.0.
  EXPECT_EQ(json_value<double>(parse("2")).value(), 2.0);
  EXPECT_EQ(json_value<std::vector<std::string>>(parse(R"(["a","b"])")).value(),
            (std::vector<std::string>{"a", "b"}));
  const auto r = json_value<std::uint8_t>(parse("\n  300"), JsonErrorPosition::Append);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: integer `300`, expected u8 at line 2 column 5");
}

TEST(JsonValue, FindsEnumVariants) {
  constexpr std::array<std::string_view, 3> three = {"a", "b", "c"};
  constexpr std::array<std::string_view, 2> two = {"a", "b"};
  constexpr std::array<std::string_view, 1> one = {"a"};
  // The index is the zero-based place in the span, so reordering a list of names changes what
  // callers get back.
  EXPECT_EQ(json_variant_index("c", three).value(), 2u);
  EXPECT_EQ(json_variant_index("d", three).error().text(),
            "unknown variant `d`, expected one of `a`, `b`, `c`");
  // The wording depends on the number of names: none, one, two joined by "or", or "one of" and a
  // list for three. Unknown record fields are reported in the same pattern.
  EXPECT_EQ(json_variant_index("d", two).error().text(), "unknown variant `d`, expected `a` or `b`");
  EXPECT_EQ(json_variant_index("d", one).error().text(), "unknown variant `d`, expected `a`");
  EXPECT_EQ(json_variant_index("d", std::span<const std::string_view>()).error().text(),
            "unknown variant `d`, there are no variants");
}

// ---- Records --------------------------------------------------------------------------

struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::optional<bool> enabled;
  std::vector<std::int32_t> ids;
};

// The calls on the reader declare the fields, and their order matters: it sets the slot of each
// field in the array form, which of several missing fields is named first, and the order of names
// in unknown field errors. Faults are not returned by the single calls but by finish(), so its
// result must be checked before the struct is used.
Result<void> read_sample(const JsonNode& node, Sample& s, RecordOptions options = {}) {
  RecordReader reader(node, "Sample", options);
  reader.required("name", s.name)
      .required("port", s.port)
      .optional("enabled", s.enabled)
      .required("ids", s.ids);
  return reader.finish();
}

std::string sample_error(std::string_view json, RecordOptions options = {}) {
  // A fresh Sample for each call, so nothing left from an earlier input can hide a field that was
  // not written. The parsed node is a temporary that lives until the end of the full statement,
  // long enough for read_sample().
  Sample s;
  const auto r = read_sample(parse(json), s, options);
  return r ? std::string("ok") : r.error().text();
}

TEST(RecordReader, DecodesTheObjectForm) {
  Sample s;
  // Set beforehand to show that a missing optional field is cleared rather than left at its old
  // value.
  s.enabled = false;
  // Members may come in any order, and without deny_unknown_fields the extra "other" is skipped.
  ASSERT_TRUE(read_sample(parse(R"({"ids":[1,-2],"port":80,"name":"n","other":{}})"), s));
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.port, 80);
  EXPECT_FALSE(s.enabled.has_value());
  EXPECT_EQ(s.ids, (std::vector<std::int32_t>{1, -2}));

  ASSERT_TRUE(read_sample(parse(R"({"name":"n","port":1,"enabled":true,"ids":[]})"), s));
  EXPECT_EQ(s.enabled, true);
  // An explicit null counts as no value; the previous read left true in this same struct, so the
  // reset is visible.
  ASSERT_TRUE(read_sample(parse(R"({"name":"n","port":1,"enabled":null,"ids":[]})"), s));
  EXPECT_FALSE(s.enabled.has_value());
}

// In the array form values are matched by position, and the form has to be enabled by option. An
// optional field still has its slot, filled with null when there is no value. Both a short and a
// long array are refused, with different wording.
TEST(RecordReader, DecodesTheArrayFormWhereAccepted) {
  const RecordOptions arrays{.accept_array = true};
  Sample s;
  ASSERT_TRUE(read_sample(parse(R"(["n", 443, true, [7]])"), s, arrays));
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.port, 443);
  EXPECT_EQ(s.enabled, true);
  EXPECT_EQ(s.ids, (std::vector<std::int32_t>{7}));

  EXPECT_EQ(sample_error(R"(["n", 443, null, []])", arrays), "ok");
  EXPECT_EQ(sample_error(R"(["n", 443, null, []])"),
            "invalid type: sequence, expected struct Sample");
  EXPECT_EQ(sample_error(R"(["n", 443])", arrays),
            "invalid length 2, expected struct Sample with 4 elements");
  EXPECT_EQ(sample_error(R"(["n", 443, null, [], 5])", arrays),
            "invalid length 5, expected 4 elements in sequence");
  // This array is too short as well, but its second element is of the wrong type and is reached
  // first, so the type error is the one reported.
  EXPECT_EQ(sample_error(R"(["n", "443"])", arrays), R"(invalid type: string "443", expected u16)");
}

TEST(RecordReader, CountsArrayElementsInTheSingular) {
  const RecordOptions arrays{.accept_array = true};
  const auto read_one = [&](std::string_view json) {
    std::int32_t x = 0;
    // The node is kept in a variable because the reader is used in later statements; a temporary
    // passed to its constructor would be gone by then.
    const JsonNode node = parse(json);
    RecordReader reader(node, "One", arrays);
    const auto r = reader.required("x", x).finish();
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(read_one("[1]"), "ok");
  EXPECT_EQ(read_one("[]"), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(read_one("[1, 2]"), "invalid length 2, expected 1 element in sequence");
}

// When several things are wrong, one is reported. Faults in members come first, in the order they
// stand in the document: with "port":"80" before "name":5 the port is named, although name is
// declared first. Missing fields come after that, in order of declaration, so {"ids":[]} names
// name and not port. A repeated name counts as a duplicate even when its first value was null,
// while repeated unknown members are ignored.
TEST(RecordReader, ReportsTheFirstFaultInDocumentOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"port":80,"ids":[]})", "missing field `name`"},
      {R"({"ids":[]})", "missing field `name`"},
      {R"({"name":"n","ids":[]})", "missing field `port`"},
      {R"({"name":"n","name":"m","port":1,"ids":[]})", "duplicate field `name`"},
      {R"({"name":"n","name":"m"})", "duplicate field `name`"},
      {R"({"name":"n","port":1,"ids":[],"enabled":null,"enabled":true})",
       "duplicate field `enabled`"},
      {R"({"x":1,"x":2,"name":"n","port":1,"ids":[]})", "ok"},
      {R"({"port":"80","name":5})", R"(invalid type: string "80", expected u16)"},
      {R"({"name":5,"port":"80"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","port":70000,"ids":[]})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"n","port":-1,"ids":[]})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","port":80.0,"ids":[]})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"name":"n","port":8e1,"ids":[]})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"name":"n","port":1,"ids":[1,"2"]})", R"(invalid type: string "2", expected i32)"},
      {R"({"name":"n","port":1,"ids":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"n","port":1,"enabled":"yes","ids":[]})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"name":null,"port":1,"ids":[]})", "invalid type: null, expected a string"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {"null", "invalid type: null, expected struct Sample"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Sample"},
  };
  for (const auto& [json, error] : cases) {
    EXPECT_EQ(sample_error(json), error) << "json: " << json;
  }
}

TEST(RecordReader, RefusesUnknownFieldsWhenAsked) {
  const RecordOptions deny{.deny_unknown_fields = true};
  EXPECT_EQ(sample_error(R"({"name":"n","port":1,"ids":[],"extra":1})"), "ok");
  // port and ids are missing too, but the unknown member is met in the document and wins over
  // them.
  EXPECT_EQ(sample_error(R"({"name":"n","extra":1})", deny),
            "unknown field `extra`, expected one of `name`, `port`, `enabled`, `ids`");

  // Declares zero, one or two fields against the same document, to reach each wording. Every run
  // meets the unknown "z", so finish() fails each time and error() can be read directly.
  const auto unknown_with = [&](std::size_t fields) {
    std::int32_t a = 0;
    std::int32_t b = 0;
    const JsonNode node = parse(R"({"z":1})");
    RecordReader reader(node, "R", deny);
    if (fields >= 1) reader.required("a", a);
    if (fields >= 2) reader.required("b", b);
    return reader.finish().error().text();
  };
  EXPECT_EQ(unknown_with(0), "unknown field `z`, there are no fields");
  EXPECT_EQ(unknown_with(1), "unknown field `z`, expected `a`");
  EXPECT_EQ(unknown_with(2), "unknown field `z`, expected `a` or `b`");
}

TEST(RecordReader, AppendsPositionsWhenAsked) {
  const RecordOptions positioned{.deny_unknown_fields = true, .position = JsonErrorPosition::Append};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"name\":\"n\",\n \"port\":\"80\"}", R"(invalid type: string "80", expected u16 at line 2 column 12)"},
      {"{\"name\":\"n\",\"port\":1}", "missing field `ids` at line 1 column 21"},
      {"{\"name\":\"n\",\"name\":1}", "duplicate field `name` at line 1 column 18"},
      {"{\n\"extra\":1}", "unknown field `extra`, expected one of `name`, `port`, `enabled`, `ids` "
                          "at line 2 column 7"},
      {"{\"name\":\"n\",\"port\":1,\"ids\": {}}", "invalid type: map, expected a sequence at line 1 column 28"},
      {"{\"name\":\"n\",\"port\":1,\"ids\":[1, 2.5]}", "invalid type: floating point `2.5`, expected i32 "
                                                   "at line 1 column 34"},
      {"  [1]", "invalid type: sequence, expected struct Sample at line 1 column 2"},
  };
  for (const auto& [json, error] : cases) {
    EXPECT_EQ(sample_error(json, positioned), error) << "json: " << json;
  }
}

TEST(RecordReader, DecodesNestedRecordsInDocumentOrder) {
  struct Inner {
    std::int32_t x = 0;
  };
  const auto read = [](std::string_view json, std::optional<Inner>& inner, std::string& tag) {
    const JsonNode node = parse(json);
    RecordReader reader(node, "Outer");
    reader
        .optional_with("inner",
                       [&](const JsonNode& node) -> Result<void> {
                         // Filled in a local first and copied out after the nested finish()
                         // succeeds, so a failed inner record leaves the caller's value as it was.
                         Inner value;
                         RecordReader nested(node, "Inner");
                         // The nested error is passed on unchanged, so the outer reader reports
                         // the inner fault in its own words.
                         if (auto r = nested.required("x", value.x).finish(); !r) return r;
                         inner = value;
                         return ok();
                       })
        .required_with("tag", [&](const JsonNode& node) -> Result<void> {
          constexpr std::array<std::string_view, 2> kTags = {"on", "off"};
          // The string is decoded before it is checked against the list, so tag holds the text
          // even when the variant is unknown.
          const auto r = decode_json(node, tag);
          if (!r) return r;
          if (auto index = json_variant_index(tag, kTags); !index) return index.error();
          return ok();
        });
    const auto r = reader.finish();
    return r ? std::string("ok") : r.error().text();
  };
  std::optional<Inner> inner;
  std::string tag;
  EXPECT_EQ(read(R"({"inner":{"x":3},"tag":"on"})", inner, tag), "ok");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->x, 3);
  // Needed before the null case: null does not run the callback, which is the one place that sets
  // inner, so the old value would remain.
  inner.reset();
  EXPECT_EQ(read(R"({"inner":null,"tag":"off"})", inner, tag), "ok");
  EXPECT_FALSE(inner.has_value());
  EXPECT_EQ(read(R"({"inner":5,"tag":"on"})", inner, tag),
            "invalid type: integer `5`, expected struct Inner");
  // The fault inside inner is met before the missing tag is noticed. In the next case the members
  // are swapped, and the bad tag is reported instead of the missing x.
  EXPECT_EQ(read(R"({"inner":{"x":"1"}})", inner, tag), R"(invalid type: string "1", expected i32)");
  EXPECT_EQ(read(R"({"tag":"up","inner":{}})", inner, tag),
            "unknown variant `up`, expected `on` or `off`");
  EXPECT_EQ(read(R"({"inner":{}})", inner, tag), "missing field `x`");
  EXPECT_EQ(read(R"({})", inner, tag), "missing field `tag`");
}

TEST(RecordReader, PointsAtNodesOfTheDocument) {
  const JsonNode doc = parse(R"({"payload":{"k":[1,2]},"n":1})");
  // With a pointer as target the reader hands out the address of the node inside doc instead of
  // copying it, so doc must outlive payload.
  const JsonNode* payload = nullptr;
  JsonNode copy;
  RecordReader reader(doc, "Envelope");
  const auto r = reader.required("payload", payload).required("payload2", copy).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `payload2`");
  // The record as a whole failed on payload2, yet payload has been set: fields decoded before a
  // fault keep their values.
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload, doc.find("payload"));
  EXPECT_EQ(to_json(*payload), Json::parse(R"({"k":[1,2]})"));
}

}  // namespace
}  // namespace pexolan
