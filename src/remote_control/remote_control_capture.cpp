/*
 * Turns a textual source id into a rectangle on the virtual desktop. capture_source_rect splits
 * the id at its first colon, gives the rest to one of two strict decimal parsers and asks the
 * window system for the monitor or window it names. Nothing is cached, so a result reflects the
 * desktop at the moment of the call, and a failed step yields nothing.
 */
#include "remote_control/remote_control_capture.h"

#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/window.h"

#include <limits>

namespace pexolan::remote_control {

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap unnoticed: with n =
    // 1844674407370955161 the digit 5 still fits and 6 does not.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  } else if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // parse_unsigned accepts a plus of its own, so one left after the sign is refused here;
  // otherwise "-+5" would pass as -5.
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  auto magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  // The negative range reaches one further: -9223372036854775808 is accepted, the same magnitude
  // without the minus is not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (*magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::optional<SourceRect> capture_source_rect(win::Machine& machine, std::string_view source_id) {
  const auto colon = source_id.find(':');
  if (colon == std::string_view::npos || colon + 1 >= source_id.size()) return std::nullopt;
  const std::string_view kind = source_id.substr(0, colon);
  const std::string_view rest = source_id.substr(colon + 1);
  if (kind == "screen") {
    auto n = parse_unsigned(rest);
    if (!n) return std::nullopt;
    auto monitors = win::enum_display_monitors(machine);
    if (!monitors || *n >= monitors->size()) return std::nullopt;
    auto info = win::get_monitor_info(machine, (*monitors)[*n]);
    if (!info) return std::nullopt;
    const win::Rect& r = info->monitor;
    return SourceRect{r.left, r.top, r.width(), r.height()};
  }
  if (kind == "window") {
    auto handle = parse_signed(rest);
    if (!handle) return std::nullopt;
    const win::Hwnd window{static_cast<std::uint64_t>(*handle)};
    if (win::is_iconic(machine, window) || !win::is_window_visible(machine, window)) return std::nullopt;
    auto frame = win::get_extended_frame_bounds(machine, window);
    if (!frame) return std::nullopt;
    return SourceRect{frame->left, frame->top, std::max(frame->width(), 1), std::max(frame->height(), 1)};
  }
  return std::nullopt;
}

}  // namespace pexolan::remote_control
