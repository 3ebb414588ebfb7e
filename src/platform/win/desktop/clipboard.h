// The clipboard: its Unicode text and its sequence number, as
// GetClipboardSequenceNumber, OpenClipboard with GetClipboardData(CF_UNICODETEXT) and
// EmptyClipboard with SetClipboardData give them (texts cross this interface as
// UTF-8); the clipboard library's file list and RGBA bitmap; and data of registered
// formats ("GIF", "image/gif", "PNG") and CF_DIBV5 in global memory.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstdint>
#include <span>
#include <vector>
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

// ---- The clipboard library ----

// The paths of the file list (CF_HDROP); none when the clipboard holds no file list.
// Fails with ERROR_ACCESS_DENIED while another process holds the clipboard open.
WinResult<std::optional<std::vector<std::string>>> get_clipboard_files(Machine& machine);
// The clipboard's bitmap as RGBA; none when it holds no picture.
WinResult<std::optional<ClipboardBitmap>> get_clipboard_bitmap(Machine& machine);
// Empties the clipboard and stores the picture (width x height x 4 bytes of RGBA,
// a longer buffer's rest ignored) as "PNG" (a PNG file) and CF_DIBV5.
WinResult<void> set_clipboard_bitmap(Machine& machine, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> rgba);

// ---- Registered formats and global memory ----

inline constexpr std::uint32_t kCfDibV5 = 17;

// GlobalAlloc(GMEM_MOVEABLE) memory, owned by the caller until the clipboard takes it.
struct GlobalMemory {
  std::vector<std::uint8_t> bytes;
};
WinResult<GlobalMemory> global_alloc(Machine& machine, std::size_t size);
// GlobalLock: fails (Call::GlobalLock) before the caller may copy into the memory.
WinResult<void> global_lock(Machine& machine, GlobalMemory& memory);

// OpenClipboard(NULL) to CloseClipboard.
class ClipboardSession {
 public:
  // Fails with ERROR_ACCESS_DENIED while another process holds the clipboard.
  static WinResult<ClipboardSession> open(Machine& machine);
  ClipboardSession(ClipboardSession&&) noexcept = default;
  ClipboardSession& operator=(ClipboardSession&&) noexcept = default;

  // RegisterClipboardFormat: the same id for the same name.
  WinResult<std::uint32_t> register_format(std::string_view name);
  // GetClipboardData with GlobalSize: the size of the format's global memory, none
  // when the clipboard holds no data of that format.
  std::optional<std::size_t> data_size(std::uint32_t format);
  // GlobalLock, copy of the global size's bytes, GlobalUnlock.
  WinResult<std::vector<std::uint8_t>> copy_data(std::uint32_t format);
  // SetClipboardData: the clipboard takes the memory; the other formats stay.
  WinResult<void> set_data(std::uint32_t format, GlobalMemory memory);

 private:
  explicit ClipboardSession(Machine& machine) : machine_(&machine) {}
  Machine* machine_;
};

}  // namespace pexolan::win
