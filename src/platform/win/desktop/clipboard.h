// The clipboard: its Unicode text and its sequence number, as
// GetClipboardSequenceNumber, OpenClipboard with GetClipboardData(CF_UNICODETEXT) and
// EmptyClipboard with SetClipboardData give them. Texts cross this interface as UTF-8.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::win {

// GetClipboardSequenceNumber: counts every change from 1; 0 when the call fails.
std::uint32_t get_clipboard_sequence_number(Machine& machine);
// The clipboard's text, or none when it holds no text (empty, or only a picture).
// Fails with ERROR_ACCESS_DENIED while another process holds the clipboard open, and
// with ERROR_NO_UNICODE_TRANSLATION for text that is not valid UTF-16.
WinResult<std::optional<std::string>> get_clipboard_text(Machine& machine);
// Replaces the clipboard's content with the text; fails with ERROR_ACCESS_DENIED while
// another process holds the clipboard open.
WinResult<void> set_clipboard_text(Machine& machine, std::string_view text);

}  // namespace pexolan::win
