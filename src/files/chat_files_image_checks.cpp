// The checks of pictures and GIF sources that need nothing but the input.
#include "common/encoding.h"
#include "common/web_url.h"
#include "common/white_space.h"
#include "files/chat_files_images.h"

#include <gif_lib.h>
#include <stb/stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace pexolan::files {

namespace {

// Checks and decodes picture bytes held in memory, keeping nothing between calls.
// `decode_image_data` unwraps Base64 and hands the bytes to the WebP decoder or to stb_image;
// either way the result is RGBA with four bytes a pixel and no gaps between rows.
// `split_gif_source` sorts a source into GIF bytes, which must pass `validate_clipboard_gif`, or a
// web address, which must pass `fetchable_gif_url`. `has_image_signature` compares leading bytes
// and decodes nothing.
constexpr std::string_view kInvalidGif = "Invalid clipboard GIF";
constexpr std::string_view kClipboardTooLarge = "Clipboard image too large";
// Pixels a decoded picture may take; a small file declaring a huge picture is
// refused before its pixels are allocated.
constexpr std::uint64_t kMaxDecodedPixelBytes = kMaxClipboardBitmapBytes;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  // The length is tested first, so input that is too short gives false and `memcmp` never reads
  // past its end.
  return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

struct GifReader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

int read_gif_bytes(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<GifReader*>(gif->UserData);
  // `at` grows by no more than what is left, so the subtraction cannot wrap. At the end of the
  // input the count is 0, which giflib takes as a failed read.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                              reader->bytes.size() - reader->at);
  std::memcpy(out, reader->bytes.data() + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}

Result<DecodedImage> decode_webp(std::span<const std::uint8_t> bytes) {
  int width = 0;
  int height = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0) return fail("Invalid WebP image");
  // Multiplied in 64 bits because the product can exceed an `int`. A picture of 8192 x 8192 takes
  // exactly 268,435,456 bytes and passes; one more column is refused.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > kMaxDecodedPixelBytes) {
    return fail("Image too large");
  }
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(), width * 4) == nullptr) {
    return fail("Invalid WebP image");
  }
  return image;
}

}  // namespace

Result<std::vector<std::uint8_t>> validate_clipboard_gif(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < 6 || bytes.size() > kMaxGifBytes || !(starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a"))) {
    return fail(std::string(kInvalidGif));
  }
  GifReader reader{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, read_gif_bytes, &error);
  if (gif == nullptr) return fail(std::string(kInvalidGif));
  // The sides are read before the close, which frees `gif`. Opening reads only as far as the
  // logical screen, so no frame is decoded here.
  const int width = gif->SWidth;
  const int height = gif->SHeight;
  DGifCloseFile(gif, &error);
  // A side of zero gets the same message as one above the limit.
  if (width <= 0 || height <= 0 || width > static_cast<int>(kMaxGifSide) || height > static_cast<int>(kMaxGifSide)) {
    return fail(std::string(kClipboardTooLarge));
  }
  return bytes;
}

Result<DecodedImage> decode_image_data(std::string_view text) {
  constexpr std::string_view kMarker = ";base64,";
  std::string_view payload = text;
  // What stands before the marker is dropped unread, so the format is decided by the bytes and not
  // by the declared type. Text without a marker is taken as Base64 from its first character.
  if (auto marker = text.find(kMarker); marker != std::string_view::npos) payload = text.substr(marker + kMarker.size());
  payload = trim_unicode_white_space(payload);
  auto bytes = base64_decode(payload);
  if (!bytes) return bytes.error();
  if (bytes->size() > kMaxCopiedImageBytes) return fail("Image too large");
  const std::span<const std::uint8_t> file(*bytes);
  // Bytes 4 to 7 of a RIFF file hold its length, so the two marks are compared on either side of
  // them. WebP is split off because stb_image does not read it.
  if (file.size() >= 12 && starts_with(file, "RIFF") && starts_with(file, "WEBP", 8)) return decode_webp(file);
  // The cast loses nothing, since the size was just held to 67,108,864.
  const int length = static_cast<int>(file.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  // Reads only the picture's header, so the sides can be judged before the full decode allocates
  // memory.
  if (stbi_info_from_memory(file.data(), length, &width, &height, &channels) == 0) {
    return fail(std::string(stbi_failure_reason() ? stbi_failure_reason() : "unknown image type"));
  }
  // The codec refuses an empty PNG, but a GIF whose screen and frame have no width or
  // no height still "decodes", to a picture without a single pixel; it gets the PNG's
  // refusal.
  if (width <= 0 || height <= 0) return fail("0-pixel image");
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > kMaxDecodedPixelBytes) {
    return fail("Image too large");
  }
  // The 4 asks for RGBA whatever the file holds, while `channels` receives the file's own count;
  // sizes must therefore use 4 and not `channels`. The smart pointer frees the pixels on each way
  // out.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(file.data(), length, &width, &height, &channels, 4), &stbi_image_free);
  if (!pixels) return fail(std::string(stbi_failure_reason() ? stbi_failure_reason() : "image decoding failed"));
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  return image;
}

std::optional<std::string> fetchable_gif_url(std::string_view text) {
  // One reading of the URL for the check and the fetch: the client is handed the
  // parser's serialization, so it connects to the host that was checked (a text such
  // as "http://user\@host/" has the host "user" here, but reads as user and host to
  // a parser that ends the authority only at "/").
  auto url = parse_web_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (!url->host || url->host->kind == UrlHostKind::Empty) return std::nullopt;
  url->fragment.reset();  // never sent
  return url->serialize();
}

Result<std::variant<std::vector<std::uint8_t>, std::string>> split_gif_source(std::string text) {
  using Split = std::variant<std::vector<std::uint8_t>, std::string>;
  // The comparison is exact, including case. A data URL of another type or spelling falls through
  // to the URL check, which refuses its scheme.
  if (text.size() >= kGifDataUrlPrefix.size() && text.compare(0, kGifDataUrlPrefix.size(), kGifDataUrlPrefix) == 0) {
    const std::string_view payload = std::string_view(text).substr(kGifDataUrlPrefix.size());
    // 16,777,216 bytes make 22,369,624 Base64 characters, which fits under this limit. Longer text
    // is refused before it is decoded, and the exact byte limit is applied to the result.
    if (payload.size() > kMaxGifDataUrlPayload) return fail(std::string(kClipboardTooLarge));
    auto bytes = base64_decode(payload);
    if (!bytes) return fail(std::string(kInvalidGif));
    auto gif = validate_clipboard_gif(std::move(*bytes));
    if (!gif) return gif.error();
    return Split(std::move(*gif));
  }
  auto url = fetchable_gif_url(text);
  if (!url) return fail("Invalid clipboard GIF URL");
  return Split(std::move(*url));
}

// A match says only that the beginning looks right; the rest may still fail to decode.
bool has_image_signature(std::span<const std::uint8_t> bytes) {
  // Marks holding a zero byte need their length spelled out. Without it the view would end at the
  // first zero, and the one that starts with zero would become empty and match any input.
  static constexpr std::array<std::string_view, 19> kPrefixes = {
      std::string_view("\x89PNG\r\n\x1a\n", 8),
      std::string_view("\xff\xd8\xff", 3),
      "GIF89a",
      "GIF87a",
      std::string_view("MM\x00\x2a", 4),
      std::string_view("II\x2a\x00", 4),
      "DDS ",
      "BM",
      std::string_view("\x00\x00\x01\x00", 4),
      "#?RADIANCE",
      std::string_view("\x76\x2f\x31\x01", 4),
      "qoif",
      "P1", "P2", "P3", "P4", "P5", "P6", "P7",
  };
  for (std::string_view prefix : kPrefixes) {
    if (starts_with(bytes, prefix)) return true;
  }
  if (starts_with(bytes, "farbfeld")) return true;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return true;
  // The first four bytes are the big-endian size of the leading box, so two zeros mean a box
  // shorter than 65,536 bytes.
  if (starts_with(bytes, std::string_view("\x00\x00", 2)) && starts_with(bytes, "ftypavif", 4)) return true;
  return false;
}

}  // namespace pexolan::files
