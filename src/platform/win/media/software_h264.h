// The software H.264 encoder behind the NVENC driver and Media Foundation transform
// stand-ins: x264 tuned for low latency (no B-frames, zero-latency tuning, no
// lookahead), NV12 input, Annex B output, IDR pictures on request and bitrate
// changes in place. A request for High profile is served as Main and one for
// Baseline as Constrained Baseline (what the browsers of this build decode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pexolan::win {

enum class H264Profile { Baseline, Main, High };

struct SoftwareH264Config {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 60;
  std::uint32_t bitrate = 0;       // bit/s
  std::uint32_t max_bitrate = 0;   // bit/s; 0: as bitrate
  std::uint32_t vbv_buffer = 0;    // bits; 0: 300 ms of max_bitrate
  H264Profile profile = H264Profile::High;
  bool repeat_headers = true;      // parameter sets in front of every IDR picture
  bool bt709 = false;              // signal the BT.709 matrix, limited range, in the stream
  std::uint32_t level_idc = 0;     // 0: chosen by the encoder
};

struct EncodedPicture {
  std::vector<std::uint8_t> bytes;  // one access unit, Annex B
  bool idr = false;
  std::int64_t pts = 0;
};

class SoftwareH264 {
 public:
  // Null when x264 refuses the configuration.
  static std::unique_ptr<SoftwareH264> open(const SoftwareH264Config& config);
  ~SoftwareH264();
  SoftwareH264(const SoftwareH264&) = delete;
  SoftwareH264& operator=(const SoftwareH264&) = delete;

  const SoftwareH264Config& config() const { return config_; }
  // The profile the stream carries.
  H264Profile emitted_profile() const;
  // One picture in, one access unit out (nothing is held back).
  std::optional<EncodedPicture> encode_nv12(const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                                            std::size_t uv_pitch, std::int64_t pts, bool force_idr);
  // The same into `out`, keeping its storage (a steady stream allocates nothing);
  // false when x264 produced nothing.
  bool encode_nv12_into(const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv, std::size_t uv_pitch,
                        std::int64_t pts, bool force_idr, EncodedPicture& out);
  bool set_bitrate(std::uint32_t bitrate, std::uint32_t max_bitrate, std::uint32_t vbv_buffer);
  // SPS and PPS, Annex B.
  std::vector<std::uint8_t> parameter_sets();

  struct Impl;
  struct Key {
    explicit Key() = default;
  };
  SoftwareH264(Key, std::unique_ptr<Impl> impl, SoftwareH264Config config);

 private:
  std::unique_ptr<Impl> impl_;
  SoftwareH264Config config_;
};

}  // namespace pexolan::win
