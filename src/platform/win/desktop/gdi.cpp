/*
 * Carries out GDI calls on three tables in the machine's state: icons, bitmaps and device
 * contexts. Each call that takes or makes a handle locks the state's mutex and then lets enter()
 * end it with an error before its own checks run. Icons are immutable designs behind shared
 * pointers, and find_design resolves a private handle or a system cursor for copying, querying and
 * drawing. A bitmap and the memory DC it is selected into name each other by handle, so selecting
 * and deleting must keep both sides in step. Drawing goes through the DC to the pixels of its
 * selected bitmap.
 */
#include "platform/win/desktop/gdi.h"

#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/cursor_images.h"
#include "platform/win/machine/machine_state.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace pexolan::win {

namespace {

// Caps a frame at 1024 x 1024 = 1,048,576 pixels, which is 4,194,304 bytes of colour.
constexpr std::int32_t kMaxIconSide = 1024;

// The shapes whose shared handles find_design and destroy_icon recognise. A shape that kIdcShapes
// hands out must be listed here too, or load_cursor would return a handle that the other calls
// reject.
constexpr CursorShape kSystemShapes[] = {
    CursorShape::Arrow,   CursorShape::IBeam, CursorShape::Wait,        CursorShape::Cross,   CursorShape::Hand,
    CursorShape::SizeAll, CursorShape::SizeWe, CursorShape::SizeNs,     CursorShape::No,      CursorShape::AppStarting,
    CursorShape::Help,    CursorShape::SizeNwse, CursorShape::SizeNesw};

struct IdcShape {
  std::uint32_t idc;
  CursorShape shape;
};
constexpr IdcShape kIdcShapes[] = {
    {kIdcArrow, CursorShape::Arrow},       {kIdcIBeam, CursorShape::IBeam},   {kIdcWait, CursorShape::Wait},
    {kIdcCross, CursorShape::Cross},       {kIdcSizeNwse, CursorShape::SizeNwse}, {kIdcSizeNesw, CursorShape::SizeNesw},
    {kIdcSizeWe, CursorShape::SizeWe},     {kIdcSizeNs, CursorShape::SizeNs}, {kIdcSizeAll, CursorShape::SizeAll},
    {kIdcNo, CursorShape::No},             {kIdcHand, CursorShape::Hand},     {kIdcAppStarting, CursorShape::AppStarting},
    {kIdcHelp, CursorShape::Help}};

// Both sides are widened before the multiplication, so the product is not formed in 32 bits. A
// negative side would become a huge count, so sizes have to be checked before they come here.
std::size_t pixel_count(std::int32_t width, std::int32_t height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// The design of a shared system cursor: its picture, colour with alpha.
std::shared_ptr<const IconDesign> system_design(CursorShape shape) {
  auto design = std::make_shared<IconDesign>();
  IconFrame frame;
  frame.width = frame.height = kCursorPictureSize;
  frame.color_bgra = cursor_picture_bgra(shape);
  frame.and_mask.assign(pixel_count(frame.width, frame.height), 0);
  // The mask follows the alpha: a pixel with alpha 0 gets AND bit 1, so the mask bitmap made by
  // get_icon_bitmaps marks the same transparent area as the colours.
  for (std::size_t i = 0; i < frame.and_mask.size(); ++i) frame.and_mask[i] = frame.color_bgra[i * 4 + 3] == 0 ? 1 : 0;
  design->frames.push_back(std::move(frame));
  design->hot_spot = cursor_hot_spot(shape);
  return design;
}

// The design behind a handle, private or shared; null when the handle names none.
std::shared_ptr<const IconDesign> find_design(const detail::GdiState& gdi, Hicon icon) {
  // A private icon shares its stored design with the caller. A system cursor has no entry in
  // gdi.icons, so its design is built anew on each lookup and lives as long as the returned
  // pointer.
  if (auto it = gdi.icons.find(icon); it != gdi.icons.end()) return it->second;
  for (CursorShape shape : kSystemShapes)
    if (system_cursor_handle(shape) == icon) return system_design(shape);
  return nullptr;
}

// Empty masks are allowed and mean all zero bits. A 32 x 32 colour frame needs exactly 4096 colour
// bytes, 0 or 1024 AND bytes and no XOR mask; a monochrome one takes 0 or 1024 bytes for either
// mask. The sides are checked first, so pixel_count sees only positive ones.
bool valid_frame(const IconFrame& f) {
  if (f.width < 1 || f.height < 1 || f.width > kMaxIconSide || f.height > kMaxIconSide) return false;
  const std::size_t n = pixel_count(f.width, f.height);
  if (!f.and_mask.empty() && f.and_mask.size() != n) return false;
  if (f.color_bgra.empty()) return f.xor_mask.empty() || f.xor_mask.size() == n;
  return f.color_bgra.size() == n * 4 && f.xor_mask.empty();
}

// Fourth bytes that are zero throughout mean a picture without alpha, not a fully transparent one,
// and draw_frame then uses the masks. A monochrome frame has no colour bytes, so the result is
// false.
bool has_alpha(const IconFrame& f) {
  for (std::size_t i = 3; i < f.color_bgra.size(); i += 4)
    if (f.color_bgra[i] != 0) return true;
  return false;
}

// An index past the end reads as 0, which is what lets an empty mask stand for all zero bits. A
// set bit is widened to 0xFF so that it can be combined with a whole colour byte.
std::uint8_t mask_bit(const std::vector<std::uint8_t>& mask, std::size_t i) {
  return i < mask.size() && mask[i] != 0 ? 0xFF : 0x00;
}

// A 1-bit bitmap is still stored with four bytes per pixel, so draw_frame and get_di_bits address
// it just like a 32-bit one; bits_per_pixel records the depth to report.
detail::GdiBitmapRecord mono_bitmap(std::int32_t width, std::int32_t height) {
  detail::GdiBitmapRecord bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bits_per_pixel = 1;
  bitmap.bits.assign(pixel_count(width, height) * 4, 0);
  return bitmap;
}

void set_mono(detail::GdiBitmapRecord& bitmap, std::size_t pixel, std::uint8_t v) {
  std::uint8_t* p = bitmap.bits.data() + pixel * 4;
  p[0] = p[1] = p[2] = v;
}

// Draws one picture scaled into the bitmap at (x, y).
void draw_frame(const IconFrame& f, detail::GdiBitmapRecord& target, std::int32_t x, std::int32_t y, std::int32_t cx,
                std::int32_t cy) {
  const bool alpha = has_alpha(f);
  const bool mono = f.color_bgra.empty();
  for (std::int32_t row = 0; row < cy; ++row) {
    const std::int32_t ty = y + row;
    // Target rows and columns outside the bitmap are skipped one at a time, so a picture may hang
    // over an edge, or start at a negative position, without its scale changing.
    if (ty < 0 || ty >= target.height) continue;
    // Picks the nearest source row at or below the exact position: a 32-row picture drawn 64 high
    // maps row 63 to 63 * 32 / 64 = 31, its last row. The product is taken in 64 bits because cy
    // has no upper limit. With cy 0 the loop does not run, so nothing is divided by zero.
    const std::int32_t sy = static_cast<std::int32_t>(static_cast<std::int64_t>(row) * f.height / cy);
    for (std::int32_t col = 0; col < cx; ++col) {
      const std::int32_t tx = x + col;
      if (tx < 0 || tx >= target.width) continue;
      const std::int32_t sx = static_cast<std::int32_t>(static_cast<std::int64_t>(col) * f.width / cx);
      const std::size_t si = static_cast<std::size_t>(sy) * f.width + sx;
      std::uint8_t* d = target.bits.data() + (static_cast<std::size_t>(ty) * target.width + tx) * 4;
      if (alpha) {
        const std::uint8_t* s = f.color_bgra.data() + si * 4;
        const unsigned a = s[3];
        // Source over target, with 127 added to round to the nearest value: 200 at alpha 128 over
        // 100 gives (200 * 128 + 100 * 127 + 127) / 255 = 150. Alpha 255 stores the source exactly
        // and alpha 0 leaves the target as it was.
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
        d[3] = static_cast<std::uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
        continue;
      }
      const std::uint8_t and_bits = mask_bit(f.and_mask, si);
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t xor_bits = mono ? mask_bit(f.xor_mask, si) : f.color_bgra[si * 4 + c];
        // AND 0 replaces the pixel with the picture's value. AND 1 keeps it where the picture is 0
        // and inverts it where the XOR bit is set. The target's fourth byte is left alone on this
        // path.
        d[c] = static_cast<std::uint8_t>((d[c] & and_bits) ^ xor_bits);
      }
    }
  }
}

}  // namespace

bool valid_icon_design(const IconDesign& design) {
  return !design.frames.empty() && std::all_of(design.frames.begin(), design.frames.end(), valid_frame);
}

WinResult<Hicon> create_icon(Machine& machine, const IconDesign& design) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::CreateIconIndirect)) return *failed;
  if (!valid_icon_design(design)) return win_error(kErrorInvalidParameter);
  const Hicon handle = s.new_handle();
  // The table holds its own copy of the design, so changes the caller makes to its design
  // afterwards do not reach the icon.
  s.gdi.icons.emplace(handle, std::make_shared<const IconDesign>(design));
  return handle;
}

WinResult<Hicon> copy_icon(Machine& machine, Hicon icon) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::CopyIcon)) return *failed;
  auto design = find_design(s.gdi, icon);
  if (!design) return win_error(kErrorInvalidCursorHandle);
  const Hicon handle = s.new_handle();
  // The new handle shares the design instead of duplicating its pixels. Designs are const, and the
  // shared pointer keeps this one alive after the original icon is destroyed.
  s.gdi.icons.emplace(handle, std::move(design));
  return handle;
}

WinResult<void> destroy_icon(Machine& machine, Hicon icon) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::DestroyIcon)) return *failed;
  if (s.gdi.icons.erase(icon) == 1) return win_ok();
  // Destroying a shared cursor succeeds without changing anything, so the handle goes on working.
  for (CursorShape shape : kSystemShapes)
    if (system_cursor_handle(shape) == icon) return win_ok();
  return win_error(kErrorInvalidCursorHandle);
}

WinResult<Hicon> load_cursor(Machine& machine, std::uint32_t idc) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::LoadCursor)) return *failed;
  // Returns the shape's shared handle and adds no entry to gdi.icons, so the result needs no
  // release and live_gdi_objects does not count it.
  for (const IdcShape& entry : kIdcShapes)
    if (entry.idc == idc) return system_cursor_handle(entry.shape);
  return win_error(kErrorResourceNameNotFound);
}

WinResult<IconBitmaps> get_icon_bitmaps(Machine& machine, Hicon icon) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetIconInfo)) return *failed;
  auto design = find_design(s.gdi, icon);
  if (!design) return win_error(kErrorInvalidCursorHandle);
  // Stores a bitmap under a fresh handle. The caller owns it from then on, and it stays in the
  // table until delete_object.
  auto keep = [&s](detail::GdiBitmapRecord bitmap) {
    const Hbitmap handle{s.new_handle()};
    s.gdi.bitmaps.emplace(handle_value(handle), std::move(bitmap));
    return handle;
  };
  const IconFrame& f = design->frames.front();
  const std::size_t n = pixel_count(f.width, f.height);
  const bool mono = f.color_bgra.empty();
  IconBitmaps out;
  out.is_icon = design->is_icon;
  out.hot_spot = design->hot_spot;
  // A monochrome icon puts both masks in one bitmap: a 32 x 32 picture gives a 32 x 64 mask, with
  // the AND bits in pixels 0 to 1023 and the XOR bits from pixel n = 1024, the start of row 32.
  auto mask = mono_bitmap(f.width, mono ? f.height * 2 : f.height);
  for (std::size_t i = 0; i < n; ++i) {
    set_mono(mask, i, mask_bit(f.and_mask, i));
    if (mono) set_mono(mask, n + i, mask_bit(f.xor_mask, i));
  }
  out.mask = keep(std::move(mask));
  if (!mono) {
    detail::GdiBitmapRecord color;
    color.width = f.width;
    color.height = f.height;
    color.bits = f.color_bgra;
    out.color = keep(std::move(color));
  }
  return out;
}

// The row size is worked out from the reported depth, not from the four bytes per pixel in
// storage: a 1-bit bitmap 33 pixels wide gives (33 + 15) / 16 * 2 = 6 bytes.
WinResult<BitmapObject> get_bitmap_object(Machine& machine, Hbitmap bitmap) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetObject)) return *failed;
  auto it = s.gdi.bitmaps.find(handle_value(bitmap));
  if (it == s.gdi.bitmaps.end()) return win_error(kErrorInvalidHandle);
  const detail::GdiBitmapRecord& b = it->second;
  BitmapObject out;
  out.width = b.width;
  out.height = b.height;
  out.bits_per_pixel = b.bits_per_pixel;
  // Rows are padded to whole 16-bit words.
  out.width_bytes = ((b.width * b.bits_per_pixel + 15) / 16) * 2;
  return out;
}

WinResult<void> delete_object(Machine& machine, Hbitmap bitmap) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::DeleteObject)) return *failed;
  auto it = s.gdi.bitmaps.find(handle_value(bitmap));
  if (it == s.gdi.bitmaps.end()) return win_error(kErrorInvalidHandle);
  // A DC still refers to this bitmap by handle, so it has to be deselected, or its DC deleted,
  // before it can go.
  if (it->second.selected_in != 0) return win_error(kErrorInvalidParameter);
  s.gdi.bitmaps.erase(it);
  return win_ok();
}

WinResult<Hdc> get_dc(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetDC)) return *failed;
  const std::uint64_t handle = s.new_handle();
  // A screen DC has no bitmap selected. The flag also decides how it is given back: release_dc
  // takes only screen DCs and delete_dc only memory DCs.
  s.gdi.dcs.emplace(handle, detail::GdiDcRecord{true, 0});
  return Hdc{handle};
}

WinResult<void> release_dc(Machine& machine, Hdc dc) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::ReleaseDC)) return *failed;
  auto it = s.gdi.dcs.find(handle_value(dc));
  if (it == s.gdi.dcs.end() || !it->second.screen) return win_error(kErrorInvalidHandle);
  s.gdi.dcs.erase(it);
  return win_ok();
}

WinResult<Hdc> create_compatible_dc(Machine& machine, Hdc dc) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::CreateCompatibleDC)) return *failed;
  if (dc != kNoDc && !s.gdi.dcs.contains(handle_value(dc))) return win_error(kErrorInvalidHandle);
  // One stock handle serves all memory DCs and is made on first use. It has no record in
  // gdi.bitmaps, so it can be selected in many DCs at once and is not counted as a live object.
  if (s.gdi.stock_bitmap == 0) s.gdi.stock_bitmap = s.new_handle();
  const std::uint64_t handle = s.new_handle();
  s.gdi.dcs.emplace(handle, detail::GdiDcRecord{false, s.gdi.stock_bitmap});
  return Hdc{handle};
}

WinResult<void> delete_dc(Machine& machine, Hdc dc) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::DeleteDC)) return *failed;
  auto it = s.gdi.dcs.find(handle_value(dc));
  if (it == s.gdi.dcs.end() || it->second.screen) return win_error(kErrorInvalidHandle);
  // Without this the bitmap would stay marked as selected into a DC that no longer exists, and
  // delete_object and get_di_bits would keep refusing it. For the stock bitmap the lookup finds
  // nothing.
  if (auto b = s.gdi.bitmaps.find(it->second.selected); b != s.gdi.bitmaps.end()) b->second.selected_in = 0;
  s.gdi.dcs.erase(it);
  return win_ok();
}

WinResult<Hbitmap> select_bitmap(Machine& machine, Hdc dc, Hbitmap bitmap) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::SelectObject)) return *failed;
  auto d = s.gdi.dcs.find(handle_value(dc));
  if (d == s.gdi.dcs.end() || d->second.screen) return win_error(kErrorInvalidHandle);
  const std::uint64_t wanted = handle_value(bitmap);
  auto b = s.gdi.bitmaps.find(wanted);
  // The stock bitmap skips these checks because it has no record. Everything is checked before the
  // first change, so a failed call leaves the old selection in place.
  if (wanted != s.gdi.stock_bitmap) {
    if (b == s.gdi.bitmaps.end()) return win_error(kErrorInvalidHandle);
    if (b->second.selected_in != 0 && b->second.selected_in != d->first) return win_error(kErrorInvalidParameter);
  }
  const std::uint64_t previous = d->second.selected;
  // The old bitmap is unmarked before the new one is marked. When both are the same bitmap, the
  // opposite order would leave it selected but marked as free.
  if (auto p = s.gdi.bitmaps.find(previous); p != s.gdi.bitmaps.end()) p->second.selected_in = 0;
  if (b != s.gdi.bitmaps.end()) b->second.selected_in = d->first;
  d->second.selected = wanted;
  return Hbitmap{previous};
}

WinResult<DibSection> create_dib_section(Machine& machine, Hdc dc, const BitmapInfoHeader& header,
                                         std::uint32_t usage) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::CreateDIBSection)) return *failed;
  if (dc != kNoDc && !s.gdi.dcs.contains(handle_value(dc))) return win_error(kErrorInvalidHandle);
  // Widened before negating, since -2147483648 has no positive 32-bit counterpart; here it becomes
  // 2147483648 and fails the 8192 limit.
  const std::int64_t height = header.height < 0 ? -static_cast<std::int64_t>(header.height) : header.height;
  if (header.size != 40 || header.planes != 1 || header.bit_count != 32 || header.compression != 0 ||
      usage != kDibRgbColors || header.width < 1 || header.width > 8192 || height < 1 || height > 8192)
    return win_error(kErrorInvalidParameter);
  detail::GdiBitmapRecord bitmap;
  bitmap.width = header.width;
  bitmap.height = static_cast<std::int32_t>(height);
  bitmap.bottom_up = header.height > 0;
  bitmap.bits.assign(pixel_count(bitmap.width, bitmap.height) * 4, 0);
  const std::uint64_t handle = s.new_handle();
  // The span handed out must cover the stored record's pixels, not those of the local, so it is
  // taken after the move into the table.
  auto& stored = s.gdi.bitmaps.emplace(handle, std::move(bitmap)).first->second;
  return DibSection{Hbitmap{handle}, std::span<std::uint8_t>(stored.bits)};
}

WinResult<void> draw_icon_ex(Machine& machine, Hdc dc, std::int32_t x, std::int32_t y, Hicon icon,
                             std::int32_t cx, std::int32_t cy, std::uint32_t step, std::uint32_t flags) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::DrawIconEx)) return *failed;
  if (flags != kDiNormal || cx < 0 || cy < 0) return win_error(kErrorInvalidParameter);
  auto d = s.gdi.dcs.find(handle_value(dc));
  if (d == s.gdi.dcs.end() || d->second.screen) return win_error(kErrorInvalidHandle);
  auto design = find_design(s.gdi, icon);
  if (!design) return win_error(kErrorInvalidCursorHandle);
  std::size_t index = 0;
  // Only an animated cursor looks at the step: with three frames, steps 0 to 2 are drawn and 3
  // fails. A still picture uses frame 0 whatever the step is.
  if (design->frames.size() > 1) {
    if (step >= design->frames.size()) return win_error(kErrorInvalidParameter);
    index = step;
  }
  const IconFrame& f = design->frames[index];
  auto target = s.gdi.bitmaps.find(d->second.selected);
  if (target == s.gdi.bitmaps.end()) return win_ok();  // the 1 x 1 stock bitmap: nothing to see
  detail::GdiBitmapRecord& bitmap = target->second;
  if (bitmap.bottom_up) {
    // Drawn in top-down order and turned back, so callers see the rows they expect.
    detail::GdiBitmapRecord flipped = bitmap;
    const std::size_t row = static_cast<std::size_t>(bitmap.width) * 4;
    for (std::int32_t r = 0; r < bitmap.height; ++r)
      std::memcpy(flipped.bits.data() + r * row, bitmap.bits.data() + (bitmap.height - 1 - r) * row, row);
    draw_frame(f, flipped, x, y, cx == 0 ? f.width : cx, cy == 0 ? f.height : cy);
    // The rows are copied back into the existing buffer. Moving the flipped vector in instead
    // would leave the span from create_dib_section pointing at freed memory.
    for (std::int32_t r = 0; r < bitmap.height; ++r)
      std::memcpy(bitmap.bits.data() + (bitmap.height - 1 - r) * row, flipped.bits.data() + r * row, row);
    return win_ok();
  }
  draw_frame(f, bitmap, x, y, cx == 0 ? f.width : cx, cy == 0 ? f.height : cy);
  return win_ok();
}

WinResult<std::uint32_t> get_di_bits(Machine& machine, Hdc dc, Hbitmap bitmap, std::uint32_t start_line,
                                     std::uint32_t lines, std::span<std::uint8_t> out,
                                     const BitmapInfoHeader& header) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  if (auto failed = s.enter(Call::GetDIBits)) return *failed;
  if (!s.gdi.dcs.contains(handle_value(dc))) return win_error(kErrorInvalidHandle);
  auto it = s.gdi.bitmaps.find(handle_value(bitmap));
  if (it == s.gdi.bitmaps.end()) return win_error(kErrorInvalidHandle);
  const detail::GdiBitmapRecord& b = it->second;
  if (b.selected_in != 0 || header.bit_count != 32 || header.compression != 0 || header.width != b.width)
    return win_error(kErrorInvalidParameter);
  const std::uint32_t height = static_cast<std::uint32_t>(b.height);
  // Also keeps height - start_line below from wrapping round. Only the sign of header.height is
  // used; the row count comes from the bitmap.
  if (start_line >= height) return std::uint32_t{0};
  const std::uint32_t count = std::min(lines, height - start_line);
  const std::size_t row = static_cast<std::size_t>(b.width) * 4;
  // Checked against the clamped count, so asking for more lines than the bitmap has does not call
  // for a larger buffer.
  if (out.size() < row * count) return win_error(kErrorInvalidParameter);
  const bool top_down = header.height < 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Top-down lines count from the top row, bottom-up ones from the bottom row.
    const std::uint32_t line = start_line + i;
    const std::uint32_t stored_row = top_down != b.bottom_up ? line : height - 1 - line;
    std::memcpy(out.data() + i * row, b.bits.data() + stored_row * row, row);
    // Drawing a picture with alpha into a 1-bit bitmap can leave a value in the fourth byte, so it
    // is cleared in the output.
    if (b.bits_per_pixel == 1)
      for (std::size_t p = 3; p < row; p += 4) out[i * row + p] = 0;
  }
  return count;
}

// Counts table entries, so shared cursors and the stock bitmap are left out. It does not go
// through enter().
std::size_t live_gdi_objects(Machine& machine) {
  detail::MachineState& s = machine.state();
  std::lock_guard lock(s.mutex);
  return s.gdi.bitmaps.size() + s.gdi.dcs.size() + s.gdi.icons.size();
}

}  // namespace pexolan::win
