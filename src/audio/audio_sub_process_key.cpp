// The sub-process key parser, apart from the target resolution that uses it: it
// needs nothing of the process table or the machine, so its fuzz target builds it alone.
#include "audio/audio_targets.h"

#include "common/unicode_case.h"
#include "common/white_space.h"

#include <algorithm>
#include <charconv>

namespace pexolan::audio {

namespace {

std::optional<std::uint32_t> parse_pid_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SubProcessKey> parse_sub_process_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  SubProcessKey out;
  out.exe = unicode_lower(trim_unicode_white_space(key.substr(0, colon)));
  out.sub = std::string(trim_unicode_white_space(key.substr(colon + 1)));
  if (out.sub.size() >= 4 && out.sub.starts_with("pid:")) out.pid = parse_pid_number(std::string_view(out.sub).substr(4));
  return out;
}

}  // namespace pexolan::audio
