/*
 * Encodes generated frames to JPEG and checks the result from two sides: header fields read
 * straight from the bytes, and a separate decode through FFmpeg that is compared with the source
 * by PSNR. A single encoder is used for several images in some tests, which shows that its buffer
 * is kept between calls and that neither row padding nor alpha changes the output. Bad qualities
 * are refused when the encoder is created, oversized dimensions when a frame is encoded.
 */
#include "capture/video_jpeg.h"

#include "media_decode.h"

#include <gtest/gtest.h>

#include <limits>

namespace pexolan::capture {
namespace {

using pexolan::testing::ffmpeg_decode;
using pexolan::testing::moving_frame;
using pexolan::testing::psnr_rgb;

// The frame header of a JPEG: baseline or not, size, and the luma sampling factors.
struct FrameHeader {
  bool baseline = false;
  std::uint32_t width = 0, height = 0;
  std::uint8_t luma_sampling = 0, cb_sampling = 0, cr_sampling = 0;
};

// Scans for the first start-of-frame marker, FF C0 (baseline) or FF C2 (progressive), beginning
// after the two-byte start-of-image marker. Sizes are big-endian with height first, and the
// component entries are three bytes each, which puts the sampling bytes at 11, 14 and 17. The loop
// bound keeps those reads inside the data. Without a match all fields stay zero or false.
FrameHeader frame_header(const std::vector<std::uint8_t>& jpeg) {
  FrameHeader h;
  for (std::size_t i = 2; i + 18 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || (jpeg[i + 1] != 0xC0 && jpeg[i + 1] != 0xC2)) continue;
    h.baseline = jpeg[i + 1] == 0xC0;
    h.height = jpeg[i + 5] << 8 | jpeg[i + 6];
    h.width = jpeg[i + 7] << 8 | jpeg[i + 8];
    h.luma_sampling = jpeg[i + 11];
    h.cb_sampling = jpeg[i + 14];
    h.cr_sampling = jpeg[i + 17];
    break;
  }
  return h;
}

// A pitch of 0 stands for tightly packed rows. A failed encode is recorded and gives an empty
// vector, so the caller carries on and should check the size before indexing.
std::vector<std::uint8_t> encode(JpegFrameEncoder& e, const std::vector<std::uint8_t>& px, std::uint32_t w,
                                 std::uint32_t h, std::size_t pitch = 0) {
  auto out = encode_jpeg_frame(e, px.data(), w, h, pitch ? pitch : w * 4);
  EXPECT_TRUE(out) << (out ? "" : out.error().text());
  return out ? *out : std::vector<std::uint8_t>{};
}

TEST(JpegEncoder, QualitiesGiveBaseline420ImagesThatDecodeToTheFrame) {
  const std::uint32_t w = 320, h = 180;
  auto px = moving_frame(w, h, 3);
  struct Case {
    std::uint8_t quality;
    double min_psnr;
  };
  std::size_t previous = 0;
  double previous_psnr = 0;
  // The qualities must stay in rising order, because each pass is compared with the one before;
  // the zero starting values let the first pass through.
  for (Case c : {Case{50, 27.0}, Case{98, 33.0}}) {
    auto e = create_jpeg_encoder(c.quality);
    ASSERT_TRUE(e);
    auto jpeg = encode(*e, px, w, h);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    FrameHeader fh = frame_header(jpeg);
    EXPECT_TRUE(fh.baseline);
    EXPECT_EQ(fh.width, w);
    EXPECT_EQ(fh.height, h);
    // The high half of the byte is the horizontal factor and the low half the vertical. Luma 2x2
    // against chroma 1x1 means one chroma sample for every 2x2 pixels.
    EXPECT_EQ(fh.luma_sampling, 0x22) << "4:2:0";
    EXPECT_EQ(fh.cb_sampling, 0x11);
    EXPECT_EQ(fh.cr_sampling, 0x11);
    auto decoded = ffmpeg_decode(jpeg, "mjpeg", w, h);
    ASSERT_EQ(decoded.frames.size(), 1u) << decoded.error;
    EXPECT_EQ(decoded.width, w);
    EXPECT_EQ(decoded.height, h);
    const double psnr = psnr_rgb(decoded.frames[0], px);
    EXPECT_GT(psnr, c.min_psnr) << int(c.quality);
    EXPECT_GT(psnr, previous_psnr) << "higher quality, closer picture";
    previous_psnr = psnr;
    EXPECT_GT(jpeg.size(), previous) << "higher quality, more bytes";
    previous = jpeg.size();
  }
}

TEST(JpegEncoder, QualityOutsideTheLibraryRangeIsRefusedAtCreation) {
  // 0 and 101 lie just outside the accepted range, whose ends, 1 and 100, are tried below.
  for (std::uint8_t q : {0, 101, 255}) {
    auto e = create_jpeg_encoder(q);
    ASSERT_FALSE(e) << int(q);
    EXPECT_TRUE(e.error().text().starts_with("TurboJPEG error: ")) << e.error().text();
  }
  EXPECT_TRUE(create_jpeg_encoder(1));
  EXPECT_TRUE(create_jpeg_encoder(100));
}

TEST(JpegEncoder, BufferKeepsTheLargestSizeAndEachImageHasItsOwnSize) {
  auto e = create_jpeg_encoder(80);
  ASSERT_TRUE(e);
  auto big = encode(*e, moving_frame(1920, 1080, 1), 1920, 1080);
  const std::size_t buffer = e->buffer_size();
  // Three full-size planes for 1920x1080 take 6,220,800 bytes. The smaller frame that follows must
  // fit without the buffer changing size.
  EXPECT_GE(buffer, 1920u * 1080 * 3) << "sized for the 4:4:4 worst case";
  auto small = encode(*e, moving_frame(1280, 720, 2), 1280, 720);
  EXPECT_EQ(e->buffer_size(), buffer);
  EXPECT_EQ(frame_header(big).width, 1920u);
  EXPECT_EQ(frame_header(small).width, 1280u);
  EXPECT_EQ(frame_header(small).height, 720u);
  auto decoded = ffmpeg_decode(small, "mjpeg", 1280, 720);
  ASSERT_EQ(decoded.frames.size(), 1u) << decoded.error;
  EXPECT_GT(psnr_rgb(decoded.frames[0], moving_frame(1280, 720, 2)), 30.0);
}

TEST(JpegEncoder, OddSizesEncode) {
  auto e = create_jpeg_encoder(90);
  // With both sides odd, the last column and row have no partner for 2x2 chroma: 1919x1079 needs
  // 960x540 chroma samples, the outermost covering pixels past the edge.
  auto px = moving_frame(1919, 1079, 4);
  auto jpeg = encode(*e, px, 1919, 1079);
  auto decoded = ffmpeg_decode(jpeg, "mjpeg", 1919, 1079);
  ASSERT_EQ(decoded.frames.size(), 1u) << decoded.error;
  EXPECT_EQ(decoded.width, 1919u);
  EXPECT_EQ(decoded.height, 1079u);
  EXPECT_GT(psnr_rgb(decoded.frames[0], px), 27.0);
}

TEST(JpegEncoder, PaddingBytesAndAlphaDoNotReachTheImage) {
  const std::uint32_t w = 64, h = 32;
  auto px = moving_frame(w, h, 5);
  auto e = create_jpeg_encoder(85);
  auto tight = encode(*e, px, w, h);

  // Each row is 256 bytes of pixels followed by 36 filler bytes, a pitch of 292. If any filler
  // were read as pixels, the output would no longer match the tight encoding.
  const std::size_t pitch = w * 4 + 36;
  std::vector<std::uint8_t> padded(pitch * h, 0xA5);
  for (std::uint32_t y = 0; y < h; ++y) std::copy_n(px.begin() + y * w * 4, w * 4, padded.begin() + y * pitch);
  EXPECT_EQ(encode(*e, padded, w, h, pitch), tight);

  auto translucent = px;
  // Gives alpha varied values, wrapping past 255, while the colour bytes stay as they were.
  for (std::size_t i = 3; i < translucent.size(); i += 4) translucent[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(encode(*e, translucent, w, h), tight);
}

TEST(JpegEncoder, ValuesBeyondSigned32BitsAreRefusedByName) {
  auto e = create_jpeg_encoder(80);
  const std::uint8_t pixel[4] = {};
  // 2147483648, one more than a signed 32-bit integer can hold.
  const std::uint32_t big = 1u << 31;
  struct Case {
    std::uint32_t w, h;
    std::size_t pitch;
    const char* text;
  };
  // Each case oversizes one value only, so the message must name that one. The buffer holds a
  // single pixel, so the refusal has to come before any pixel is read.
  for (Case c : {Case{big, 1, 4, "integer value width overflowed"}, Case{1, big, 4, "integer value height overflowed"},
                 Case{1, 1, std::size_t{big}, "integer value pitch overflowed"}}) {
    auto r = encode_jpeg_frame(*e, pixel, c.w, c.h, c.pitch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace pexolan::capture
