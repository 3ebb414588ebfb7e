/*
 * Converts bytes to and from Base64 and hexadecimal text. The Base64 encoders share encode_at,
 * which writes into a buffer already sized by encoded_size. Decoding runs in two stages: a
 * table-driven loop handles the full quads before the last one, then decode_last_quad applies the
 * rules for padding, length and leftover bits. Both directions take their tables from the same
 * symbol strings, so the alphabets cannot drift apart. Decoders return an error instead of partial
 * output.
 */
#include "common/encoding.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace pexolan {
namespace {

constexpr char kPad = '=';
// Lies outside the symbol values 0..63 and has its two top bits set, which lets base64_decode test
// four lookups with one mask.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts the alphabet: a symbol's position becomes the entry at its byte value, so '+' maps to 62
// in the standard table and '-' maps to 62 in the URL-safe one. Bytes outside the alphabet, '='
// included, stay kInvalid.
constexpr DecodeTable make_decode_table(std::string_view symbols) {
  DecodeTable table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardSymbols);
constexpr DecodeTable kUrlSafeTable = make_decode_table(kUrlSafeSymbols);

std::string_view symbols_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe ? kUrlSafeSymbols : kStandardSymbols;
}

const DecodeTable& table_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe ? kUrlSafeTable : kStandardTable;
}

Error invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

// Must agree exactly with what encode_at writes. Four bytes leave a rest of 1, giving 4 + 4 = 8
// characters with padding or 4 + 2 = 6 without.
std::size_t encoded_size(std::size_t size, Base64Padding padding) {
  const std::size_t rest = size % 3;
  std::size_t out_size = size / 3 * 4;
  if (rest != 0) out_size += padding == Base64Padding::Canonical ? 4 : rest + 1;
  return out_size;
}

// Writes the encoded form of `size` bytes at `o`, which has room for encoded_size().
void encode_at(const std::uint8_t* in, std::size_t size, Base64Alphabet alphabet, Base64Padding padding, char* o) {
  const char* symbols = symbols_of(alphabet).data();
  const std::size_t full = size / 3;
  const std::size_t rest = size % 3;
  for (std::size_t i = 0; i < full; ++i, in += 3, o += 4) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = symbols[(v >> 18) & 0x3F];
    o[1] = symbols[(v >> 12) & 0x3F];
    o[2] = symbols[(v >> 6) & 0x3F];
    o[3] = symbols[v & 0x3F];
  }
  if (rest != 0) {
    // Missing bytes count as zero bits, so the last symbol's spare bits are zero as strict
    // decoding demands. The single byte "M" (0x4D) gives indexes 19 and 16, hence "TQ==" or,
    // unpadded, "TQ".
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (rest == 2) v |= std::uint32_t{in[1]} << 8;
    *o++ = symbols[(v >> 18) & 0x3F];
    *o++ = symbols[(v >> 12) & 0x3F];
    if (rest == 2) *o++ = symbols[(v >> 6) & 0x3F];
    if (padding == Base64Padding::Canonical) {
      *o++ = kPad;
      if (rest == 1) *o++ = kPad;
    }
  }
}

std::string encode(const std::uint8_t* in, std::size_t size, Base64Alphabet alphabet,
                   Base64Padding padding) {
  std::string out(encoded_size(size, padding), '\0');
  encode_at(in, size, alphabet, padding, out.data());
  return out;
}

// Decodes the last quad (1..4 bytes starting at `start`), which alone may hold padding.
std::optional<Error> decode_last_quad(std::string_view text, std::size_t start, const DecodeTable& table,
                              Base64Padding padding, std::vector<std::uint8_t>& out) {
  // Positions without a symbol stay zero and add nothing to the combined bits below.
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;

  for (std::size_t i = start; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte == kPad) {
      // Padding can only follow two or three symbols of the quad.
      if (i - start < 2) return invalid_symbol(i, byte);
      // The first pad's offset is kept because a symbol found later makes that pad the error:
      // "TQ=Q" reports offset 2.
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after padding: report the first "=" of that padding.
    if (pads > 0) return invalid_symbol(first_pad, kPad);
    const std::uint8_t morsel = table[byte];
    if (morsel == kInvalid) return invalid_symbol(i, byte);
    last_symbol = byte;
    morsels[symbols++] = morsel;
  }

  // One symbol carries 6 bits, too few for a byte. "TWFuT" ends up here with start 4 and reports
  // length 5.
  if (symbols < 2) return fail(fmt::format("Invalid input length: {}", start + symbols));

  if (padding == Base64Padding::Canonical) {
    // Symbols and pads together must fill the quad: "TQ=" counts 3 and fails, while "TQ==" counts
    // 4 and passes.
    if ((symbols + pads) % 4 != 0) return fail("Invalid padding");
  } else if (pads > 0) {
    return fail("Invalid padding");
  }

  // The symbols are packed against the top of the word, so the first decoded byte is always in
  // bits 24..31 however many symbols there are.
  const std::uint32_t bits = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Two, three or four symbols give 12, 18 or 24 bits, hence 1, 2 or 3 whole bytes.
  const std::size_t bytes = symbols * 6 / 8;
  // Bits of the last symbol that fall outside the decoded bytes must be zero.
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  // Refusing stray bits leaves one accepted spelling per value. "TR==" would also yield "M", but R
  // is 17, whose low four bits are 0001, so it fails with symbol 82 at offset 1.
  if ((bits & unused) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, start + symbols - 1));
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * i)));
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_of(const std::uint8_t* in, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  return out;
}

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  return encode(bytes.data(), bytes.size(), alphabet, padding);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return encode(bytes_of(bytes), bytes.size(), alphabet, padding);
}

// The span must not view `out` itself, since the resize may move that string's storage before the
// bytes are read.
void base64_append(std::span<const std::uint8_t> bytes, std::string& out, Base64Alphabet alphabet,
                   Base64Padding padding) {
  const std::size_t at = out.size();
  out.resize(at + encoded_size(bytes.size(), padding));
  encode_at(bytes.data(), bytes.size(), alphabet, padding, out.data() + at);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  const DecodeTable& table = table_of(alphabet);
  const std::size_t size = text.size();
  const std::size_t rem = size % 4;

  // A lone stray byte at the end (such as a newline) is reported before anything else.
  if (rem == 1) {
    // "TWFu" followed by a newline gives symbol 10 at offset 4 instead of a length error. A final
    // '=' is left for decode_last_quad to judge.
    const auto last = static_cast<std::uint8_t>(text[size - 1]);
    if (last != kPad && table[last] == kInvalid) return invalid_symbol(size - 1, last);
  }

  // Every quad but the last must be four symbols; the last is checked on its own.
  const std::size_t body = size - rem - (rem == 0 ? 4 : 0);
  out.resize(body / 4 * 3);
  std::uint8_t* o = out.data();
  const std::uint8_t* in = bytes_of(text);
  for (std::size_t i = 0; i < body; i += 4, o += 3) {
    const std::uint8_t a = table[in[i]];
    const std::uint8_t b = table[in[i + 1]];
    const std::uint8_t c = table[in[i + 2]];
    const std::uint8_t d = table[in[i + 3]];
    // Symbols are 0..63, so any high bit means an invalid byte in this quad.
    if (((a | b | c | d) & 0xC0) != 0) {
      for (std::size_t j = i; j < i + 4; ++j) {
        // Finds the first bad byte for the message. A '=' is also caught here, since padding may
        // not appear before the last quad.
        if (table[in[j]] == kInvalid) return invalid_symbol(j, in[j]);
      }
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }

  // The last quad adds at most three bytes, so its push_backs need no further allocation.
  out.reserve(out.size() + 3);
  if (auto error = decode_last_quad(text, body, table, padding, out)) return *error;
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return hex_of(bytes.data(), bytes.size());
}

std::string hex_lower(std::string_view bytes) { return hex_of(bytes_of(bytes), bytes.size()); }

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Invalid hex text");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // hex_value answers -1 for a non-hex character, so the sign has to be checked before the
    // digits are combined.
    if (high < 0 || low < 0) return fail("Invalid hex text");
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

// Requires the exact length as well as hex digits in either case; empty text passes only when
// `length` is 0.
bool is_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

}  // namespace pexolan
