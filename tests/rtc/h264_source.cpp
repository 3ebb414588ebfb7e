/*
 * Draws a synthetic moving picture and encodes it with x264, one frame per call. The constructor
 * sets up the encoder and a single picture buffer, which each call to next() repaints and submits
 * with a rising timestamp.
 */
#include "h264_source.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

namespace pexolan::testing {

struct H264Source::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t picture{};
  std::int64_t pts = 0;
  // Also runs when the constructor throws, so the encoder may still be null and the picture
  // unallocated.
  ~Impl() {
    if (encoder) x264_encoder_close(encoder);
    x264_picture_clean(&picture);
  }
};

H264Source::H264Source(int width, int height, int fps, int kbit_per_second)
    : impl_(std::make_unique<Impl>()), width_(width), height_(height) {
  x264_param_t param;
  // The zerolatency tuning turns off lookahead and B-frames, so a frame comes out of the same call
  // that put it in.
  x264_param_default_preset(&param, "veryfast", "zerolatency");
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = static_cast<std::uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = 1;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = kbit_per_second;
  param.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&param, "baseline");
  impl_->encoder = x264_encoder_open(&param);
  if (!impl_->encoder) throw std::runtime_error("x264_encoder_open failed");
  x264_picture_alloc(&impl_->picture, X264_CSP_I420, width, height);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
H264Source::~H264Source() = default;

EncodedFrame H264Source::next(bool keyframe) {
  x264_picture_t& pic = impl_->picture;
  const int t = static_cast<int>(impl_->pts);
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = pic.img.plane[0] + y * pic.img.i_stride[0];
    // The cast wraps at 256, giving diagonal stripes that shift with t: a sum of 260 is stored as
    // 4.
    for (int x = 0; x < width_; ++x) row[x] = static_cast<std::uint8_t>(x + y + t * 3);
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < height_ / 2; ++y) {
      // Over 64 frames one chroma plane climbs from 128 to 191 while the other falls to 65.
      std::memset(pic.img.plane[plane] + y * pic.img.i_stride[plane], 128 + (plane == 1 ? t % 64 : -(t % 64)), width_ / 2);
    }
  }
  pic.i_pts = impl_->pts++;
  pic.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(impl_->encoder, &nals, &count, &pic, &out);
  EncodedFrame frame;
  if (size > 0) {
    // x264 lays out the NAL units of one call back to back, so the first pointer and the total
    // size cover them all. They are copied because the next encode reuses that memory.
    frame.annex_b.assign(nals[0].p_payload, nals[0].p_payload + size);
    frame.keyframe = out.b_keyframe != 0;
  }
  return frame;
}

}  // namespace pexolan::testing
