/*
 * Turns NV12 pictures into Annex B H.264 through one x264 encoder per object. open() builds the
 * parameters, lets the profile trim them and opens the encoder; the parameters stay in Impl so
 * that set_bitrate() can start from them later. An encode call hands x264 the caller's planes,
 * then copies the bytes out, since x264 owns its output only until the next call on the encoder.
 * Nothing here takes a lock, so calls on one object have to come one at a time.
 */
#include "platform/win/media/software_h264.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <sched.h>
#include <stdint.h>
extern "C" {
#include <x264.h>
}

namespace pexolan::win {

struct SoftwareH264::Impl {
  x264_param_t param{};
  x264_t* encoder = nullptr;
  // The encoder stays null until x264_encoder_open succeeds, so an Impl dropped by an early return
  // in open() closes nothing.
  ~Impl() {
    if (encoder) x264_encoder_close(encoder);
  }
};

namespace {

// Shared by open() and set_bitrate() so that both turn bits into x264's kilobits alike. With
// bitrate 6,000,000 and zeros for the rest, the maximum becomes 6,000,000 and the buffer
// 1,800,000, and x264 gets 6000, 6000 and 1800.
void apply_rate(x264_param_t& p, std::uint32_t bitrate, std::uint32_t max_bitrate, std::uint32_t vbv_buffer) {
  if (max_bitrate < bitrate) max_bitrate = bitrate;
  // The product needs 64 bits: 20,000,000 bit/s times 300 is 6,000,000,000, past the range of
  // uint32_t.
  if (vbv_buffer == 0) vbv_buffer = static_cast<std::uint32_t>(std::uint64_t{max_bitrate} * 300 / 1000);
  p.rc.i_rc_method = X264_RC_ABR;
  // Values under 1000 would divide to 0, which x264 takes as not set, hence the floor of 1 here
  // and below.
  p.rc.i_bitrate = static_cast<int>(std::max<std::uint32_t>(1, bitrate / 1000));
  p.rc.i_vbv_max_bitrate = static_cast<int>(std::max<std::uint32_t>(1, max_bitrate / 1000));
  p.rc.i_vbv_buffer_size = static_cast<int>(std::max<std::uint32_t>(1, vbv_buffer / 1000));
}

// Sliced threads, one per core this process may run on, at most four; slices keep
// a picture's latency at one picture.
unsigned encode_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The affinity mask replaces the hardware count, so a process pinned to 2 of 16 cores gets 2
  // threads. If the call fails the hardware count stays, and the clamp lifts an unknown count of 0
  // to 1.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::clamp(cores, 1u, 4u);
}

}  // namespace

SoftwareH264::SoftwareH264(Key, std::unique_ptr<Impl> impl, SoftwareH264Config config)
    : impl_(std::move(impl)), config_(config) {}

SoftwareH264::~SoftwareH264() = default;

std::unique_ptr<SoftwareH264> SoftwareH264::open(const SoftwareH264Config& config) {
  // NV12 holds one chroma pair per 2x2 block of luma, so odd sizes are refused.
  if (config.width == 0 || config.height == 0 || config.width % 2 != 0 || config.height % 2 != 0 || config.fps == 0)
    return nullptr;
  auto impl = std::make_unique<Impl>();
  x264_param_t& p = impl->param;
  // The preset fills the whole structure, so it has to come before every setting below.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0) return nullptr;
  p.i_log_level = X264_LOG_NONE;
  // The fastest preset leaves CABAC out, which would make every stream Constrained
  // Baseline; Main and High requests keep it so that the stream carries Main.
  p.b_cabac = config.profile == H264Profile::Baseline ? 0 : 1;
  p.i_width = static_cast<int>(config.width);
  p.i_height = static_cast<int>(config.height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = config.fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000000;  // timestamps in microseconds
  p.b_vfr_input = 0;
  // With no keyframe interval and scene cut detection off, IDR pictures after the first come from
  // force_idr alone.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.b_repeat_headers = config.repeat_headers ? 1 : 0;
  p.b_annexb = 1;
  p.b_aud = 0;
  p.i_threads = static_cast<int>(encode_threads());
  p.b_sliced_threads = 1;
  if (config.level_idc != 0) p.i_level_idc = static_cast<int>(config.level_idc);
  if (config.bt709) {
    p.vui.i_colorprim = 1;
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
  }
  apply_rate(p, config.bitrate, config.max_bitrate, config.vbv_buffer);
  // x264 reads a value up to 1 as a share of the buffer: it starts 90% full.
  p.rc.f_vbv_buffer_init = 0.9f;
  const char* profile = config.profile == H264Profile::Baseline ? "baseline" : "main";
  // Applied after the other settings, because it adjusts them to what the profile allows.
  if (x264_param_apply_profile(&p, profile) != 0) return nullptr;
  impl->encoder = x264_encoder_open(&p);
  if (impl->encoder == nullptr) return nullptr;
  return std::make_unique<SoftwareH264>(Key{}, std::move(impl), config);
}

H264Profile SoftwareH264::emitted_profile() const {
  return config_.profile == H264Profile::Baseline ? H264Profile::Baseline : H264Profile::Main;
}

std::optional<EncodedPicture> SoftwareH264::encode_nv12(const std::uint8_t* y, std::size_t y_pitch,
                                                        const std::uint8_t* uv, std::size_t uv_pitch, std::int64_t pts,
                                                        bool force_idr) {
  EncodedPicture picture;
  if (!encode_nv12_into(y, y_pitch, uv, uv_pitch, pts, force_idr, picture)) return std::nullopt;
  return picture;
}

// Returns false and leaves `picture` as it was when x264 reports an error (negative size) or gives
// no data (0).
bool SoftwareH264::encode_nv12_into(const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                                    std::size_t uv_pitch, std::int64_t pts, bool force_idr, EncodedPicture& picture) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  // x264's plane pointers are not const, hence the cast; it copies the input into a frame of its
  // own, so the planes need to live only for the call.
  in.img.plane[0] = const_cast<std::uint8_t*>(y);
  in.img.i_stride[0] = static_cast<int>(y_pitch);
  in.img.plane[1] = const_cast<std::uint8_t*>(uv);
  in.img.i_stride[1] = static_cast<int>(uv_pitch);
  in.i_pts = pts;
  in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(impl_->encoder, &nals, &count, &in, &out);
  if (size <= 0 || count <= 0) return false;
  // `size` is the total over all units, so one range from the first payload covers the whole
  // access unit.
  picture.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);  // the payloads are contiguous
  picture.idr = out.b_keyframe != 0;
  picture.pts = out.i_pts;
  return true;
}

bool SoftwareH264::set_bitrate(std::uint32_t bitrate, std::uint32_t max_bitrate, std::uint32_t vbv_buffer) {
  // Works on a copy, so a refused change leaves impl_->param and config_ at the rates still in
  // force.
  x264_param_t p = impl_->param;
  apply_rate(p, bitrate, max_bitrate, vbv_buffer);
  if (x264_encoder_reconfig(impl_->encoder, &p) != 0) return false;
  impl_->param = p;
  config_.bitrate = bitrate;
  config_.max_bitrate = max_bitrate;
  config_.vbv_buffer = vbv_buffer;
  return true;
}

std::vector<std::uint8_t> SoftwareH264::parameter_sets() {
  x264_nal_t* nals = nullptr;
  int count = 0;
  std::vector<std::uint8_t> out;
  if (x264_encoder_headers(impl_->encoder, &nals, &count) < 0) return out;
  // x264 also returns an SEI unit here, which the filter drops.
  for (int i = 0; i < count; ++i)
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
      out.insert(out.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  return out;
}

}  // namespace pexolan::win
