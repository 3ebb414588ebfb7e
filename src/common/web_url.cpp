/*
 * Parses text, optionally against a base URL, into the parts of a WebUrl and writes such parts
 * back as text. parse_web_url walks the input byte by byte as a state machine, collecting bytes in
 * a buffer until a delimiter decides what they were. Host text goes to parse_host, which yields an
 * IPv6 or IPv4 address, a domain, an opaque host or an empty one. The parts are stored already
 * normalized and percent-encoded, so serialize only has to join them with their delimiters.
 */
#include "common/web_url.h"

#include "common/utf8.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

namespace pexolan {

namespace {

// What the `at` lookups return outside the input. Bytes are read as unsigned, so no byte equals
// this value and the end can be tested like any other character.
constexpr int kEof = -1;

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdna = "invalid international domain name";

Error url_error(std::string_view text) { return fail(std::string(text)); }

// These tests take an int so that kEof can be passed; it matches none of them. They know ASCII
// only, so the bytes of a multi-byte UTF-8 character are neither letters nor digits.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for a character that is_hex accepts. The OR with 0x20 folds the case: 'B' (0x42)
// becomes 'b' (0x62), which gives 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "file" is special but has no default port, so it yields no value, like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes take a backslash for a slash, have their host read as a domain or IP address
// and, "file" aside, need a non-empty host. The comparison is case-sensitive, which works because
// the parser lower-cases the scheme first.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- Percent-encode sets (on bytes: every byte above 0x7E is encoded) ------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest: Userinfo contains Path, which contains Query. '%' is in none of them, so an
// escape already in the input, such as "%20", passes unchanged instead of becoming "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Works on single bytes, so a multi-byte character gives one escape per byte: "é" (C3 A9) becomes
// "%C3%A9".
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string percent_encode_all(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) percent_encode(out, static_cast<unsigned char>(c), set);
  return out;
}

// A '%' without two hex digits after it is kept, so decoding cannot fail: "%41%4" becomes "A%4".
// The result can be any bytes, even invalid UTF-8, which parse_host then replaces through
// utf8_lossy.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- Hosts ---------------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds '%' to the refused characters: an opaque host may keep its escapes, but a domain has been
// decoded before this test.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// The result has at least one part, so callers may use back() on it: "" gives one empty part, "a."
// gives "a" and "". The parts are views into `text`, whose storage must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// A number of the IPv4 parser; values beyond 2^32 are kept as 2^33.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix chooses the radix: "0x1F" is 31 and "017" is 15, while "08" has no value because 8
  // is not an octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only the prefix was there: "0x" counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // The cap keeps long inputs from overflowing 64 bits, since 2^33 times 16 is only 2^37. It
    // still exceeds the highest limit in parse_ipv4, 2^32, so a capped number is refused there.
    value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit), 1ull << 33);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return url_error(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return url_error(kInvalidIpv4);
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // limit for the last is 2^24, and 1 + (127 << 24) gives 127.0.0.1.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return url_error(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Fills eight 16-bit slots from left to right. `piece` is the next slot to write and `compress`
// the slot that follows a "::"; whatever is written from there on moves to the end of the address
// at the finish. A second "::" is refused because the lengths of the two gaps could not be told
// apart.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return url_error(kInvalidIpv6);
    pointer += 2;
    // The "::" itself takes one slot, which stays zero, so it stands for at least one zero piece.
    ++piece;
    compress = piece;
  }
  while (at(pointer) != kEof) {
    if (piece == 8) return url_error(kInvalidIpv6);
    if (at(pointer) == ':') {
      if (compress) return url_error(kInvalidIpv6);
      ++pointer;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return url_error(kInvalidIpv6);
      // These digits were read as hexadecimal but begin a dotted IPv4 tail, so the pointer goes
      // back to read them as decimal.
      pointer -= length;
      // The tail fills two slots, so slot 6 is the last one it can start in.
      if (piece > 6) return url_error(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return url_error(kInvalidIpv6);
          }
        }
        if (!is_digit(at(pointer))) return url_error(kInvalidIpv6);
        while (is_digit(at(pointer))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - '0');
          // An empty value means no digit yet, which must differ from a zero already read: "0" is
          // accepted, "01" is refused.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return url_error(kInvalidIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return url_error(kInvalidIpv6);
          ++pointer;
        }
        // Two decimal numbers share a slot: 192 and 168 give 192 * 0x100 + 168 = 0xC0A8. That is
        // why `piece` advances only after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return url_error(kInvalidIpv6);
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon must be followed by something, so "1:2:" is refused.
      if (at(pointer) == kEof) return url_error(kInvalidIpv6);
    } else if (at(pointer) != kEof) {
      return url_error(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // "1::2" has 1 in slot 0, 2 in slot 2 and compress = 2, so a single swap brings the 2 to slot
    // 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return url_error(kInvalidIpv6);
  }
  return address;
}

// Lets plain ASCII domains skip ICU. A label starting with "xn--" in either case does not skip it,
// because its encoded form has to be checked.
bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// UTS #46 ToASCII as the URL Standard calls it: CheckHyphens and VerifyDnsLength
// off, CheckBidi and CheckJoiners on, no STD3 rules, nontransitional.
Result<std::string> domain_to_ascii(const std::string& domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result.push_back(lower(c));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status),
        uidna_close);
    if (U_FAILURE(status)) return url_error(kInvalidIdna);
    // If the name needs more room than this, ICU sets a failing status and the name is refused
    // below.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // ICU reports these errors even though the checks behind them are meant to be off, so they are
    // masked out of the result.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return url_error(kInvalidIdna);
    out.resize(static_cast<std::size_t>(length));
    result = std::move(out);
  }
  // The mapping can remove characters: a name made only of soft hyphens (U+00AD) ends up empty.
  if (result.empty()) return url_error(kInvalidIdna);
  // The test runs on the final text because decoding and mapping can both produce forbidden
  // characters: "a%2Fb" arrives here as "a/b" and is refused.
  for (char c : result) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return url_error(kInvalidDomainCharacter);
  }
  return result;
}

// Brackets are looked at first, so IPv6 literals work for all schemes. After that `not_special`
// decides between an opaque host and a domain or IPv4 address.
Result<UrlHost> parse_host(std::string_view input, bool not_special) {
  UrlHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return url_error(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.error();
    host.kind = UrlHostKind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  // An opaque host is not decoded, lower-cased or tested for IPv4, and it may be empty.
  if (not_special) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) return url_error(kInvalidDomainCharacter);
    }
    host.kind = input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
    host.text = percent_encode_all(input, EncodeSet::C0Control);
    return host;
  }
  // The order matters: escapes are decoded, the name is mapped to ASCII, and only then is it
  // tested for a number. So "%31%32%37.1" is recognized as 127.0.0.1.
  const std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii.error();
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return ipv4.error();
    host.kind = UrlHostKind::Ipv4;
    host.ipv4 = *ipv4;
    return host;
  }
  host.kind = UrlHostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// ---- Path helpers --------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Path segments keep their escapes, so a dot can still be spelled "%2e" or "%2E" here. Such a
// segment has to act as a dot, or "/a/%2e%2e/b" would not resolve to "/b".
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Input may write a drive letter as "C|"; the Path state stores it as "C:", so stored paths are
// tested with the normalized form.
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter pair must be a whole segment: "C:" and "C:/x" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Goes up one level. A file path consisting only of a drive letter stays, so ".." cannot leave
// "C:", and an empty path stays empty, so surplus ".." stop at the root. url.scheme must be set
// before the call.
void shorten_path(WebUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The part of the URL that the byte at the pointer is read as; parse_web_url handles one state per
// step.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

// Cuts every byte up to 0x20 at both ends, which covers the space and all C0 controls.
std::string_view trim_controls_and_spaces(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string UrlHost::serialize() const {
  switch (kind) {
    case UrlHostKind::Ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff, ipv4 & 0xff);
    case UrlHostKind::Ipv6: {
      // The first longest run of two or more zero pieces is compressed.
      std::size_t best = 8;
      // Starting at 1 with a strict comparison leaves a lone zero piece written out and keeps the
      // first of two equally long runs. `best` stays 8, an index the loop below does not reach,
      // when nothing is compressed.
      std::size_t best_length = 1;
      for (std::size_t i = 0; i < 8;) {
        if (ipv6[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best_length) {
          best = i;
          best_length = j - i;
        }
        i = j;
      }
      std::string out = "[";
      for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
          // The piece before the run has already written one colon, so only a run at the start
          // needs both. The index then jumps to the run's last piece.
          out += i == 0 ? "::" : ":";
          i += best_length - 1;
          continue;
        }
        out += fmt::format("{:x}", ipv6[i]);
        if (i != 7) out += ':';
      }
      out += "]";
      return out;
    }
    // For the other kinds parse_host has stored the text in its final form.
    default:
      return text;
  }
}

bool WebUrl::is_special() const { return special_scheme(scheme); }

std::optional<std::uint16_t> WebUrl::port_or_default() const { return port ? port : default_port(scheme); }

// Each segment brings its own leading slash, so a trailing slash is an empty last segment: "a" and
// "" give "/a/".
std::string WebUrl::serialize_path() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const std::string& segment : path) {
    out.push_back('/');
    out.append(segment);
  }
  return out;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // An empty password loses its colon: "user:@h" is written as "user@h".
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, the segments "" and "b" would come out as "//b", and b would be read back as
    // a host. With the prefix, "x:/.//b" parses into the same two segments again.
    out += "/.";
  }
  out += serialize_path();
  // Presence is what counts, so an empty query still writes its "?", and likewise the fragment its
  // "#".
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Runs one state per step, with kEof as a last character after the input. A state that decrements
// the pointer hands the same character to the next state, because the loop increments it again;
// the pointer is signed as it can drop to -1. `base` may be null, and the first error ends the
// parse.
Result<WebUrl> parse_web_url(std::string_view raw, const WebUrl* base) {
  std::string input;
  for (char c : trim_controls_and_spaces(raw)) {
    // Tabs and line breaks are dropped wherever they stand, even inside a scheme or host.
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  WebUrl url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t pointer, char c) { return at(pointer + 1) == c; };
  auto rest_from = [&](std::ptrdiff_t pointer) {
    return pointer < size ? std::string_view(input).substr(static_cast<std::size_t>(pointer)) : std::string_view();
  };

  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = at(pointer);
    // Taken before the state runs. A state that sets url.scheme has to call url.is_special() again
    // to see the new scheme.
    const bool special = url.is_special();
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is cleared before the next part is
          // collected.
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(pointer, '/')) {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            // No slash follows the colon, as in "mailto:a", so the rest is one string without
            // segments.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // There was no scheme after all, as in "page.html". The loop's increment turns -1 into
          // 0, so the text is read again from its first byte.
          pointer = -1;
        }
        break;
      case State::NoScheme:
        if (base == nullptr) return url_error(kNoBase);
        // An opaque base has no segments to resolve against. Only a "#" reference works, and it
        // keeps everything of the base except the fragment.
        if (base->opaque_path && c != '#') return url_error(kOpaqueBase);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;
      case State::Relative:
        // `base` is not null here, since both ways into this state test it first. The scheme comes
        // before anything else because is_special and shorten_path depend on it.
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Copies the base, then drops what the reference replaces. "?q" keeps the path, "#f"
          // keeps the query as well, an empty reference keeps both, and "c" against "/a/b" gives
          // "/a/c".
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;
      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One slash keeps the base's user, host and port but starts a new path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --pointer;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates name and password; later ones belong to the password
            // and are escaped.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return url_error(kEmptyHost);
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return url_error(kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return host.error();
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --pointer;
          if (special && buffer.empty()) return url_error(kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return host.error();
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<unsigned>(d - '0');
              // Testing inside the loop keeps the value small however many digits follow; 65535 is
              // accepted, 65536 is not.
              if (port > 65535) return url_error(kInvalidPort);
            }
            const auto fallback = default_port(url.scheme);
            if (fallback && *fallback == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return url_error(kInvalidPort);
        }
        break;
      case State::File:
        url.scheme = "file";
        // Giving the host a value, even a blank one, makes serialize write "//" after "file:".
        url.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference with its own drive letter replaces the whole base path; any other
            // replaces only the last segment.
            if (!starts_with_windows_drive_letter(rest_from(pointer))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from(pointer)) && !base->path.empty() &&
                normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --pointer;
        }
        break;
      case State::FileHost:
        // A colon is no delimiter here, so a file URL cannot carry a port: "h:80" goes to
        // parse_host whole and is refused for its colon.
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer is kept and becomes the first segment
          } else if (buffer.empty()) {
            url.host = UrlHost{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !url.is_special());
            if (!host) return host.error();
            if (host->kind == UrlHostKind::Domain && host->text == "localhost") *host = UrlHost{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            // A final ".." leaves an empty segment so that the trailing slash survives: "/a/b/.."
            // becomes "/a/". When a slash follows, the next segment takes that place. A final "."
            // works the same way.
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // Only the first segment of a file path can be a drive letter; "C|" is stored as "C:".
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // This set leaves spaces, quotes and the like unescaped; just control bytes and bytes
          // above 0x7E change.
          percent_encode(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;
      case State::Query:
        // The query is collected raw and encoded as a whole; special schemes also escape the
        // apostrophe. The states leading here set url.query to "" first, which the append relies
        // on.
        if (c == '#' || c == kEof) {
          *url.query += percent_encode_all(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Fragment:
        // A further '#' is an ordinary character here and stays unescaped. url.fragment was set to
        // "" by the state that led here.
        if (c != kEof) percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    if (pointer >= size) break;
  }
  return url;
}

}  // namespace pexolan
