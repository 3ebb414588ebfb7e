/*
 * Turns the text of one client message into a checked Frame and builds the JSON texts sent in
 * either direction. read_frame works in two passes: a FrameScanner first collects the object's
 * string pairs, then these are matched against the kVariants table, so "kind" may stand anywhere.
 * The scanner carries its position from call to call and has no way back, so the first failed step
 * ends the reading. Apart from RateWindow, which remembers its window between calls, the functions
 * keep no state.
 */
#include "lan/lan_signaling_protocol.h"

#include "common/utf8.h"

#include <array>
#include <cstdint>
#include <utility>

namespace pexolan::lan {

namespace {

// The position of a name in `fields` is also its index in read_frame's `seen` array.
struct Variant {
  std::string_view tag;
  FrameKind kind;
  std::array<std::string_view, 2> fields;  // empty names unused
};

// Every non-empty field name here needs a case in field_slot: read_frame dereferences the returned
// pointer without a null check.
constexpr std::array<Variant, 4> kVariants{{
    {"auth", FrameKind::Auth, {"room", "token"}},
    {"subscribe", FrameKind::Subscribe, {"topic", ""}},
    {"unsubscribe", FrameKind::Unsubscribe, {"topic", ""}},
    {"publish", FrameKind::Publish, {"topic", "data"}},
}};

std::string* field_slot(Frame& frame, std::string_view name) {
  if (name == "room") return &frame.room;
  if (name == "token") return &frame.token;
  if (name == "topic") return &frame.topic;
  if (name == "data") return &frame.data;
  return nullptr;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads a document that can only be a Frame when it is one JSON object whose keys
// and values are all strings: any other value type makes it not a Frame, so the
// scanner stops there. Strings follow JSON exactly (escapes, surrogate pairs, no
// raw control characters); the text must be UTF-8.
class FrameScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit FrameScanner(std::string_view text) : text_(text) {}

  void skip_white_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Moves on only when the character matches, so a caller can try one character after another, as
  // read_frame does with ',' and then '}'.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool at_end() const { return at_ == text_.size(); }

  // On false, `out` may hold part of the string and the position is somewhere inside it, so the
  // caller has to give up on the text.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const std::size_t start = at_;
      while (at_ < text_.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++at_;
      }
      out.append(text_.substr(start, at_ - start));
      // The text ended before the closing quotation mark.
      if (at_ == text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (at_ == text_.size()) return false;
      switch (text_[at_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xdc00 && code <= 0xdfff) return false;  // a lone trailing surrogate
          if (code >= 0xd800 && code <= 0xdbff) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          // Surrogates have been refused or joined by now, so the bytes appended are valid UTF-8.
          append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

 private:
  bool hex4(std::uint32_t& value) {
    // at_ never passes the end, so this subtraction cannot wrap around.
    if (text_.size() - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return false;
      // "00e9" runs through 0, 0, 14 and ends at 14 * 16 + 9 = 233.
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Lead byte first, then six bits per following byte: 0xe9 becomes 0xc3 0xa9.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Frame> read_frame(std::string_view text) {
  // Checked up front because the scanner copies bytes from 0x80 up without looking at them.
  if (!is_valid_utf8(text)) return std::nullopt;
  FrameScanner scanner(text);
  scanner.skip_white_space();
  if (!scanner.take('{')) return std::nullopt;
  // A Frame has at most three members ("kind" and two fields); a fourth is an
  // unknown or repeated key, so reading stops there.
  std::array<std::pair<std::string, std::string>, 3> members;
  std::size_t count = 0;
  scanner.skip_white_space();
  // An empty object passes the scan with a count of 0 and is refused below for lack of a "kind".
  if (!scanner.take('}')) {
    for (;;) {
      if (count == members.size()) return std::nullopt;
      auto& [name, value] = members[count++];
      scanner.skip_white_space();
      if (!scanner.string(name)) return std::nullopt;
      scanner.skip_white_space();
      if (!scanner.take(':')) return std::nullopt;
      scanner.skip_white_space();
      if (!scanner.string(value)) return std::nullopt;
      scanner.skip_white_space();
      // The next round demands another string, so a comma right before '}' is refused.
      if (scanner.take(',')) continue;
      if (scanner.take('}')) break;
      return std::nullopt;
    }
  }
  scanner.skip_white_space();
  if (!scanner.at_end()) return std::nullopt;

  const Variant* variant = nullptr;
  for (std::size_t m = 0; m < count; ++m) {
    if (members[m].first != "kind") continue;
    if (variant != nullptr) return std::nullopt;  // "kind" given twice
    for (const Variant& candidate : kVariants) {
      if (candidate.tag == members[m].second) variant = &candidate;
    }
    if (variant == nullptr) return std::nullopt;
  }
  if (variant == nullptr) return std::nullopt;

  Frame frame;
  frame.kind = variant->kind;
  std::array<bool, 2> seen{false, false};
  for (std::size_t m = 0; m < count; ++m) {
    auto& [name, value] = members[m];
    if (name == "kind") continue;
    // One past the last index stands for "not a field of this variant".
    std::size_t index = variant->fields.size();
    for (std::size_t i = 0; i < variant->fields.size(); ++i) {
      // Without the empty check, a key "" would match the unused slot of "subscribe", and
      // field_slot would return null for it.
      if (!variant->fields[i].empty() && variant->fields[i] == name) index = i;
    }
    if (index == variant->fields.size() || seen[index]) return std::nullopt;
    seen[index] = true;
    *field_slot(frame, name) = std::move(value);
  }
  // An "auth" object with only "room" leaves seen[1] false and is refused here.
  for (std::size_t i = 0; i < variant->fields.size(); ++i) {
    if (!variant->fields[i].empty() && !seen[i]) return std::nullopt;
  }
  // Only the shape has been checked; topic characters and data size are left to the caller.
  return frame;
}

// Capital letters are refused, although hex4 accepts them in escapes.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_room_id(std::string_view room) { return is_lower_hex(room, kLanRoomIdLength); }
bool is_valid_token(std::string_view token) { return is_lower_hex(token, kLanTokenLength); }

bool is_valid_topic(std::string_view topic) {
  if (topic.empty() || topic.size() > kLanMaxTopicBytes) return false;
  for (char c : topic) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

// Adds to what `out` already holds. `value` must not view into `out`, whose buffer may move as it
// grows.
void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the current stretch of bytes copied as they are
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(value.substr(run, i - run));
    // For a, newline, b: "a" is copied at i = 1, run becomes 2, and the append after the loop adds
    // "b".
    run = i + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

std::string room_message_text(std::string_view topic, std::string_view data) {
  std::string out;
  // The fixed text and four quotation marks take 39 bytes; escapes can still make the string grow.
  out.reserve(data.size() + topic.size() + 40);
  out.append(R"({"data":)");
  append_json_string(out, data);
  out.append(R"(,"kind":"message","topic":)");
  append_json_string(out, topic);
  out.push_back('}');
  return out;
}

std::string auth_frame_text(std::string_view room, std::string_view token) {
  std::string out;
  out.reserve(room.size() + token.size() + 40);
  out.append(R"({"kind":"auth","room":)");
  append_json_string(out, room);
  out.append(R"(,"token":)");
  append_json_string(out, token);
  out.push_back('}');
  return out;
}

// A window starts with the message that opens it, not on a clock tick. With 128 messages admitted
// in the first second, the 129th gets false, while one arriving exactly a second after the start
// opens a new window.
bool RateWindow::admit(time_point now) {
  if (now - start_ >= kLanRateWindow) {
    start_ = now;
    count_ = 1;
    return true;
  }
  // Refused messages are counted too, so the rest of the window stays refused.
  ++count_;
  return count_ <= kLanMaxMessagesPerWindow;
}

}  // namespace pexolan::lan
