#include "platform/win/desktop/clipboard.h"

#include "common/utf8.h"
#include "common/utf8_append.h"
#include "platform/win/machine/machine_state.h"

#include <mutex>

namespace pexolan::win {

namespace {

// Strict UTF-16 to UTF-8: a lone surrogate gives none.
std::optional<std::string> to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::uint32_t get_clipboard_sequence_number(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (s.enter(Call::GetClipboardSequenceNumber)) return 0;
  return s.clipboard.sequence;
}

WinResult<std::optional<std::string>> get_clipboard_text(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::OpenClipboard)) return *failed;
  if (s.clipboard.held) return win_error(kErrorAccessDenied);
  if (auto failed = s.enter(Call::GetClipboardData)) return *failed;
  if (!s.clipboard.text) return std::optional<std::string>();
  auto text = to_utf8(*s.clipboard.text);
  if (!text) return win_error(kErrorNoUnicodeTranslation);
  return std::optional<std::string>(std::move(*text));
}

WinResult<void> set_clipboard_text(Machine& machine, std::string_view text) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::OpenClipboard)) return *failed;
  if (s.clipboard.held) return win_error(kErrorAccessDenied);
  if (auto failed = s.enter(Call::SetClipboardData)) return *failed;
  s.clipboard.text = utf16_lossy(text);
  s.clipboard.image = false;
  ++s.clipboard.sequence;
  return win_ok();
}

}  // namespace pexolan::win
