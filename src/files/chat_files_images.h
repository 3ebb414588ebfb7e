// Clipboard pictures as chat files, pictures put on the clipboard, and previews of
// shared or received pictures.
#pragma once

#include "common/result.h"
#include "files/chat_files.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace pexolan::win {
class Machine;
}

namespace pexolan::files {

inline constexpr std::size_t kMaxGifBytes = 16'777'216;
inline constexpr std::uint32_t kMaxGifSide = 8192;
inline constexpr std::size_t kMaxGifDataUrlPayload = 22'369'625;
inline constexpr std::size_t kMaxClipboardFiles = 32;
inline constexpr std::uint64_t kMaxClipboardBitmapBytes = 268'435'456;
inline constexpr std::size_t kMaxCopiedImageBytes = 67'108'864;
inline constexpr std::size_t kMaxPreviewBytes = 16'777'216;
inline constexpr std::string_view kGifDataUrlPrefix = "data:image/gif;base64,";

struct ClipboardItem {
  std::filesystem::path path;
  bool temporary = false;  // a picture saved by this program
};

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// <local data>/Kimbrask/chat-clipboard; none without a local data folder.
std::optional<std::filesystem::path> chat_clipboard_dir();
// The bytes when they are a GIF87a/GIF89a file whose logical screen is 1 to 8192 on
// each side.
Result<std::vector<std::uint8_t>> validate_clipboard_gif(std::vector<std::uint8_t> bytes);
// The first accepted GIF under "GIF", then "image/gif"; none otherwise.
std::optional<std::vector<std::uint8_t>> read_clipboard_gif(win::Machine& machine);
// Adds the GIF under "GIF" to what the clipboard holds.
Result<void> write_clipboard_gif(win::Machine& machine, const std::vector<std::uint8_t>& bytes);
// Base64 of an image file, or a data URL of one, decoded to RGBA.
Result<DecodedImage> decode_image_data(std::string_view text);
// The GIF of a "gifSource": a GIF data URL, or an http(s) URL fetched.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> resolve_gif_source(std::string text);
// A "gifSource" split: the checked GIF of a data URL, or the URL to fetch.
Result<std::variant<std::vector<std::uint8_t>, std::string>> split_gif_source(std::string text);
// For a "gifSource" that is no data URL: when it is an http or https URL (by the URL
// Standard) without user name or password, the URL to hand the HTTP client (its
// serialization, without fragment); else none.
std::optional<std::string> fetchable_gif_url(std::string_view text);
// What the clipboard holds, as files to register: its file list, else the GIF given
// or found, else its bitmap saved as a PNG.
Result<std::vector<ClipboardItem>> collect_clipboard_files(win::Machine& machine,
                                                           std::optional<std::vector<std::uint8_t>> gif);
Result<void> place_image_on_clipboard(win::Machine& machine, std::string_view text);
// Whether the bytes begin with the signature of an image format a preview shows.
bool has_image_signature(std::span<const std::uint8_t> bytes);
Result<std::string> load_image_preview(const std::filesystem::path& path);

boost::asio::awaitable<Result<std::vector<ChatFileInfo>>> paste_chat_files(Runtime& runtime, ChatFileState& state,
                                                                            win::Machine& machine,
                                                                            std::optional<std::string> gif_source);
boost::asio::awaitable<Result<void>> copy_chat_image(Runtime& runtime, win::Machine& machine, std::string data);
boost::asio::awaitable<Result<std::string>> read_chat_image_preview(Runtime& runtime, ChatFileState& state,
                                                                    std::string id);

}  // namespace pexolan::files
