// Frame-path costs on the same 1920x1080 frames, each against a baseline measured
// in the same run; prints one ratio per pair (baseline time / our time, so 1.0
// means as fast as the baseline):
//   - the JPEG path (readback + compress) against raw TurboJPEG compress;
//   - the NVENC and Media Foundation modules' encode against their stand-in's own
//     work (colour conversion and software encode) called directly;
//   - the stand-in's RGBA to NV12 conversion against libyuv's RGBA to I420;
//   - the composition draw against a memcpy of the frame;
//   - the 1080p to 720p GPU downscale against libyuv's box scaling, and beside the
//     JPEG encode of the same frame.
#include "bench_smoke.h"
#include "capture/video_dxgi.h"
#include "capture/video_gpu_scale.h"
#include "capture/video_jpeg.h"
#include "capture/video_readback.h"
#include "mf_h264_module.h"
#include "nvenc_module.h"
#include "platform/win/graphics/d3d11_video.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/software_h264.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace pexolan;
constexpr std::uint32_t kW = 1920, kH = 1080;

// Pixels are packed RGBA with no padding, so the row stride is kW * 4 = 7680 bytes and a frame
// holds 8,294,400 bytes. The same n gives the same bytes, while a new n changes the picture.
std::vector<std::uint8_t> test_frame(std::uint32_t n) {
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
      // A bright bar kW / 8 = 240 pixels wide moves 9 pixels left for each step of n and wraps at
      // the edge: n = 0 covers x 0 to 239, n = 1 covers 0 to 230 and 1911 to 1919. Elsewhere red
      // is a ramp from 0 to 254.
      p[0] = static_cast<std::uint8_t>(((x + n * 9) % kW) < kW / 8 ? 240 : x * 255 / kW);
      p[1] = static_cast<std::uint8_t>(y * 255 / kH);
      // The cast keeps the low 8 bits, so the pattern wraps instead of saturating. Adding n
      // changes this channel in every pixel between consecutive frames, not just at the bar's
      // edges.
      p[2] = static_cast<std::uint8_t>((x ^ y) + n);
      p[3] = 255;
    }
  return px;
}

// Median seconds of `runs` calls.
double median_seconds(int runs, const std::function<void(int)>& body) {
  // At most two calls remain when the short count is picked. `runs` must be at least 1, because
  // the median is read from the sorted list without a check for an empty one.
  runs = pexolan::bench::pick(runs, std::min(runs, 2));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body(i);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With an even count this takes the upper of the two middle values: two samples give index 1,
  // the slower one; nine give index 4, the true middle.
  return times[times.size() / 2];
}

using pexolan::bench::thread_cpu_seconds;

// Each field is a median taken on its own, so `a` and `a_cpu` may come from different frames and
// must not be read as one frame's figures.
struct Medians {
  double a, b;            // wall seconds
  double a_cpu, b_cpu;    // CPU seconds of this thread
  double a_proc, b_proc;  // CPU seconds of the process (the encoders' slice threads too)
};

// Median seconds of `a` and of `b`, run in turn for each of `runs` frames.
Medians interleaved_times(int runs, const std::function<void(int)>& a, const std::function<void(int)>& b) {
  runs = pexolan::bench::pick(runs, std::min(runs, 2));
  std::vector<double> ta, tb, ca, cb, pa, pb;
  for (int i = 0; i < runs; ++i) {
    // Each clock is read three times a frame, and the middle reading both ends `a` and starts `b`.
    // The wall clock is read last before `a` and first after it, which keeps the CPU clock calls
    // out of `a`'s wall time.
    const double proc0 = pexolan::bench::process_cpu_seconds();
    const double cpu0 = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    a(i);
    auto middle = std::chrono::steady_clock::now();
    const double cpu1 = thread_cpu_seconds();
    const double proc1 = pexolan::bench::process_cpu_seconds();
    b(i);
    auto end = std::chrono::steady_clock::now();
    const double cpu2 = thread_cpu_seconds();
    const double proc2 = pexolan::bench::process_cpu_seconds();
    ta.push_back(std::chrono::duration<double>(middle - start).count());
    tb.push_back(std::chrono::duration<double>(end - middle).count());
    ca.push_back(cpu1 - cpu0);
    cb.push_back(cpu2 - cpu1);
    pa.push_back(proc1 - proc0);
    pb.push_back(proc2 - proc1);
  }
  // Sorting happens in place, so the frame order of the samples is lost here; any per-frame
  // comparison of `ta` with `tb` would have to come before this. 31 samples give index 15, 40 give
  // index 20.
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(ta), median(tb), median(ca), median(cb), median(pa), median(pb)};
}

// Keeps only the wall medians, in argument order: the callable passed first is the one the caller
// unpacks as the baseline.
std::pair<double, double> interleaved_medians(int runs, const std::function<void(int)>& a,
                                              const std::function<void(int)>& b) {
  const Medians m = interleaved_times(runs, a, b);
  return {m.a, m.b};
}

// Takes seconds and prints milliseconds. A baseline of 0.002 s against our 0.0025 s prints a ratio
// of 0.800. `target` is only text for the reader; nothing compares the ratio with it.
void report(const char* what, double baseline, double ours, const char* target) {
  std::printf("%-44s baseline %8.3f ms  ours %8.3f ms  ratio %.3f (target %s)\n", what, baseline * 1e3, ours * 1e3,
              baseline / ours, target);
}

}  // namespace

int main() {
  auto graphics = win::GraphicsMachine::standard();
  auto created = win::d3d11_create_device(*graphics, nullptr, win::DriverType::Hardware, 0, {});
  auto device = created->device;
  auto& context = *created->context;
  // This one frame feeds the JPEG, conversion, composition and downscale sections, so they all
  // work on identical content. `desc` is likewise the template that later sections copy and
  // adjust.
  const auto pixels = test_frame(1);
  win::TextureDesc desc;
  desc.width = kW;
  desc.height = kH;
  auto texture = *device->create_texture_2d(desc, pixels);

  // JPEG path against raw TurboJPEG.
  {
    constexpr int quality = 80;
    tjhandle raw = tjInitCompress();
    // TJFLAG_NOREALLOC below forbids TurboJPEG from growing the buffer, so it must hold the worst
    // case up front. The 4:4:4 bound also covers the 4:2:0 output that is requested.
    std::vector<unsigned char> raw_out(tjBufSize(kW, kH, TJSAMP_444));
    auto encoder = capture::create_jpeg_encoder(quality);
    capture::ReadbackStaging staging;
    std::vector<std::uint8_t> rows;
    const auto [baseline, ours] = interleaved_medians(
        31,
        [&](int) {
          // tjCompress2 writes the compressed length into `size`, so the pointer and the capacity
          // are set afresh for each call.
          unsigned char* out = raw_out.data();
          unsigned long size = raw_out.size();
          tjCompress2(raw, pixels.data(), kW, kW * 4, kH, TJPF_RGBA, &out, &size, TJSAMP_420, quality,
                      TJFLAG_NOREALLOC);
        },
        [&](int) {
          auto mapping = capture::map_frame_for_readback(staging, *device, context, *texture);
          auto packed = capture::pack_mapped_rows(*mapping, rows, kW, kH, false);
          auto jpeg = capture::encode_jpeg_frame(*encoder, packed.pixels, kW, kH, packed.stride);
          // The unmap comes after the encode, so the pixels stay readable whether `packed` points
          // into the mapping or into `rows`.
          context.unmap(*mapping->staging, 0);
        });
    tjDestroy(raw);
    report("JPEG path (readback + compress)", baseline, ours, ">= 0.9");
  }

  // Colour conversion against libyuv (RGBA bytes are libyuv's "ABGR").
  {
    // `y` is declared first because the other sizes derive from it: 2,073,600 bytes of luma,
    // 518,400 each for I420's separate u and v, and 1,036,800 for NV12's interleaved uv. Both
    // conversions write their luma to the same `y`.
    std::vector<std::uint8_t> y(std::size_t{kW} * kH), u(y.size() / 4), v(y.size() / 4), uv(y.size() / 2);
    const win::VideoColorSpace rgb{true, true, false}, yuv{true, true, true};
    const Medians m = interleaved_times(
        31,
        [&](int) {
          libyuv::ABGRToI420(pixels.data(), kW * 4, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH);
        },
        [&](int) {
          win::convert_rgba_to_nv12(pixels.data(), kW * 4, false, kW, kH, y.data(), kW, uv.data(), kW, rgb, yuv);
        });
    report("RGBA to NV12 against libyuv RGBA to I420", m.a, m.b, ">= 0.7");
    report("  the same in CPU time of the thread", m.a_cpu, m.b_cpu, ">= 0.7");
  }

  // The composition draw (BGRA desktop to the upright RGBA frame, pointer drawn)
  // against a memcpy of the frame, in turn on the same frames.
  {
    win::TextureDesc bgra = desc;
    // The RGBA bytes are uploaded unchanged under a BGRA format, so red and blue trade places in
    // the picture. Only the cost of the draw is measured, so the colours do not matter.
    bgra.format = win::DxgiFormat::B8G8R8A8Unorm;
    bgra.bind_flags = win::kBindShaderResource;
    auto desktop = *device->create_shader_resource_view(*device->create_texture_2d(bgra, pixels));
    win::TextureDesc out = desc;
    out.bind_flags = win::kBindRenderTarget;
    auto target = *device->create_render_target_view(*device->create_texture_2d(out));
    auto pipeline = *capture::create_composition_pipeline(*device);
    std::vector<std::uint8_t> shape(32 * 32 * 4, 200);
    auto pointer = *capture::create_pointer_texture(*device, 32, 32, shape);
    capture::CompositionParams params;
    params.geometry = {static_cast<std::int32_t>(kW), static_cast<std::int32_t>(kH), 1, 0};
    params.shape = {32, 32, 2, 0};
    std::vector<std::uint8_t> copy(pixels.size());
    const Medians m = interleaved_times(
        31, [&](int) { std::memcpy(copy.data(), pixels.data(), pixels.size()); },
        [&](int i) {
          // The first two values move with each frame, from 100, 200 at i = 0 to 310, 290 at i =
          // 30, so the 32 x 32 shape stays within the frame throughout.
          params.cursor = {100 + i * 7, 200 + i * 3, 1, 0};
          capture::draw_composition(context, pipeline, desktop, pointer, target, params);
        });
    // This ratio is the inverse of the one `report` prints: our time over the memcpy's, so lower
    // is better.
    std::printf("%-44s memcpy %8.3f ms  draw %8.3f ms  draw / memcpy %.2f (target <= 4)\n",
                "Composition draw 1080p beside memcpy", m.a * 1e3, m.b * 1e3, m.b / m.a);
    std::printf("%-44s memcpy %8.3f ms  draw %8.3f ms  draw / memcpy %.2f (target <= 4)\n",
                "  the same in CPU time of the thread", m.a_cpu * 1e3, m.b_cpu * 1e3, m.b_cpu / m.a_cpu);
  }

  // Each encoder module against its stand-in's own work (colour conversion and
  // software encode) called directly. The two run frame by frame in turn, so both
  // see the same machine load.
  std::vector<std::shared_ptr<win::Texture2D>> sources;
  std::vector<std::vector<std::uint8_t>> inputs;
  // `inputs` and `sources` are filled in step, so index i % 4 picks the same picture for the
  // direct path and for the module. Four different pictures in rotation give the encoders changes
  // between frames.
  for (std::uint32_t n = 0; n < 4; ++n) {
    inputs.push_back(test_frame(n));
    sources.push_back(*device->create_texture_2d(desc, inputs.back()));
  }
  const win::VideoColorSpace rgb{true, true, false}, yuv{true, true, true};
  constexpr int kFrames = 40;
  {
    win::SoftwareH264Config config;
    config.width = kW;
    config.height = kH;
    config.fps = 60;
    // The ratio compares like with like only while these settings give the direct encoder the same
    // work as the module, which is created with 10,000,000. Change the two together.
    config.bitrate = 9'200'000;
    config.max_bitrate = 13'800'000;
    config.vbv_buffer = 4'140'000;
    config.level_idc = 51;
    auto direct = win::SoftwareH264::open(config);
    // NV12 needs 1.5 bytes a pixel, 3,110,400 here; the chroma plane starts at kW * kH = 2,073,600
    // and has the same stride as the luma.
    std::vector<std::uint8_t> nv12(std::size_t{kW} * kH * 3 / 2), out;
    char error[256] = {};
    NvencEncoder* module = nvenc_create(device.get(), kW, kH, 60, 10'000'000, error, sizeof error);
    const Medians m = interleaved_times(
        kFrames,
        [&](int i) {
          const auto& px = inputs[i % 4];
          win::convert_rgba_to_nv12(px.data(), kW * 4, false, kW, kH, nv12.data(), kW, nv12.data() + kW * kH, kW, rgb,
                                    yuv);
          auto picture = direct->encode_nv12(nv12.data(), kW, nv12.data() + kW * kH, kW, i, i == 0);
          // Copying the packet out makes the direct side pay for delivering its bytes too. `out`
          // lives outside the lambda, so its storage is reused.
          out.assign(picture->bytes.begin(), picture->bytes.end());
        },
        [&](int i) {
          const std::uint8_t* data = nullptr;
          std::uint32_t length = 0;
          int key = 0;
          nvenc_encode(module, sources[i % 4].get(), i, i == 0, &data, &length, &key, error, sizeof error);
        });
    nvenc_destroy(module);
    report("NVENC module encode against stand-in direct", m.a, m.b, ">= 0.95");
    report("  the same in CPU time of the process", m.a_proc, m.b_proc, ">= 0.95");
  }
  {
    win::SoftwareH264Config config;
    config.width = kW;
    config.height = kH;
    config.fps = 60;
    config.bitrate = 9'200'000;
    config.vbv_buffer = 9'200'000 * 3 / 10;
    config.repeat_headers = false;
    config.bt709 = true;
    auto direct = win::SoftwareH264::open(config);
    // With `repeat_headers` off, the parameter sets are fetched once here, and the loop puts them
    // in front of each IDR picture itself.
    const auto headers = direct->parameter_sets();
    std::vector<std::uint8_t> nv12(std::size_t{kW} * kH * 3 / 2), out;
    char error[256] = {};
    MfH264Encoder* module = mf_h264_create(device.get(), kW, kH, 60, 10'000'000, error, sizeof error);
    if (module == nullptr) std::printf("Media Foundation module: %s\n", error);
    const Medians m = interleaved_times(
        kFrames,
        [&](int i) {
          const auto& px = inputs[i % 4];
          win::convert_rgba_to_nv12(px.data(), kW * 4, false, kW, kH, nv12.data(), kW, nv12.data() + kW * kH, kW, rgb,
                                    yuv);
          auto picture = direct->encode_nv12(nv12.data(), kW, nv12.data() + kW * kH, kW, i * 10, i == 0);
          out.clear();
          // Headers must precede the picture they describe: an IDR frame gives headers then
          // picture, any other frame the picture alone.
          if (picture->idr) out.assign(headers.begin(), headers.end());
          out.insert(out.end(), picture->bytes.begin(), picture->bytes.end());
        },
        [&](int i) {
          const std::uint8_t* data = nullptr;
          std::uint32_t length = 0;
          std::uint64_t ts = 0;
          int key = 0;
          mf_h264_encode(module, sources[i % 4].get(), i, i == 0, 10'000'000, &data, &length, &ts, &key, error,
                         sizeof error);
        });
    mf_h264_destroy(module);
    report("Media Foundation module encode against direct", m.a, m.b, ">= 0.95");
    report("  the same in CPU time of the process", m.a_proc, m.b_proc, ">= 0.95");
  }

  // Downscale 1080p to 720p against libyuv's box scaling of the same frame, and
  // beside the JPEG encode of that frame.
  {
    capture::GpuScaler scaler;
    std::vector<std::uint8_t> small(std::size_t{1280} * 720 * 4);
    const Medians m = interleaved_times(
        15,
        [&](int) {
          // ARGBScale filters the four channels alike, so RGBA input needs no reordering. The
          // target stride is 1280 * 4 = 5120 bytes.
          libyuv::ARGBScale(pixels.data(), kW * 4, kW, kH, small.data(), 1280 * 4, 1280, 720, libyuv::kFilterBox);
        },
        [&](int) { (void)capture::downscale_on_gpu(scaler, *device, context, *texture, 1280, 720); });
    const double scale = m.b;
    report("Downscale 1080p -> 720p against libyuv box", m.a, m.b, ">= 0.7");
    report("  the same in CPU time of the thread", m.a_cpu, m.b_cpu, ">= 0.7");
    auto encoder = capture::create_jpeg_encoder(80);
    // This encode reads `pixels` straight from memory, without the readback of the first section,
    // and is timed after the downscale runs rather than in turn with them.
    const double jpeg = median_seconds(9, [&](int) {
      (void)capture::encode_jpeg_frame(*encoder, pixels.data(), kW, kH, kW * 4);
    });
    std::printf("%-44s downscale %8.3f ms  JPEG encode %8.3f ms  (downscale / JPEG %.2f)\n",
                "Box-filter 1080p -> 720p beside JPEG 1080p", scale * 1e3, jpeg * 1e3, scale / jpeg);
  }
  return 0;
}
