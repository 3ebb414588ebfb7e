/*
 * Models the Win32 clipboard on the state of a Machine. Operations take the state's mutex and pass
 * through enter() for the Win32 call they stand for, which can end them with an error before they
 * touch the clipboard record. Writers store the new content, raise the sequence number once, then
 * release the mutex and pass text or PNG bytes to the desktop backing if there is one. A session
 * works on single formats by id, and the record files them by name.
 */
#include "platform/win/desktop/clipboard.h"

#include "common/png_encode.h"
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
      // The bounds test comes first, so a high surrogate at the very end is refused without
      // reading past the text.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // Taking the low half with ++i also steps over it, so the loop never meets it alone.
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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
  // The result has no room for an error, so a failed call reads as 0.
  if (s.enter(Call::GetClipboardSequenceNumber)) return 0;
  return s.clipboard.sequence;
}

WinResult<std::optional<std::string>> get_clipboard_text(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::OpenClipboard)) return *failed;
  if (s.clipboard.held) return win_error(kErrorAccessDenied);
  if (auto failed = s.enter(Call::GetClipboardData)) return *failed;
  // A clipboard without text is a success with an empty optional; text that is not valid UTF-16 is
  // an error.
  if (!s.clipboard.text) return std::optional<std::string>();
  auto text = to_utf8(*s.clipboard.text);
  if (!text) return win_error(kErrorNoUnicodeTranslation);
  return std::optional<std::string>(std::move(*text));
}

WinResult<void> set_clipboard_text(Machine& machine, std::string_view text) {
  detail::MachineState& s = machine.state();
  std::unique_lock lock(s.mutex);
  if (auto failed = s.enter(Call::OpenClipboard)) return *failed;
  if (s.clipboard.held) return win_error(kErrorAccessDenied);
  if (auto failed = s.enter(Call::SetClipboardData)) return *failed;
  // The returns above leave content and sequence number alone, so a failed call does not look like
  // a change.
  s.clipboard.empty();
  s.clipboard.text = utf16_lossy(text);
  ++s.clipboard.sequence;
  // The copied pointer keeps the backing alive once the mutex is released. The backing is called
  // unlocked, so it cannot deadlock by coming back to this state or hold up other callers.
  std::shared_ptr<DesktopBacking> backing = s.backing;
  lock.unlock();
  if (backing) backing->clipboard_text_set(text);
  return win_ok();
}

namespace {

// Opens the clipboard for one call: the call's fault, or ERROR_ACCESS_DENIED while
// another process holds it.
std::optional<WinError> open_for(detail::MachineState& s) {
  // The caller must already hold s.mutex. A fault set for the call wins over the clipboard being
  // held.
  if (auto failed = s.enter(Call::OpenClipboard)) return failed;
  if (s.clipboard.held) return win_error(kErrorAccessDenied);
  return std::nullopt;
}

std::string format_name(const detail::ClipboardRecord& clipboard, std::uint32_t format) {
  if (format == kCfDibV5) return "CF_DIBV5";
  // Registered formats are keyed by name, so finding an id means a scan. An unknown id gives an
  // empty name, which set_data refuses.
  for (const auto& [name, id] : clipboard.registered) {
    if (id == format) return name;
  }
  return {};
}

// The picture as a BITMAPV5HEADER (124 bytes, top-down, 32 bits, BI_BITFIELDS with
// the RGBA masks) followed by its BGRA rows.
std::vector<std::uint8_t> dib_v5(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  // Header fields not written below stay zero. The caller must have checked that rgba covers width
  // * height * 4 bytes, as the pixel loop does not.
  std::vector<std::uint8_t> dib(124, 0);
  auto put32 = [&dib](std::size_t at, std::uint32_t v) {
    // Lowest byte first: 0x00FF0000 is stored as 00 00 FF 00.
    for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 124);
  put32(4, width);
  // A negative height marks the rows as top-down, so they can be copied in source order; height 2
  // is written as 0xFFFFFFFE.
  put32(8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));
  dib[12] = 1;                       // planes
  dib[14] = 32;                      // bits per pixel
  put32(16, 3);                      // BI_BITFIELDS
  put32(20, width * height * 4);     // image size
  put32(40, 0x00FF0000);             // red mask
  put32(44, 0x0000FF00);             // green mask
  put32(48, 0x000000FF);             // blue mask
  put32(52, 0xFF000000);             // alpha mask
  put32(56, 0x73524742);             // LCS_sRGB
  put32(108, 4);                     // LCS_GM_IMAGES
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  dib.reserve(124 + pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    // Red and blue swap places to match the masks: RGBA 1, 2, 3, 4 becomes 3, 2, 1, 4.
    dib.push_back(rgba[i * 4 + 2]);
    dib.push_back(rgba[i * 4 + 1]);
    dib.push_back(rgba[i * 4 + 0]);
    dib.push_back(rgba[i * 4 + 3]);
  }
  return dib;
}

}  // namespace

WinResult<std::optional<std::vector<std::string>>> get_clipboard_files(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = open_for(s)) return *failed;
  if (auto failed = s.enter(Call::GetClipboardData)) return *failed;
  return s.clipboard.files;
}

WinResult<std::optional<ClipboardBitmap>> get_clipboard_bitmap(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = open_for(s)) return *failed;
  if (auto failed = s.enter(Call::GetClipboardData)) return *failed;
  return s.clipboard.bitmap;
}

WinResult<void> set_clipboard_bitmap(Machine& machine, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> rgba) {
  // The zero tests guard the division, and dividing instead of multiplying cannot overflow. For 3
  // x 2 pixels, 24 bytes give 24 / 4 / 3 = 2 rows and pass, while 23 give 1 and fail. Surplus
  // bytes are accepted.
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return win_error(kErrorInvalidParameter);
  // Both encodings are made before the mutex is taken, so other callers do not wait for them.
  auto png = encode_rgba_png(width, height, rgba);
  if (!png) return win_error(kErrorInvalidParameter);
  std::vector<std::uint8_t> dib = dib_v5(width, height, rgba);
  std::vector<std::uint8_t> shared_png;
  detail::MachineState& s = machine.state();
  std::unique_lock lock(s.mutex);
  if (auto failed = open_for(s)) return *failed;
  if (auto failed = s.enter(Call::SetClipboardData)) return *failed;
  s.clipboard.empty();
  s.clipboard.image = true;
  const std::size_t pixels = static_cast<std::size_t>(width) * height * 4;
  // Here pixels counts bytes, four to a pixel, so surplus input is left out of the stored bitmap.
  s.clipboard.bitmap = ClipboardBitmap{width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + pixels)};
  // The size is read before the move below empties the vector; the copy for the backing has to be
  // made before it too.
  const std::size_t png_size = png->size();
  std::shared_ptr<DesktopBacking> backing = s.backing;
  if (backing) shared_png = *png;
  // The keys must match what format_name returns, or sessions would not find these entries.
  s.clipboard.formats["PNG"] = detail::ClipboardGlobal{std::move(*png), png_size};
  const std::size_t dib_size = dib.size();
  s.clipboard.formats["CF_DIBV5"] = detail::ClipboardGlobal{std::move(dib), dib_size};
  ++s.clipboard.sequence;
  lock.unlock();
  if (backing) backing->clipboard_png_set(shared_png);
  return win_ok();
}

WinResult<GlobalMemory> global_alloc(Machine& machine, std::size_t size) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GlobalAlloc)) return *failed;
  // The block starts zero-filled at exactly the asked size.
  return GlobalMemory{std::vector<std::uint8_t>(size)};
}

WinResult<void> global_lock(Machine& machine, GlobalMemory&) {
  detail::MachineState& s = machine.state();
  // Locking only gives the call a place to fail; the memory itself is not touched.
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GlobalLock)) return *failed;
  return win_ok();
}

WinResult<ClipboardSession> ClipboardSession::open(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = open_for(s)) return *failed;
  return ClipboardSession(machine);
}

WinResult<std::uint32_t> ClipboardSession::register_format(std::string_view name) {
  detail::MachineState& s = machine_->state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::RegisterClipboardFormat)) return *failed;
  // A name registered before keeps its id, and the counter moves on only for a new name.
  auto [found, added] = s.clipboard.registered.try_emplace(std::string(name), s.clipboard.next_format);
  if (added) ++s.clipboard.next_format;
  return found->second;
}

std::optional<std::size_t> ClipboardSession::data_size(std::uint32_t format) {
  detail::MachineState& s = machine_->state();
  std::lock_guard lock(s.mutex);
  // A failed call and an absent format both come back as no size.
  if (s.enter(Call::GetClipboardData)) return std::nullopt;
  auto found = s.clipboard.formats.find(format_name(s.clipboard, format));
  if (found == s.clipboard.formats.end()) return std::nullopt;
  return found->second.global_size;
}

WinResult<std::vector<std::uint8_t>> ClipboardSession::copy_data(std::uint32_t format) {
  detail::MachineState& s = machine_->state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GlobalLock)) return *failed;
  auto found = s.clipboard.formats.find(format_name(s.clipboard, format));
  if (found == s.clipboard.formats.end()) return win_error(kErrorInvalidHandle);
  std::vector<std::uint8_t> bytes = found->second.bytes;
  // The result has exactly the size data_size reports: shorter bytes are padded with zeros, so 10
  // bytes in a block of 16 gain six, and longer ones are cut.
  bytes.resize(found->second.global_size);
  return bytes;
}

WinResult<void> ClipboardSession::set_data(std::uint32_t format, GlobalMemory memory) {
  detail::MachineState& s = machine_->state();
  std::unique_lock lock(s.mutex);
  if (auto failed = s.enter(Call::SetClipboardData)) return *failed;
  const std::string name = format_name(s.clipboard, format);
  if (name.empty()) return win_error(kErrorInvalidParameter);
  const std::size_t size = memory.bytes.size();
  // Only PNG data goes to the backing; for other formats the null pointer also skips the extra
  // copy.
  std::shared_ptr<DesktopBacking> backing = name == "PNG" ? s.backing : nullptr;
  std::vector<std::uint8_t> shared_png;
  if (backing) shared_png = memory.bytes;
  // Replaces this one format and leaves the others in place, unlike the set_clipboard functions,
  // which call empty() first.
  s.clipboard.formats[name] = detail::ClipboardGlobal{std::move(memory.bytes), size};
  ++s.clipboard.sequence;
  lock.unlock();
  if (backing) backing->clipboard_png_set(shared_png);
  return win_ok();
}

}  // namespace pexolan::win
