// Strict JSON documents and record decoding with serde_json's error texts.
//
// Records that arrive from the web page, from peers and from files are parsed with
// parse_json_document into a JsonNode tree that keeps what a plain Json value loses:
// object members in document order with duplicates kept, and whether a number was an
// integer literal. RecordReader then decodes one object (or, where allowed, array)
// node into typed fields. Error texts are shown to users as they are, so they follow
// serde_json and serde's derived decoders word for word.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pexolan {

// A place in a document as serde_json reports it: line (1-based) and column,
// where the column counts the bytes of that line up to and including the byte in
// question (so the first byte of a line is column 1, and the place before it column 0).
// {0, 0} for nodes that were not parsed from text.
struct JsonPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

struct JsonMember;

class JsonNode {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Array = std::vector<JsonNode>;
  using Object = std::vector<JsonMember>;

  JsonNode() = default;  // null
  static JsonNode boolean(bool value);
  static JsonNode unsigned_integer(std::uint64_t value);
  static JsonNode signed_integer(std::int64_t value);
  // written_as_float: the literal had a fraction or exponent ("1.0", "1e3").
  static JsonNode floating(double value, bool written_as_float = true);
  static JsonNode string(std::string value);
  static JsonNode array(Array items);
  static JsonNode object(Object members);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Signed; }

  // The value when the node is of that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&value_); }
  const std::uint64_t* if_unsigned() const { return std::get_if<std::uint64_t>(&value_); }
  const std::int64_t* if_signed() const { return std::get_if<std::int64_t>(&value_); }
  const double* if_float() const { return std::get_if<double>(&value_); }
  const std::string* if_string() const { return std::get_if<std::string>(&value_); }
  const Array* if_array() const { return std::get_if<Array>(&value_); }
  const Object* if_object() const { return std::get_if<Object>(&value_); }
  Array* if_array() { return std::get_if<Array>(&value_); }
  Object* if_object() { return std::get_if<Object>(&value_); }

  // Parsed numbers: non-negative integer literals are Unsigned, negative ones Signed;
  // literals with a fraction or exponent are Float with written_as_float() true. "-0"
  // is the one Float written as an integer (-0.0), as serde_json has it.
  bool written_as_float() const { return written_as_float_; }

  // The last member of that name (the one to_json keeps), or nullptr; nullptr as well
  // when the node is not an object.
  const JsonNode* find(std::string_view name) const;

  // Errors about the node are reported at its last byte (closing quote or bracket,
  // last digit), except that an array or object refused by type is reported just
  // before its opening bracket (start_position), where serde_json stands
  // when it refuses it.
  JsonPosition position() const { return end_; }
  JsonPosition start_position() const { return start_; }
  void set_positions(JsonPosition start, JsonPosition end) {
    start_ = start;
    end_ = end;
  }

 private:
  // Alternative order follows Kind.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
      value_;
  JsonPosition start_;
  JsonPosition end_;
  bool written_as_float_ = false;
};

struct JsonMember {
  std::string name;
  JsonNode value;
  JsonPosition name_position;  // the closing quote of the name
};

// Containers may nest this deep; the next opening bracket is refused with
// "recursion limit exceeded at line L column C" (its position).
inline constexpr std::size_t kJsonMaxDepth = 127;

// Parses one JSON document strictly: a leading byte-order mark is refused, only space,
// tab, CR and LF are white space, nothing may follow the value. Errors read
// "{reason} at line L column C"; reasons: "expected value", "EOF while parsing a value",
// "EOF while parsing an object", "EOF while parsing a list", "EOF while parsing a
// string", "trailing characters", "trailing comma", "key must be a string",
// "expected `:`", "expected `,` or `}`", "expected `,` or `]`", "expected ident",
// "invalid escape", "control character (\u0000-\u001F) found while parsing a string",
// "unexpected end of hex escape", "lone leading surrogate in hex escape", "invalid
// unicode code point" (bytes of a string that are not UTF-8), "invalid number",
// "number out of range", "recursion limit exceeded". An offending byte is reported at
// its own column; running out of text at the column of the last byte. An integer
// literal that fits neither u64 nor i64 is refused as "number out of range" (at its
// last digit) rather than turned into a float, so no integer silently loses digits.
Result<JsonNode> parse_json_document(std::string_view text);

// The document as a Json value for code that works on nlohmann values. Of duplicate
// member names the last one wins; numbers keep their kind (unsigned, signed, float).
Json to_json(const JsonNode& node);
// A Json value as a node, for the decoders below: numbers keep their kind (a float
// stays written as float), so 1.0 still refuses to become an integer.
JsonNode json_node_from(const Json& value);
JsonNode json_node_from(const OrderedJson& value);

// ---- Decoding values ----------------------------------------------------------------

// Whether a decoding error ends with " at line L column C" (the offending node's
// position), as serde_json's messages do when it reads from text.
enum class JsonErrorPosition : std::uint8_t { Omit, Append };

// How a node is named in "invalid type" errors: string "abc" (JSON escapes), integer
// `5`, floating point `1.5` (shortest round-trip form, `1.0` for whole values, exponent
// form such as `1e300` beyond 16 digits), boolean `true`, null, sequence, map.
std::string json_unexpected(const JsonNode& node);

// " at line L column C"
std::string json_position_suffix(JsonPosition position);
// text, followed by the node's position when `where` asks for it.
Error json_error(std::string text, JsonPosition position, JsonErrorPosition where);

// "invalid type: {json_unexpected(found)}, expected {expected}"
Error json_invalid_type(const JsonNode& found, std::string_view expected,
                        JsonErrorPosition where = JsonErrorPosition::Omit);

// Enum tags: the index of `tag` in `variants`, or "unknown variant `x`, expected one
// of `a`, `b`, `c`" ("expected `a` or `b`" for two, "expected `a`" for one, "there are
// no variants" for none).
Result<std::size_t> json_variant_index(std::string_view tag,
                                       std::span<const std::string_view> variants);
Error json_unknown_variant(std::string_view tag, std::span<const std::string_view> variants);

// Converts a node into `out`. Expected names in errors: bool "a boolean", string
// "a string", double "f64", integers "i16" "i32" "i64" "u8" "u16" "u32" "u64". Integers
// convert to f64; number literals written with a fraction or exponent never convert to
// an integer type ("invalid type: floating point `1.0`, expected i32"); integers out
// of the target's range give "invalid value: integer `300`, expected u8". JsonNode
// copies any node; `const JsonNode*` points at it (the document must outlive it).
Result<void> decode_json(const JsonNode& node, bool& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::string& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, double& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::int16_t& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::int32_t& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::int64_t& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::uint8_t& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::uint16_t& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::uint32_t& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, std::uint64_t& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, JsonNode& out, JsonErrorPosition where = {});
Result<void> decode_json(const JsonNode& node, const JsonNode*& out, JsonErrorPosition where = {});

// null gives nullopt, anything else decodes as T.
template <class T>
Result<void> decode_json(const JsonNode& node, std::optional<T>& out, JsonErrorPosition where = {}) {
  if (node.is_null()) {
    out.reset();
    return ok();
  }
  T value{};
  if (auto r = decode_json(node, value, where); !r) return r;
  out = std::move(value);
  return ok();
}

// An array whose elements all decode as T; "expected a sequence" otherwise.
template <class T>
Result<void> decode_json(const JsonNode& node, std::vector<T>& out, JsonErrorPosition where = {}) {
  const JsonNode::Array* items = node.if_array();
  if (items == nullptr) return json_invalid_type(node, "a sequence", where);
  std::vector<T> values;
  values.reserve(items->size());
  for (const JsonNode& item : *items) {
    T value{};
    if (auto r = decode_json(item, value, where); !r) return r;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return ok();
}

template <class T>
Result<T> json_value(const JsonNode& node, JsonErrorPosition where = {}) {
  T value{};
  if (auto r = decode_json(node, value, where); !r) return r.error();
  return value;
}

// ---- Decoding records ---------------------------------------------------------------

struct RecordOptions {
  // Refuse members that are not fields: "unknown field `x`, expected one of `a`, `b`,
  // `c`" ("expected `a` or `b`" for two, "expected `a`" for one, "there are no fields").
  bool deny_unknown_fields = false;
  // Also accept the array form [v1, v2, ...], values in field declaration order; every
  // field, optional ones too, must then have its element.
  bool accept_array = false;
  JsonErrorPosition position = JsonErrorPosition::Omit;
};

// Decodes one record: declare its fields in order, then finish(). finish() walks the
// members in document order, so the first error in the document is the one reported,
// as a derived serde decoder reports it:
//   - a field's value that does not convert: the conversion error (see decode_json);
//   - a field seen twice: "duplicate field `a`" (repeated members that are not fields
//     are ignored);
//   - an unknown member when deny_unknown_fields is set;
//   - then, after all members, the first missing required field in declaration order:
//     "missing field `a`".
// A node that is not an object (nor an array where accepted) gives "invalid type:
// {found}, expected struct NAME". In array form, too few elements give "invalid length
// 1, expected struct NAME with 2 elements" ("1 element"), too many "invalid length 3,
// expected 2 elements in sequence" ("1 element in sequence").
// Names, the node and the output variables must outlive the reader; names are usually
// string literals. Outputs of fields that are not in the document keep their values,
// except optional ones, which are reset when declared.
//
//   RecordReader reader(node, "Hello");
//   reader.required("version", hello.version).optional("name", hello.name);
//   if (auto r = reader.finish(); !r) return r.error();
class RecordReader {
 public:
  using Decoder = std::function<Result<void>(const JsonNode&)>;

  RecordReader(const JsonNode& node, std::string_view record_name, RecordOptions options = {});
  // The reader keeps a reference to the node: a temporary would dangle.
  RecordReader(JsonNode&& node, std::string_view record_name, RecordOptions options = {}) = delete;

  template <class T>
  RecordReader& required(std::string_view name, T& out) {
    return add(name, true, [&out, where = options_.position](const JsonNode& value) {
      return decode_json(value, out, where);
    });
  }

  // Absent or null gives nullopt.
  template <class T>
  RecordReader& optional(std::string_view name, std::optional<T>& out) {
    out.reset();
    return add(name, false, [&out, where = options_.position](const JsonNode& value) {
      return decode_json(value, out, where);
    });
  }

  // A field that may be left out (`out` then keeps its value) but, when present, must
  // decode as T: null included, a present value of the wrong type is an error.
  template <class T>
  RecordReader& defaulted(std::string_view name, T& out) {
    return add(name, false, [&out, where = options_.position](const JsonNode& value) {
      return decode_json(value, out, where);
    });
  }

  // Fields decoded by the caller, e.g. nested records or enum tags. The decoder of an
  // optional field is not called for null.
  RecordReader& required_with(std::string_view name, Decoder decode);
  RecordReader& optional_with(std::string_view name, Decoder decode);

  Result<void> finish();

 private:
  struct Field {
    std::string_view name;
    bool required = false;
    bool skip_null = false;
    bool seen = false;
    Decoder decode;
  };

  RecordReader& add(std::string_view name, bool required, Decoder decode, bool skip_null = false);
  Result<void> finish_object(const JsonNode::Object& members);
  Result<void> finish_array(const JsonNode::Array& items);
  Result<void> decode_field(Field& field, const JsonNode& value);
  Error error(std::string text, JsonPosition position) const;

  const JsonNode& node_;
  std::string_view record_name_;
  RecordOptions options_;
  std::vector<Field> fields_;
};

}  // namespace pexolan
