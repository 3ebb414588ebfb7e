/*
 * Encodes an RGBA picture as a PNG file in memory through libpng. encode_rgba_png checks the
 * dimensions against the buffer, then write_png drives libpng, whose write callback appends to the
 * PngSink. On an error libpng calls png_fail, which stores the text in the sink and jumps back
 * into write_png, so the caller gets an ordinary failed Result.
 */
#include "common/png_encode.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <string>

namespace pexolan {

namespace {

constexpr int kPngCompressionLevel = 6;

// What libpng's callbacks write into; lives in the caller's frame, outside the
// setjmp frame.
struct PngSink {
  std::vector<std::uint8_t> bytes;
  char error[200] = {};
  std::jmp_buf jump;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + length);
}

// Needed although it does nothing: given a null flush function, libpng uses its default, which
// treats the sink pointer as a FILE*.
void png_flush_nothing(png_structp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  // Copied before the jump, because the message can live in a stack frame that the jump discards;
  // text beyond 199 bytes is cut.
  std::snprintf(sink->error, sizeof(sink->error), "%s", message ? message : "PNG encoder error");
  std::longjmp(sink->jump, 1);
}

void png_warn_nothing(png_structp, png_const_charp) {}

// Only trivially destructible locals here: libpng's errors jump back to setjmp.
bool write_png(PngSink& sink, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn_nothing);
  if (png == nullptr) {
    std::snprintf(sink.error, sizeof(sink.error), "%s", "PNG encoder could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Must come before the calls below, since their errors land here a second time with a non-zero
  // value. Keep png and info unmodified after setjmp, or their values are indeterminate after a
  // jump.
  if (info == nullptr || setjmp(sink.jump) != 0) {
    if (info == nullptr) std::snprintf(sink.error, sizeof(sink.error), "%s", "PNG encoder could not start");
    png_destroy_write_struct(&png, info == nullptr ? nullptr : &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_write_bytes, png_flush_nothing);
  png_set_compression_level(png, kPngCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t row = 0; row < height; ++row) png_write_row(png, rgba + row * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
  // Dividing avoids the overflow that width * height * 4 could have, and the zero test must
  // precede it. For 2 x 3, 24 bytes give 24 / 4 / 2 = 3 rows and pass; 23 give 2 and fail. Surplus
  // bytes are ignored.
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return fail("Invalid RGBA picture size");
  PngSink sink;
  if (!write_png(sink, width, height, rgba.data())) return fail(std::string(sink.error));
  return std::move(sink.bytes);
}

}  // namespace pexolan
