/*
 * Reads JSON text into a tree of JsonNode values with their positions, and decodes such trees into
 * C++ values and records, wording errors as serde_json does. parse_json_document lets nlohmann's
 * SAX parser drive TreeBuilder, which follows the text by itself; when the parse fails, Diagnoser
 * reads on from the builder's cursor and state to word the error. The tree then goes to the
 * decode_json overloads, directly or through RecordReader, whose fields must be added before
 * finish() walks the node. Trees can also be made from Json and OrderedJson values, and to_json
 * turns a tree into Json.
 */
#include "common/ascii.h"
#include "common/json_record.h"

#include "common/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace pexolan {
namespace {

// ---- Positions and syntax errors ----------------------------------------------------

// serde_json's position of the boundary before text[index]: lines before it,
// and the bytes of its line before it.
JsonPosition position_at(std::string_view text, std::size_t index) {
  // An index past the end counts as the end, so the scan stays inside the text.
  index = std::min(index, text.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<std::uint32_t>(index - line_start)};
}

Error syntax_error(std::string_view reason, JsonPosition position) {
  return fail(fmt::format("{} at line {} column {}", reason, position.line, position.column));
}

// JSON's four white-space characters. std::isspace would also take form feed and vertical tab, and
// it depends on the C locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a well-formed float literal is beyond the double range (values too small
// merely round to zero). from_chars reads the literal whatever the C locale is.
bool float_overflows(std::string_view literal) {
  double value = 0;
  const char* end = literal.data() + literal.size();
  if (std::from_chars(literal.data(), end, value).ec != std::errc::result_out_of_range) {
    return false;
  }
  // Out of range one way or the other: the literal's decimal magnitude tells which.
  long magnitude = 0;
  // The magnitude is the power of ten that puts the decimal point just before the first nonzero
  // digit: "123.4" gives 3, "0.001" gives -2. Adding the exponent tells huge from tiny: "1e400"
  // gives 1 + 400 = 401 and overflows, "0.001e-400" gives -2 - 400 = -402 and does not.
  bool nonzero = false;
  bool fraction = false;
  std::size_t i = literal.front() == '-' ? 1 : 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      fraction = true;
    } else if (!nonzero && literal[i] == '0') {
      if (fraction) --magnitude;
    } else {
      nonzero = true;
      if (!fraction) ++magnitude;
    }
  }
  long exponent = 0;
  bool negative = false;
  if (i < literal.size()) {
    ++i;
    if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
    // The exponent is held at 1,000,000 while its digits are read, so that a very long one cannot
    // overflow the long. Its exact size does not matter there, as the sign of the sum decides.
    for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 1'000'000L);
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// What the parser expects next, as far as the document was read without error.
enum class ParseState {
  Start,             // the document's value
  ArrayFirst,        // after "["
  ArrayAfterValue,   // after an element
  ObjectFirst,       // after "{"
  ObjectAfterKey,    // after a member name
  ObjectAfterValue,  // after a member value
  End,               // after the document's value
};

// Finds the first syntax error after `cursor`, the end of the last token the parser
// accepted, and words it as serde_json does. nlohmann's own error reports
// give a position and a token but not enough to tell these cases apart.
class Diagnoser {
 public:
  explicit Diagnoser(std::string_view text) : t_(text) {}

  // Checks one step of the grammar from `state`, up to the end of the next token. Nothing is
  // returned when that step has no fault, so the caller needs an answer of its own for that case.
  std::optional<Error> after(ParseState state, std::size_t cursor) const {
    std::size_t p = skip_space(cursor);
    const bool eof = p >= t_.size();
    switch (state) {
      case ParseState::Start:
        return value(cursor);
      case ParseState::End:
        if (!eof) return at_byte("trailing characters", p);
        return std::nullopt;
      case ParseState::ArrayFirst:
        if (eof) return at_end("EOF while parsing a list");
        return value(p);
      case ParseState::ArrayAfterValue:
        if (eof) return at_end("EOF while parsing a list");
        if (t_[p] != ',') return at_byte("expected `,` or `]`", p);
        p = skip_space(p + 1);
        // Once the comma is read a value is due, so the wording changes: "[1" ends with "EOF while
        // parsing a list", "[1," with "EOF while parsing a value".
        if (p >= t_.size()) return at_end("EOF while parsing a value");
        if (t_[p] == ']') return at_byte("trailing comma", p);
        return value(p);
      case ParseState::ObjectFirst:
        if (eof) return at_end("EOF while parsing an object");
        return key(p);
      case ParseState::ObjectAfterKey:
        if (eof) return at_end("EOF while parsing an object");
        if (t_[p] != ':') return at_byte("expected `:`", p);
        return value(p + 1);
      case ParseState::ObjectAfterValue:
        if (eof) return at_end("EOF while parsing an object");
        if (t_[p] != ',') return at_byte("expected `,` or `}`", p);
        p = skip_space(p + 1);
        // Worded as in a list, although a member name is what would come next.
        if (p >= t_.size()) return at_end("EOF while parsing a value");
        if (t_[p] == '}') return at_byte("trailing comma", p);
        return key(p);
    }
    return std::nullopt;
  }

 private:
  std::size_t skip_space(std::size_t p) const {
    while (p < t_.size() && is_space(t_[p])) ++p;
    return p;
  }
  // The offending byte at p is reported at its own column; running out of text at the
  // column of the last byte.
  Error at_byte(std::string_view reason, std::size_t p) const {
    // The boundary after the byte makes its column count from 1. For a newline byte it is column 0
    // of the following line.
    return syntax_error(reason, position_at(t_, p + 1));
  }
  Error at_end(std::string_view reason) const {
    return syntax_error(reason, position_at(t_, t_.size()));
  }
  Error before(std::string_view reason, std::size_t index) const {
    // Takes the boundary as it is. It serves errors that are known once a whole escape or number
    // has been read, with `index` just past it.
    return syntax_error(reason, position_at(t_, index));
  }

  std::optional<Error> key(std::size_t p) const {
    // p must lie inside the text; after() rules out the end before each call.
    if (t_[p] != '"') return at_byte("key must be a string", p);
    return string(p);
  }

  std::optional<Error> value(std::size_t p) const {
    p = skip_space(p);
    if (p >= t_.size()) return at_end("EOF while parsing a value");
    const char c = t_[p];
    if (c == '"') return string(p);
    if (c == '-' || is_ascii_digit(c)) return number(p);
    if (c == 't') return ident(p, "true");
    if (c == 'f') return ident(p, "false");
    if (c == 'n') return ident(p, "null");
    // An opening bracket is no fault in itself: the parser accepts it and reports it as an event,
    // and what comes after it belongs to the next state.
    if (c == '[' || c == '{') return std::nullopt;
    return at_byte("expected value", p);
  }

  std::optional<Error> ident(std::size_t p, std::string_view word) const {
    // value() has matched the first letter, so the comparison starts at 1. "nul" runs out of text,
    // while "nulx" is reported at its fourth byte.
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p + i >= t_.size()) return at_end("EOF while parsing a value");
      if (t_[p + i] != word[i]) return at_byte("expected ident", p + i);
    }
    return std::nullopt;
  }

  // Reads four hex digits at i into `code`; an error when they are missing or bad.
  std::optional<Error> hex4(std::size_t i, unsigned& code) const {
    // The subtraction cannot wrap, because callers pass the index just past a "u" found in the
    // text, which is at most the text's size. With fewer than four bytes left the error is the end
    // of the text, even if one of them is no hex digit.
    if (t_.size() - i < 4) return at_end("EOF while parsing a string");
    code = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = ascii_hex_value(t_[i + k]);
      // The position is after all four digits, whichever of them is bad.
      if (d < 0) return before("invalid escape", i + 4);
      code = code * 16 + static_cast<unsigned>(d);
    }
    return std::nullopt;
  }

  std::optional<Error> string(std::size_t p) const {
    // Bad UTF-8 is only remembered here and reported at the closing quote, so another kind of
    // error further on in the same string is reported in its place.
    bool bad_utf8 = false;
    std::size_t i = p + 1;
    while (true) {
      if (i >= t_.size()) return at_end("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"') {
        if (bad_utf8) return at_byte("invalid unicode code point", i);
        return std::nullopt;
      }
      if (c < 0x20) {
        return at_byte("control character (\\u0000-\\u001F) found while parsing a string", i);
      }
      if (c >= 0x80) {
        const Utf8Sequence seq = decode_utf8_sequence(t_, i);
        bad_utf8 = bad_utf8 || !seq.valid;
        // An invalid sequence is passed one byte at a time, so a quote or backslash right after a
        // broken lead byte is still seen.
        i += seq.valid ? seq.length : 1;
        continue;
      }
      if (c != '\\') {
        ++i;
        continue;
      }
      if (++i >= t_.size()) return at_end("EOF while parsing a string");
      const char e = t_[i];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return at_byte("invalid escape", i);
        }
        ++i;
        continue;
      }
      unsigned code = 0;
      if (auto err = hex4(i + 1, code)) return err;
      // i stands on the "u"; 5 passes it and its four digits.
      i += 5;
      // A trailing surrogate that comes first gets the same text as a leading one without its
      // partner.
      if (code >= 0xDC00 && code <= 0xDFFF) return before("lone leading surrogate in hex escape", i);
      // A code outside the surrogate range is complete by itself, so scanning goes on after it.
      if (code < 0xD800 || code > 0xDBFF) continue;
      // A leading surrogate must be followed by the escape of a trailing one.
      for (char expected : {'\\', 'u'}) {
        if (i >= t_.size()) return at_end("EOF while parsing a string");
        if (t_[i] != expected) return at_byte("unexpected end of hex escape", i);
        ++i;
      }
      if (auto err = hex4(i, code)) return err;
      i += 4;
      if (code < 0xDC00 || code > 0xDFFF) return before("lone leading surrogate in hex escape", i);
    }
  }

  // Follows JSON's number grammar byte by byte and checks the range last. What comes after the
  // number is not looked at, so a sound number yields no error even when the next byte is wrong.
  std::optional<Error> number(std::size_t p) const {
    std::size_t i = p;
    const bool negative = t_[i] == '-';
    if (negative) ++i;
    if (i >= t_.size()) return at_end("EOF while parsing a value");
    if (t_[i] == '0') {
      ++i;
      // No digit may follow a leading 0: "01" fails at its second byte, while "0", "0.5" and "0e1"
      // go on.
      if (i < t_.size() && is_ascii_digit(t_[i])) return at_byte("invalid number", i);
    } else if (is_ascii_digit(t_[i])) {
      while (i < t_.size() && is_ascii_digit(t_[i])) ++i;
    } else {
      return at_byte("invalid number", i);
    }
    const std::size_t integer_end = i;
    bool is_float = false;
    if (i < t_.size() && t_[i] == '.') {
      is_float = true;
      if (++i >= t_.size()) return at_end("EOF while parsing a value");
      if (!is_ascii_digit(t_[i])) return at_byte("invalid number", i);
      while (i < t_.size() && is_ascii_digit(t_[i])) ++i;
    }
    if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (i >= t_.size()) return at_end("EOF while parsing a value");
      if (!is_ascii_digit(t_[i])) return at_byte("invalid number", i);
      while (i < t_.size() && is_ascii_digit(t_[i])) ++i;
    }
    if (is_float) {
      // The range is judged on the whole literal, sign and exponent included, and the error stands
      // at its last character.
      if (float_overflows(t_.substr(p, i - p))) return before("number out of range", i);
      return std::nullopt;
    }
    const char* first = t_.data() + p;
    const char* last = t_.data() + integer_end;
    std::errc ec{};
    // A negative integer has to fit int64 and any other uint64, the two integer kinds of JsonNode.
    // 18446744073709551615 passes; 18446744073709551616 and -9223372036854775809 are out of range.
    if (negative) {
      std::int64_t v = 0;
      ec = std::from_chars(first, last, v).ec;
    } else {
      std::uint64_t v = 0;
      ec = std::from_chars(first, last, v).ec;
    }
    if (ec != std::errc{}) return before("number out of range", i);
    return std::nullopt;
  }

  std::string_view t_;
};

// ---- Building the tree from nlohmann's SAX events -----------------------------------

std::size_t decimal_digits(std::uint64_t v) {
  // The count starts at 1 so that 0 has one digit. It equals the token's length in the text
  // because JSON allows neither leading zeros nor a plus sign.
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Builds the JsonNode tree from the parser's events. Events carry no positions, so the
// builder follows the text itself: between two events there is only white space, ","
// and ":", and each token's length is known from its kind and value.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TreeBuilder(std::string_view text) : t_(text) {}

  // leaf() needs the length of the token as written, which the event does not give: 4 bytes for
  // "null" and "true", 5 for "false".
  bool null() { return leaf(JsonNode(), 4); }
  bool boolean(bool value) { return leaf(JsonNode::boolean(value), value ? 4 : 5); }
  bool number_integer(number_integer_t value) {
    // Parsed signed integers are negative literals; "-0" is the float -0.0.
    if (value == 0) return leaf(JsonNode::floating(-0.0, false), 2, true);
    // Negating the smallest int64 directly would overflow, so one is added before the negation and
    // added back as unsigned. -9223372036854775808 becomes 9223372036854775807 + 1, which has 19
    // digits, so the token is 20 bytes long with its sign.
    const auto magnitude = static_cast<std::uint64_t>(-(value + 1)) + 1;
    return leaf(JsonNode::signed_integer(value), 1 + decimal_digits(magnitude), true);
  }
  bool number_unsigned(number_unsigned_t value) {
    return leaf(JsonNode::unsigned_integer(value), decimal_digits(value), true);
  }
  bool number_float(number_float_t value, const string_t& literal) {
    // nlohmann turns integer literals beyond 64 bits into floats; they are refused.
    // (The literal's decimal point may be stored in the locale's form, so look for
    // anything but sign and digits.)
    if (literal.find_first_not_of("-0123456789") == std::string::npos) {
      // Setting error_ and returning false ends the parse. 18446744073709551616 comes here; 1.8e19
      // does not, as its point and "e" mark it as a float.
      const std::size_t start = begin_token();
      error_ = syntax_error("number out of range", here(start + literal.size()));
      return false;
    }
    return leaf(JsonNode::floating(value, true), literal.size(), true);
  }
  bool string(string_t& value) {
    const std::size_t start = begin_token();
    return place(JsonNode::string(std::move(value)), start, string_end(start), false);
  }
  bool binary(binary_t&) { return false; }  // not produced by the JSON format
  bool key(string_t& name) {
    const std::size_t start = begin_token();
    const std::size_t end = string_end(start);
    // The name waits here until its value arrives, when attach() moves both into the object. Its
    // position is just past the closing quote, and RecordReader uses it for unknown and duplicate
    // fields.
    pending_key_ = std::move(name);
    pending_key_position_ = here(end);
    cursor_ = end;
    state_ = ParseState::ObjectAfterKey;
    last_was_number_ = false;
    return true;
  }
  bool start_object(std::size_t) { return open(JsonNode::object({}), ParseState::ObjectFirst); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::array({}), ParseState::ArrayFirst); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& e) {
    // Kept apart from error_ because it is the last resort: parse_json_document uses it when
    // Diagnoser finds no fault.
    parser_error_ = syntax_error(e.what(), position_at(t_, position));
    return false;
  }

  ParseState state() const { return state_; }
  std::size_t cursor() const { return cursor_; }
  bool last_was_number() const { return last_was_number_; }
  const std::optional<Error>& error() const { return error_; }
  const std::optional<Error>& parser_error() const { return parser_error_; }
  // Moves the tree out, so it is meant to be called once, after a parse that succeeded.
  JsonNode take_root() { return std::move(root_); }

 private:
  // Skips to the next token, counting lines on the way.
  std::size_t begin_token() {
    // Must run once per token, before cursor_ moves on: a second call from the same cursor would
    // count the same newlines again. Counting here is enough, since a JSON string cannot hold a
    // raw newline and no other token contains one.
    std::size_t p = cursor_;
    while (p < t_.size() && (is_space(t_[p]) || t_[p] == ',' || t_[p] == ':')) {
      if (t_[p] == '\n') {
        ++line_;
        line_start_ = p + 1;
      }
      ++p;
    }
    return p;
  }
  // Position of the boundary before `index`, on the current line.
  JsonPosition here(std::size_t index) const {
    return {line_, static_cast<std::uint32_t>(index - line_start_)};
  }
  std::size_t string_end(std::size_t start) const {
    // Starts after the opening quote and steps over two bytes at a backslash, so an escaped quote
    // is not taken for the end.
    std::size_t i = start + 1;
    while (i < t_.size() && t_[i] != '"') i += t_[i] == '\\' ? 2 : 1;
    return std::min(i + 1, t_.size());
  }

  bool leaf(JsonNode node, std::size_t length, bool number = false) {
    const std::size_t start = begin_token();
    return place(std::move(node), start, start + length, number);
  }

  bool place(JsonNode node, std::size_t start, std::size_t end, bool number) {
    // The positions are set while the node is still at hand, since attach() moves it away.
    node.set_positions(here(start), here(end));
    attach(std::move(node));
    cursor_ = end;
    last_was_number_ = number;
    return true;
  }

  // Puts the node where it belongs: the root when no container is open, else the innermost open
  // array, or the innermost open object under the pending name. It leaves the state that follows a
  // finished value, which open() then replaces for a container. The reference returned holds until
  // the next sibling is added, as the list may then move its elements.
  JsonNode& attach(JsonNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      state_ = ParseState::End;
      return root_;
    }
    JsonNode& parent = *stack_.back();
    if (auto* items = parent.if_array()) {
      items->push_back(std::move(node));
      state_ = ParseState::ArrayAfterValue;
      return items->back();
    }
    auto& members = *parent.if_object();
    members.push_back(JsonMember{std::move(pending_key_), std::move(node), pending_key_position_});
    state_ = ParseState::ObjectAfterValue;
    return members.back().value;
  }

  bool open(JsonNode container, ParseState state) {
    const std::size_t start = begin_token();
    // stack_ holds the containers already open, so kJsonMaxDepth levels are accepted and the next
    // opening bracket is refused at its own column. This also bounds the recursion of to_json over
    // parsed trees.
    if (stack_.size() >= kJsonMaxDepth) {
      error_ = syntax_error("recursion limit exceeded", here(start + 1));
      return false;
    }
    // The end position is provisional, just after the opening bracket; close() replaces it.
    container.set_positions(here(start), here(start + 1));
    // The parent does not grow while this container is open, so the pointer holds.
    stack_.push_back(&attach(std::move(container)));
    // Has to come after attach(), which sets the state for a finished value.
    state_ = state;
    cursor_ = start + 1;
    last_was_number_ = false;
    return true;
  }

  bool close() {
    const std::size_t start = begin_token();
    // The parser sends an end event only for a container it has started, so the stack is not empty
    // here.
    JsonNode& node = *stack_.back();
    node.set_positions(node.start_position(), here(start + 1));
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = ParseState::End;
    } else {
      // The closed container was itself a value of its parent, so the parent goes on as after any
      // other value.
      state_ = stack_.back()->if_array() ? ParseState::ArrayAfterValue : ParseState::ObjectAfterValue;
    }
    cursor_ = start + 1;
    last_was_number_ = false;
    return true;
  }

  std::string_view t_;
  std::size_t cursor_ = 0;
  std::uint32_t line_ = 1;
  // Index of the current line's first byte. here() subtracts it, so it has to change together with
  // line_.
  std::size_t line_start_ = 0;
  ParseState state_ = ParseState::Start;
  // True when the last token was a number; parse_json_document needs it to recognise a leading
  // zero as in "01".
  bool last_was_number_ = false;
  JsonNode root_;
  // The open containers, outermost first, as pointers into the tree under root_.
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  JsonPosition pending_key_position_;
  std::optional<Error> error_;
  std::optional<Error> parser_error_;
};

// ---- Error texts --------------------------------------------------------------------

// Shortest round-trip digits, laid out as serde_json prints floats: plain
// notation with ".0" for whole values up to 16 digits, exponent form beyond.
std::string float_text(double value) {
  // The parser refuses floats out of range, but a node made from a Json value can still hold NaN
  // or an infinity.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // for example "1.5e+03" for 1500. The fixed shape of the scientific form lets the code below cut
  // it into digits and exponent.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = sci.substr(e + 1);
  const bool negative_exp = exp_text.front() == '-';
  // to_chars writes a sign before the exponent in every case, and from_chars does not accept a
  // plus, so the sign is taken off first.
  exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative_exp) exponent = -exponent;

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // |value| = digits * 10^k
  // 1500 has the digits "15", kk 4 and k 2, so two zeros and ".0" follow: "1500.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls between the digits: 12.5 has the digits "125" and kk 2, which gives "12" and
    // "5".
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.0012 has the digits "12" and kk -2, so two zeros stand after "0.". The smallest values
    // written this way have kk -4, such as 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e16 has kk 17 and prints as "1e16"; 1.5e-7 has kk -6 and prints as "1.5e-7". A single digit
    // gets no point.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += std::string_view(digits).substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // Where char is signed, bytes from 0x80 up are negative and would pass a plain comparison
        // with 0x20; the cast keeps them out of this branch.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
  // An empty list would give a bare "one of ", so callers handle that case before they call.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Shared by the integer overloads of decode_json; `name` is the type's name in the error text.
// Floats are refused even when whole, so 1.0 is an invalid type for an integer. `out` is written
// only on success.
template <class Int>
Result<void> decode_integer(const JsonNode& node, Int& out, std::string_view name,
                            JsonErrorPosition where) {
  const auto convert = [&](auto value) -> Result<void> {
    // std::in_range compares correctly across signedness, where a plain comparison could convert
    // -1 to a huge unsigned value. 300 for a std::uint8_t gives "invalid value: integer `300`,
    // expected u8".
    if (!std::in_range<Int>(value)) {
      return json_error(fmt::format("invalid value: integer `{}`, expected {}", value, name),
                        node.position(), where);
    }
    out = static_cast<Int>(value);
    return ok();
  };
  if (const auto* u = node.if_unsigned()) return convert(*u);
  if (const auto* s = node.if_signed()) return convert(*s);
  return json_invalid_type(node, name, where);
}

}  // namespace

// ---- JsonNode -----------------------------------------------------------------------

JsonNode JsonNode::boolean(bool value) {
  // The factories set the value and leave the positions as a new node has them; TreeBuilder fills
  // those in afterwards.
  JsonNode node;
  node.value_ = value;
  return node;
}

JsonNode JsonNode::unsigned_integer(std::uint64_t value) {
  JsonNode node;
  node.value_ = value;
  return node;
}

JsonNode JsonNode::signed_integer(std::int64_t value) {
  JsonNode node;
  node.value_ = value;
  return node;
}

JsonNode JsonNode::floating(double value, bool written_as_float) {
  JsonNode node;
  node.value_ = value;
  // TreeBuilder passes false for "-0", which is stored as a float although it is written without a
  // point or an exponent.
  node.written_as_float_ = written_as_float;
  return node;
}

JsonNode JsonNode::string(std::string value) {
  JsonNode node;
  node.value_ = std::move(value);
  return node;
}

JsonNode JsonNode::array(Array items) {
  JsonNode node;
  node.value_ = std::move(items);
  return node;
}

JsonNode JsonNode::object(Object members) {
  JsonNode node;
  node.value_ = std::move(members);
  return node;
}

// Null when the node is no object or has no such member. The pointer leads into this node's own
// members, so it lasts no longer than they do.
const JsonNode* JsonNode::find(std::string_view name) const {
  const Object* members = if_object();
  if (members == nullptr) return nullptr;
  // Searching from the back makes the last of several equal names win: {"a":1,"a":2} yields 2.
  // to_json agrees with this, while RecordReader refuses such an object.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

// ---- Parsing ------------------------------------------------------------------------

Result<JsonNode> parse_json_document(std::string_view text) {
  const Diagnoser diagnoser(text);
  // nlohmann skips a byte-order mark; here it is an unexpected byte like any other.
  if (text.starts_with("\xEF\xBB\xBF")) return *diagnoser.after(ParseState::Start, 0);

  TreeBuilder builder(text);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // For exceptions out of the parse itself, such as a failed allocation; no position is known
    // for them. Syntax errors come through parse_error() instead.
    return fail(fmt::format("JSON document not read: {}", e.what()));
  }
  // nlohmann stops at a NUL byte as if the text ended there; anything after the value
  // is refused here.
  if (parsed) {
    // For "1", a NUL byte and "x" the parser reports success. A NUL is not white space, so it is
    // refused here as trailing characters at column 2.
    if (auto trailing = diagnoser.after(ParseState::End, builder.cursor())) return *trailing;
    return builder.take_root();
  }
  // The builder's own refusals, integer range and depth, come first: it knows their exact
  // position, and Diagnoser does not check the depth at all.
  if (builder.error()) return *builder.error();
  // A number token ends before a digit only after a leading zero, as in "01".
  const std::size_t cursor = builder.cursor();
  if (builder.last_was_number() && cursor < text.size() && is_ascii_digit(text[cursor])) {
    return syntax_error("invalid number", position_at(text, cursor + 1));
  }
  if (auto error = diagnoser.after(builder.state(), cursor)) return *error;
  // Not expected: nlohmann refused something the diagnosis found no fault in.
  if (builder.parser_error()) return *builder.parser_error();
  return syntax_error("expected value", position_at(text, cursor));
}

Json to_json(const JsonNode& node) {
  switch (node.kind()) {
    case JsonNode::Kind::Null:
      return nullptr;
    case JsonNode::Kind::Bool:
      return *node.if_bool();
    case JsonNode::Kind::Unsigned:
      return *node.if_unsigned();
    case JsonNode::Kind::Signed:
      return *node.if_signed();
    case JsonNode::Kind::Float:
      return *node.if_float();
    case JsonNode::Kind::String:
      return *node.if_string();
    case JsonNode::Kind::Array: {
      Json out = Json::array();
      for (const JsonNode& item : *node.if_array()) out.push_back(to_json(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      Json out = Json::object();
      // Assigning by name lets a later duplicate replace the earlier one. Json sorts its keys, so
      // the order of the members in the text is lost here.
      for (const JsonMember& member : *node.if_object()) out[member.name] = to_json(member.value);
      return out;
    }
  }
  return nullptr;
}

// ---- Decoding values ----------------------------------------------------------------

std::string json_unexpected(const JsonNode& node) {
  switch (node.kind()) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return *node.if_bool() ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::Unsigned:
      return fmt::format("integer `{}`", *node.if_unsigned());
    case JsonNode::Kind::Signed:
      return fmt::format("integer `{}`", *node.if_signed());
    case JsonNode::Kind::Float:
      // float_text keeps the ".0" of whole values, so 1.0 reads as "floating point `1.0`" and
      // cannot be mistaken for the integer 1.
      return fmt::format("floating point `{}`", float_text(*node.if_float()));
    case JsonNode::Kind::String:
      return "string " + json_quoted(*node.if_string());
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "null";
}

std::string json_position_suffix(JsonPosition position) {
  return fmt::format(" at line {} column {}", position.line, position.column);
}

Error json_error(std::string text, JsonPosition position, JsonErrorPosition where) {
  // For any other value of `where` the position is dropped and the text stays as it was given.
  if (where == JsonErrorPosition::Append) text += json_position_suffix(position);
  return fail(std::move(text));
}

Error json_invalid_type(const JsonNode& found, std::string_view expected, JsonErrorPosition where) {
  // A container is reported where it begins, not where its closing bracket stands. In {"a": [1]} a
  // list found in place of a string is reported at column 6, the boundary before its "[".
  const bool container = found.if_array() != nullptr || found.if_object() != nullptr;
  return json_error(fmt::format("invalid type: {}, expected {}", json_unexpected(found), expected),
                    container ? found.start_position() : found.position(), where);
}

Result<std::size_t> json_variant_index(std::string_view tag,
                                       std::span<const std::string_view> variants) {
  // Names are compared exactly, case included, and the result is the index in the caller's own
  // list, from 0. The error for an unknown tag carries no position.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == tag) return i;
  }
  return json_unknown_variant(tag, variants);
}

Error json_unknown_variant(std::string_view tag, std::span<const std::string_view> variants) {
  // The empty list is handled here because one_of() has no wording for it.
  if (variants.empty()) return fail(fmt::format("unknown variant `{}`, there are no variants", tag));
  return fail(fmt::format("unknown variant `{}`, expected {}", tag, one_of(variants)));
}

Result<void> decode_json(const JsonNode& node, bool& out, JsonErrorPosition where) {
  const bool* value = node.if_bool();
  if (value == nullptr) return json_invalid_type(node, "a boolean", where);
  // Written only when the kind matches; after an error the target keeps its old value. The string
  // and number overloads do the same.
  out = *value;
  return ok();
}

Result<void> decode_json(const JsonNode& node, std::string& out, JsonErrorPosition where) {
  const std::string* value = node.if_string();
  if (value == nullptr) return json_invalid_type(node, "a string", where);
  out = *value;
  return ok();
}

Result<void> decode_json(const JsonNode& node, double& out, JsonErrorPosition where) {
  // Integers are accepted for a double, so 5 decodes as 5.0. Beyond 2^53 the conversion may round.
  if (const auto* f = node.if_float()) {
    out = *f;
  } else if (const auto* u = node.if_unsigned()) {
    out = static_cast<double>(*u);
  } else if (const auto* s = node.if_signed()) {
    out = static_cast<double>(*s);
  } else {
    return json_invalid_type(node, "f64", where);
  }
  return ok();
}

Result<void> decode_json(const JsonNode& node, std::int16_t& out, JsonErrorPosition where) {
  return decode_integer(node, out, "i16", where);
}
Result<void> decode_json(const JsonNode& node, std::int32_t& out, JsonErrorPosition where) {
  return decode_integer(node, out, "i32", where);
}
Result<void> decode_json(const JsonNode& node, std::int64_t& out, JsonErrorPosition where) {
  return decode_integer(node, out, "i64", where);
}
Result<void> decode_json(const JsonNode& node, std::uint8_t& out, JsonErrorPosition where) {
  return decode_integer(node, out, "u8", where);
}
Result<void> decode_json(const JsonNode& node, std::uint16_t& out, JsonErrorPosition where) {
  return decode_integer(node, out, "u16", where);
}
Result<void> decode_json(const JsonNode& node, std::uint32_t& out, JsonErrorPosition where) {
  return decode_integer(node, out, "u32", where);
}
Result<void> decode_json(const JsonNode& node, std::uint64_t& out, JsonErrorPosition where) {
  return decode_integer(node, out, "u64", where);
}

Result<void> decode_json(const JsonNode& node, JsonNode& out, JsonErrorPosition) {
  // Copies the node with everything below it, so the result does not depend on the source tree.
  out = node;
  return ok();
}

Result<void> decode_json(const JsonNode& node, const JsonNode*& out, JsonErrorPosition) {
  // Stores the address without a copy, so the tree has to outlive the pointer and stay unchanged
  // meanwhile.
  out = &node;
  return ok();
}

// ---- Decoding records ---------------------------------------------------------------

RecordReader::RecordReader(const JsonNode& node, std::string_view record_name,
                           RecordOptions options)
    : node_(node), record_name_(record_name), options_(options) {}

RecordReader& RecordReader::add(std::string_view name, bool required, Decoder decode,
                                bool skip_null) {
  // The order of these calls matters when the record is read from an array: element i goes to the
  // field added as number i.
  fields_.push_back(Field{name, required, skip_null, false, std::move(decode)});
  return *this;
}

RecordReader& RecordReader::required_with(std::string_view name, Decoder decode) {
  // A null value is passed on to the decoder here, so whether null is accepted is the decoder's
  // decision.
  return add(name, true, std::move(decode));
}

RecordReader& RecordReader::optional_with(std::string_view name, Decoder decode) {
  // The last argument makes an explicit null count like an absent member: the decoder is not
  // called and the target keeps its value.
  return add(name, false, std::move(decode), true);
}

Error RecordReader::error(std::string text, JsonPosition position) const {
  return json_error(std::move(text), position, options_.position);
}

Result<void> RecordReader::decode_field(Field& field, const JsonNode& value) {
  if (field.skip_null && value.is_null()) return ok();
  return field.decode(value);
}

Result<void> RecordReader::finish() {
  // Clearing the marks lets finish() run again on the same reader without reporting every field as
  // a duplicate.
  for (Field& field : fields_) field.seen = false;
  if (const auto* members = node_.if_object()) return finish_object(*members);
  // An array is taken as a record only when the options allow it; otherwise it fails as an invalid
  // type, like any scalar.
  if (const auto* items = node_.if_array(); items != nullptr && options_.accept_array) {
    return finish_array(*items);
  }
  return json_invalid_type(node_, fmt::format("struct {}", record_name_), options_.position);
}

// Decodes in the order of the document and stops at the first error, so targets of earlier members
// may already be written when it fails. Missing fields are looked for after all members, which
// means an unknown, duplicate or badly typed member is reported first.
Result<void> RecordReader::finish_object(const JsonNode::Object& members) {
  for (const JsonMember& member : members) {
    Field* field = nullptr;
    for (Field& candidate : fields_) {
      if (candidate.name == member.name) {
        field = &candidate;
        break;
      }
    }
    if (field == nullptr) {
      // Without deny_unknown_fields an unknown member is skipped, even when its name occurs twice.
      if (!options_.deny_unknown_fields) continue;
      std::vector<std::string_view> names;
      names.reserve(fields_.size());
      for (const Field& f : fields_) names.push_back(f.name);
      const std::string expected =
          names.empty() ? "there are no fields" : "expected " + one_of(names);
      // With the fields id and name, {"id":1,"idx":2} gives "unknown field `idx`, expected `id` or
      // `name`", at column 13 when the position is appended.
      return error(fmt::format("unknown field `{}`, {}", member.name, expected),
                   member.name_position);
    }
    if (field->seen) {
      return error(fmt::format("duplicate field `{}`", field->name), member.name_position);
    }
    // Marked before decoding, so a member holding a skipped null still counts as present, and a
    // second one is a duplicate.
    field->seen = true;
    if (auto r = decode_field(*field, member.value); !r) return r;
  }
  // Of several missing fields the one added first is reported.
  for (const Field& field : fields_) {
    if (field.required && !field.seen) {
      return error(fmt::format("missing field `{}`", field.name), node_.position());
    }
  }
  return ok();
}

// Reads the elements by position, one for each field. Elements are decoded before the length is
// known to be right, so a wrong type in an early element is reported ahead of a wrong length.
Result<void> RecordReader::finish_array(const JsonNode::Array& items) {
  const std::size_t count = fields_.size();
  const char* plural = count == 1 ? "" : "s";
  for (std::size_t i = 0; i < count; ++i) {
    // Optional fields need their element too; null can stand for one without a value. With two
    // fields, [1] decodes its element and then fails with "invalid length 1, expected struct ...
    // with 2 elements".
    if (i >= items.size()) {
      return error(fmt::format("invalid length {}, expected struct {} with {} element{}",
                               items.size(), record_name_, count, plural),
                   node_.position());
    }
    fields_[i].seen = true;
    if (auto r = decode_field(fields_[i], items[i]); !r) return r;
  }
  // Extra elements are refused whatever deny_unknown_fields says, after all fields have been
  // decoded.
  if (items.size() > count) {
    return error(fmt::format("invalid length {}, expected {} element{} in sequence", items.size(),
                             count, plural),
                 node_.position());
  }
  return ok();
}

namespace {

// Json and OrderedJson alike; an object's members keep the value's own order.
template <class J>
JsonNode node_from_value(const J& value) {
  switch (value.type()) {
    case J::value_t::boolean:
      return JsonNode::boolean(value.template get<bool>());
    case J::value_t::number_unsigned:
      return JsonNode::unsigned_integer(value.template get<std::uint64_t>());
    case J::value_t::number_integer: {
      const auto n = value.template get<std::int64_t>();
      // Json may hold a non-negative number as signed. It becomes an unsigned node, as the parser
      // would make it, so a signed node means a negative value in both kinds of tree.
      return n >= 0 ? JsonNode::unsigned_integer(static_cast<std::uint64_t>(n)) : JsonNode::signed_integer(n);
    }
    case J::value_t::number_float:
      return JsonNode::floating(value.template get<double>(), true);
    case J::value_t::string:
      return JsonNode::string(value.template get<std::string>());
    case J::value_t::array: {
      JsonNode::Array items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(node_from_value(item));
      return JsonNode::array(std::move(items));
    }
    case J::value_t::object: {
      JsonNode::Object members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        // There is no source text, so the name's position is left at its default, as are those of
        // the nodes.
        members.push_back(JsonMember{it.key(), node_from_value(it.value()), {}});
      }
      return JsonNode::object(std::move(members));
    }
    default:  // null, discarded, binary
      // Kinds without a counterpart in JsonNode become null instead of an error.
      return JsonNode();
  }
}

}  // namespace

// Json hands over its members in sorted order, OrderedJson in the order they were inserted. For
// such trees JsonErrorPosition::Append adds default positions, which point into no text.
JsonNode json_node_from(const Json& value) { return node_from_value(value); }
JsonNode json_node_from(const OrderedJson& value) { return node_from_value(value); }

}  // namespace pexolan
