// GDI: icons and cursors with their bitmaps, device contexts, DIB sections and the
// drawing of an icon into a bitmap, as CreateIconIndirect, CopyIcon, GetIconInfo,
// GetObjectW, GetDC, CreateCompatibleDC, CreateDIBSection, SelectObject, DrawIconEx,
// GetDIBits and their releases give them.
//
// An icon (or cursor: the same object) is either a colour picture with an AND mask
// (the colour's fourth byte, when any pixel has one, is its alpha) or a monochrome
// picture whose mask bitmap holds the AND half above the XOR half. An animated
// cursor has several pictures, drawn by their step number. The system cursors
// (cursor.h system_cursor_handle, load_cursor) are shared: they are never destroyed.
//
// Every icon, bitmap and device context that a call makes counts as a live object
// until its release; live_gdi_objects() tells how many there are.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pexolan::win {

enum class Hbitmap : std::uint64_t {};
enum class Hdc : std::uint64_t {};
// HICON and HCURSOR: the handle numbers CursorInfo::cursor_handle carries.
using Hicon = std::uint64_t;

inline constexpr Hdc kNoDc{0};

constexpr std::uint64_t handle_value(Hbitmap h) { return static_cast<std::uint64_t>(h); }
constexpr std::uint64_t handle_value(Hdc h) { return static_cast<std::uint64_t>(h); }

inline constexpr std::uint32_t kErrorInvalidCursorHandle = 1402;
inline constexpr std::uint32_t kErrorResourceNameNotFound = 1814;

// ---- Designing icons (what an application hands to CreateIconIndirect) ----

struct IconFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // B, G, R and a fourth byte per pixel, rows top to bottom; empty: a monochrome picture.
  std::vector<std::uint8_t> color_bgra;
  // One byte per pixel, non-zero = the AND bit (the background shows through); empty: all 0.
  std::vector<std::uint8_t> and_mask;
  // Monochrome pictures only: one byte per pixel, non-zero = the XOR bit.
  std::vector<std::uint8_t> xor_mask;
};

struct IconDesign {
  std::vector<IconFrame> frames;  // one for a still picture; more for an animated cursor
  Point hot_spot;
  bool is_icon = false;
};

// What CreateIconIndirect accepts: at least one frame, each of size 1 to 1024 with
// buffers that match it.
bool valid_icon_design(const IconDesign& design);
// CreateIconIndirect (animated cursors too). ERROR_INVALID_PARAMETER for a design
// that is not valid.
WinResult<Hicon> create_icon(Machine& machine, const IconDesign& design);
// CopyIcon: a private copy of any icon or cursor, shared ones included.
WinResult<Hicon> copy_icon(Machine& machine, Hicon icon);
// DestroyIcon: frees a private icon; a shared cursor is left as it is.
WinResult<void> destroy_icon(Machine& machine, Hicon icon);

// LoadCursorW(NULL, IDC_...): the shared system cursor; ERROR_RESOURCE_NAME_NOT_FOUND
// for a value that names none.
inline constexpr std::uint32_t kIdcArrow = 32512;
inline constexpr std::uint32_t kIdcIBeam = 32513;
inline constexpr std::uint32_t kIdcWait = 32514;
inline constexpr std::uint32_t kIdcCross = 32515;
inline constexpr std::uint32_t kIdcSizeNwse = 32642;
inline constexpr std::uint32_t kIdcSizeNesw = 32643;
inline constexpr std::uint32_t kIdcSizeWe = 32644;
inline constexpr std::uint32_t kIdcSizeNs = 32645;
inline constexpr std::uint32_t kIdcSizeAll = 32646;
inline constexpr std::uint32_t kIdcNo = 32648;
inline constexpr std::uint32_t kIdcHand = 32649;
inline constexpr std::uint32_t kIdcAppStarting = 32650;
inline constexpr std::uint32_t kIdcHelp = 32651;
WinResult<Hicon> load_cursor(Machine& machine, std::uint32_t idc);

// ---- Icon information and bitmaps ----

// GetIconInfo: the hot spot and new bitmaps of the icon's first picture, which the
// caller deletes: the mask (1 bit per pixel; twice the height for a monochrome
// icon) and, for a colour icon, the colour bitmap (32 bits per pixel).
struct IconBitmaps {
  bool is_icon = false;
  Point hot_spot;
  Hbitmap mask{};
  std::optional<Hbitmap> color;
};
WinResult<IconBitmaps> get_icon_bitmaps(Machine& machine, Hicon icon);

// GetObjectW of a bitmap (the 32-byte BITMAP).
struct BitmapObject {
  std::int32_t type = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t width_bytes = 0;
  std::uint16_t planes = 1;
  std::uint16_t bits_per_pixel = 0;
};
WinResult<BitmapObject> get_bitmap_object(Machine& machine, Hbitmap bitmap);

// DeleteObject of a bitmap; fails (ERROR_INVALID_PARAMETER) while it is selected into a DC.
WinResult<void> delete_object(Machine& machine, Hbitmap bitmap);

// ---- Device contexts ----

// GetDC(NULL): the screen's DC, given back with release_dc.
WinResult<Hdc> get_dc(Machine& machine);
WinResult<void> release_dc(Machine& machine, Hdc dc);
// CreateCompatibleDC of the screen DC (or kNoDc): a memory DC holding a 1 x 1 stock bitmap.
WinResult<Hdc> create_compatible_dc(Machine& machine, Hdc dc);
// DeleteDC: the bitmap selected into it is left to its owner.
WinResult<void> delete_dc(Machine& machine, Hdc dc);
// SelectObject of a bitmap into a memory DC: the bitmap selected before. A bitmap
// already selected into another DC, or a screen DC, fails.
WinResult<Hbitmap> select_bitmap(Machine& machine, Hdc dc, Hbitmap bitmap);

// The BITMAPINFOHEADER of 32-bit DIBs; a negative height is a top-down bitmap.
struct BitmapInfoHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 32;
  std::uint32_t compression = 0;  // BI_RGB
};
inline constexpr std::uint32_t kDibRgbColors = 0;

// CreateDIBSection: a bitmap whose pixels the caller writes directly, 4 bytes a
// pixel in the header's row order, zeroed. The bits live until the bitmap is deleted.
struct DibSection {
  Hbitmap bitmap{};
  std::span<std::uint8_t> bits;
};
WinResult<DibSection> create_dib_section(Machine& machine, Hdc dc, const BitmapInfoHeader& header,
                                         std::uint32_t usage);

inline constexpr std::uint32_t kDiMask = 0x1;
inline constexpr std::uint32_t kDiImage = 0x2;
inline constexpr std::uint32_t kDiNormal = 0x3;

// DrawIconEx into the bitmap selected into a memory DC, scaled to cx x cy (0: the
// picture's own size). DI_NORMAL: a colour picture with alpha is blended over the
// pixels; otherwise each pixel becomes (pixel AND mask) XOR picture. The step picks
// the picture of an animated cursor (a step past its last picture fails); a still
// picture ignores it. Only DI_NORMAL is drawn.
WinResult<void> draw_icon_ex(Machine& machine, Hdc dc, std::int32_t x, std::int32_t y, Hicon icon,
                             std::int32_t cx, std::int32_t cy, std::uint32_t step, std::uint32_t flags);

// GetDIBits into a 32-bit buffer laid out as the header says: `lines` rows from
// `start_line`; monochrome pixels read as (0, 0, 0) or (255, 255, 255) with a 0
// fourth byte. Gives the number of lines copied; fails for a bitmap selected into a
// DC, a header that is not 32-bit BI_RGB, or a buffer too small for the lines.
WinResult<std::uint32_t> get_di_bits(Machine& machine, Hdc dc, Hbitmap bitmap, std::uint32_t start_line,
                                     std::uint32_t lines, std::span<std::uint8_t> out,
                                     const BitmapInfoHeader& header);

// Icons, bitmaps and DCs made by the calls above and not released yet.
std::size_t live_gdi_objects(Machine& machine);

}  // namespace pexolan::win
