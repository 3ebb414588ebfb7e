/*
 * Encodes RGBA Direct3D 11 textures to H.264 with a hardware Media Foundation transform on the
 * adapter that owns the textures, behind a small C interface. Opening sets up the media runtime, a
 * GPU colour converter and a sample pool, then tries the listed encoders until one accepts the
 * whole setup. The transform is asynchronous: its events reach a callback on another thread, which
 * turns them into semaphore tokens in a shared state. Encoding takes an input token, converts and
 * submits one frame, takes an output token and copies the result into a buffer the encoder owns.
 * Failed opening and destruction go through the same release routine.
 */
#include "mf_h264_module.h"

#include "platform/win/graphics/d3d11.h"
#include "platform/win/graphics/d3d11_video.h"
#include "platform/win/graphics/dxgi.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/graphics/system_library.h"
#include "platform/win/media/wait_objects.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace win = pexolan::win;
namespace mf = pexolan::win::mf;
using win::HResult;

namespace {

constexpr HResult kEOutOfMemory = 0x8007000E;
constexpr HResult kEInvalidArg = 0x80070057;
constexpr HResult kEUnexpected = 0x8000FFFF;
constexpr HResult kWaitTimeoutHr = 0x80070102;
constexpr HResult kModNotFound = 0x8007007E;
constexpr HResult kUnsupportedD3dType = 0xC00D6D76;
constexpr HResult kTopoCodecNotFound = 0xC00D5212;
constexpr HResult kInvalidMediaType = 0xC00D36B4;
constexpr HResult kShutdown = 0xC00D3E85;
constexpr std::uint32_t kVendorSoftwareAdapter = 0x1414;
constexpr std::uint32_t kWaitMillis = 350;
// Used when the transform reports an output size of 0; 4 MiB, a quarter of the 16 MiB limit below
// it.
constexpr std::uint32_t kDefaultOutputSize = 0x400000;
constexpr std::uint32_t kMaxOutputSize = 0x1000000;
constexpr std::uint32_t kMaxHeaderSize = 65535;
// Tokens of one kind that may pile up unread; a release past 64 is refused, which invoke records
// as a failure.
constexpr std::int32_t kSemaphoreMaximum = 64;
// The sample pool starts with 3 textures and may grow to 6, so GPU memory stays bounded and an
// allocation beyond that is an error.
constexpr std::uint32_t kInitialSamples = 3;
constexpr std::uint32_t kMaxSamples = 6;

// Shared by the encoder and its event callback; lives until both have let go.
struct MfEventState {
  // Holds one token for each need-input event not yet used by an encode; output does the same for
  // finished frames.
  std::unique_ptr<win::Semaphore> input;
  std::unique_ptr<win::Semaphore> output;
  std::unique_ptr<win::ManualResetEvent> failure;
  // 0 means healthy; otherwise it is the HRESULT of the first failure, which then ends every later
  // wait.
  std::atomic<std::uint32_t> status{0};
  std::atomic<std::uint32_t> stopping{0};

  // The create calls can leave null pointers behind, so this has to hold before a transform is
  // given the state.
  bool complete() const { return input && output && failure; }
  // The first failure wins and stays; the failure event stays signalled.
  void record(HResult hr) {
    // The exchange succeeds only while status is still 0: after 0x8000FFFF is stored, a later
    // 0xC00D3E85 changes nothing. The status is written before the event is set, so a waiter woken
    // by the event finds it. The null test lets mf_h264_release record into a state whose event
    // was not created.
    std::uint32_t healthy = 0;
    status.compare_exchange_strong(healthy, hr);
    if (failure) failure->set();
  }
};

// Returns null only when the state itself can't be allocated; a handle that can't be made shows up
// through complete(). Both semaphores start at 0, so an encode blocks until the transform has
// really asked for input.
std::shared_ptr<MfEventState> mf_event_state_new(win::GraphicsMachine& machine) {
  std::shared_ptr<MfEventState> state;
  try {
    state = std::make_shared<MfEventState>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  state->input = win::create_semaphore(machine, 0, kSemaphoreMaximum);
  state->output = win::create_semaphore(machine, 0, kSemaphoreMaximum);
  state->failure = win::create_manual_reset_event(machine, false);
  return state;
}

// Receives the transform's events on Media Foundation's thread.
class MfEventCallback final : public mf::AsyncCallback, public std::enable_shared_from_this<MfEventCallback> {
 public:
  explicit MfEventCallback(std::shared_ptr<MfEventState> state) : state_(std::move(state)) {}
  // Must be called before the first begin_get_event, because invoke uses the generator without a
  // null test.
  void set_generator(std::shared_ptr<mf::MediaEventGenerator> generator) { generator_ = std::move(generator); }

  HResult get_parameters(std::uint32_t*, std::uint32_t*) override { return 0x80004001; }  // E_NOTIMPL

  // Finishes the pending request, sorts the event into failure, input wanted, output ready or
  // neither, asks for the next event, and only then releases a token. An event of another type
  // wakes nobody but still leads to the next request.
  HResult invoke(mf::AsyncResult& result) override {
    auto event = generator_->end_get_event(result);
    std::optional<HResult> failed;
    std::uint32_t type = 0;
    HResult status = 0;
    if (!event) {
      failed = event.error().hr;
    } else {
      auto t = (*event)->get_type();
      auto s = (*event)->get_status();
      if (!t) failed = t.error().hr;
      else if (!s) failed = s.error().hr;
      else {
        type = *t;
        status = *s;
      }
    }
    // Once release has begun, the chain of requests ends here: no new request, no token, no
    // recorded status. The finished request was already taken with end_get_event.
    if (state_->stopping.load() != 0) return 0;
    bool need_input = false;
    bool have_output = false;
    if (failed) {
      state_->record(*failed);
    } else if (win::hr_failed(status)) {
      state_->record(status);
    } else if (type == mf::kMeTransformNeedInput) {
      need_input = true;
    } else if (type == mf::kMeTransformHaveOutput) {
      have_output = true;
    }
    // The next request goes out before a waiting encode is woken, so an encoder
    // destroyed right after its encode returns always has one request pending.
    if (state_->status.load() == 0) {
      auto again = generator_->begin_get_event(shared_from_this());
      if (!again) state_->record(again.error().hr);
    }
    if (need_input && !state_->input->release(1)) state_->record(kEUnexpected);
    if (have_output && !state_->output->release(1)) state_->record(kEUnexpected);
    return 0;
  }

 private:
  std::shared_ptr<mf::MediaEventGenerator> generator_;
  std::shared_ptr<MfEventState> state_;
};

// A byte array that grows and never shrinks.
struct ByteBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t length = 0;
  std::uint32_t capacity = 0;

  // Grows to hold `needed` bytes, keeping the first `length`; false when memory runs out.
  bool reserve(std::uint32_t needed) {
    // Growth is to exactly the size asked for, and the old block is replaced only once the new one
    // exists, so a failed allocation leaves contents and capacity as they were. Growing moves the
    // bytes, so pointers taken earlier become invalid.
    if (needed <= capacity) return true;
    try {
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
      if (length > 0) std::memcpy(bigger.get(), data.get(), length);
      data = std::move(bigger);
      capacity = needed;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

bool starts_with_start_code(const std::uint8_t* p, std::uint32_t n) {
  // Returns before reading anything, so a null pointer with length 0 is allowed, as with headers
  // that were never filled. The three-byte form also needs a byte after it: 00 00 01 65 passes, 00
  // 00 01 alone does not.
  if (n < 4) return false;
  return (p[0] == 0 && p[1] == 0 && p[2] == 1) || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

void write_step_error(char* text, std::size_t capacity, const char* step, HResult hr) {
  // A caller that wants no text passes null or a capacity of 0. Longer text is cut to fit and
  // still terminated; a typical one is "frame size (HRESULT=0x80070057)".
  if (text == nullptr || capacity == 0) return;
  std::snprintf(text, capacity, "%s (HRESULT=0x%08lx)", step, static_cast<unsigned long>(hr));
}

}  // namespace

struct MfH264Encoder {
  // The machine of the caller's device: its media runtime and libraries.
  std::shared_ptr<win::GraphicsMachine> graphics;
  // Both flags record what release has to undo, so a half-opened encoder gives back just what it
  // took.
  bool com_initialized = false;
  bool media_foundation_started = false;
  std::optional<win::SystemLibrary> mfplat;
  std::optional<win::SystemLibrary> mf;
  std::uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
  std::shared_ptr<win::Device> device;
  std::shared_ptr<win::DeviceContext> context;
  std::shared_ptr<win::VideoDevice> video_device;
  std::shared_ptr<win::VideoContext> video_context;
  std::shared_ptr<win::VideoProcessorEnumerator> enumerator;
  std::shared_ptr<win::VideoProcessor> processor;
  // An RGBA texture of the encoder's own that each captured frame is copied into, so that one
  // input view, made at opening, serves all frames.
  std::shared_ptr<win::Texture2D> conversion;
  std::shared_ptr<win::VideoProcessorInputView> conversion_view;
  std::shared_ptr<mf::DxgiDeviceManager> manager;
  std::shared_ptr<mf::VideoSampleAllocator> pool;
  std::shared_ptr<mf::Transform> transform;
  std::shared_ptr<mf::CodecApi> codec;
  std::shared_ptr<MfEventCallback> callback;
  std::shared_ptr<MfEventState> events;
  // The last encoded frame. mf_h264_encode hands out a pointer into this buffer, so the next
  // encode overwrites or moves what the caller was given.
  ByteBuffer output;
  ByteBuffer headers;
};

namespace {

// One step's failure: writes its text, returns false.
struct Steps {
  char* text;
  std::size_t capacity;
  // The constant false lets a caller report a step and leave in one statement.
  bool fail(const char* step, HResult hr) const {
    write_step_error(text, capacity, step, hr);
    return false;
  }
  template <class T>
  bool check(const win::HrResult<T>& r, const char* step) const {
    return r ? true : fail(step, r.error().hr);
  }
};

// Effective rate 92 % of the request; a buffer of the 300 ms it delivers.
win::HrResult<void> mf_h264_set_rate(mf::CodecApi& codec, std::uint32_t bitrate) {
  // The products are taken in 64 bits because 50,000,000 * 92 no longer fits in 32. For a request
  // of 10,000,000 bit/s the effective rate is 9,200,000, and the buffer is 9,200,000 * 300 / 8000
  // = 345,000 bytes; dividing by 8000 turns milliseconds into seconds and bits into bytes.
  const std::uint32_t effective = static_cast<std::uint32_t>(std::uint64_t{bitrate} * 92 / 100);
  const std::uint32_t buffer = static_cast<std::uint32_t>(std::uint64_t{effective} * 300 / 8000);
  // The buffer size goes first, and if it is refused the mean rate is left untouched.
  if (auto r = codec.set_value(mf::Key::CodecBufferSize, mf::PropVariant::ui4(buffer)); !r) return r;
  return codec.set_value(mf::Key::CodecMeanBitRate, mf::PropVariant::ui4(effective));
}

// Describes both the NV12 input and the H.264 output, so the two sides agree on size, rate and
// colour. The colour attributes at the end are optional: an encoder that refuses them is still
// used.
bool mf_h264_set_video_type(mf::MediaType& type, mf::TypeId subtype, const MfH264Encoder& e, const Steps& s) {
  if (!s.check(type.set_guid(mf::Key::MajorType, mf::TypeId::Video), "video major type")) return false;
  if (!s.check(type.set_guid(mf::Key::Subtype, subtype), "video subtype")) return false;
  if (!s.check(type.set_uint64(mf::Key::FrameSize, mf::pack_2u32(e.width, e.height)), "frame size")) return false;
  if (!s.check(type.set_uint64(mf::Key::FrameRate, mf::pack_2u32(e.fps, 1)), "frame rate")) return false;
  if (!s.check(type.set_uint64(mf::Key::PixelAspectRatio, mf::pack_2u32(1, 1)), "pixel aspect")) return false;
  if (!s.check(type.set_uint32(mf::Key::InterlaceMode, mf::kInterlaceProgressive), "progressive input")) return false;
  (void)type.set_uint32(mf::Key::VideoNominalRange, 2);  // 16 to 235
  (void)type.set_uint32(mf::Key::YuvMatrix, 1);          // BT.709
  (void)type.set_uint32(mf::Key::VideoPrimaries, 2);     // BT.709
  (void)type.set_uint32(mf::Key::TransferFunction, 5);   // BT.709
  return true;
}

// Drops what one candidate transform left; the event state is made anew.
void drop_candidate(MfH264Encoder& e) {
  // Every member is tested first because the candidate may have failed at any step, even before
  // its transform existed.
  if (e.transform) (void)e.transform->shutdown();
  e.callback.reset();
  e.codec.reset();
  e.transform.reset();
  if (e.pool) e.pool->uninitialize_sample_allocator();
  e.pool.reset();
}

// Sets up one encoder from activation to a started stream, storing each part in the encoder as
// soon as it exists. On failure the parts made so far stay there, and the caller must run
// drop_candidate before trying another.
bool mf_h264_try_candidate(MfH264Encoder& e, mf::Activate& activate, const Steps& s) {
  auto transform = activate.activate_object();
  if (!s.check(transform, "activate hardware MFT")) return false;
  e.transform = *transform;

  auto attributes = e.transform->get_attributes();
  if (!s.check(attributes, "MFT attributes")) return false;
  auto async = (*attributes)->get_uint32(mf::Key::TransformAsync);
  auto aware = (*attributes)->get_uint32(mf::Key::D3D11Aware);
  // A missing attribute counts as 0. The event-driven encode path and the GPU samples depend on
  // both abilities, so a synchronous or system-memory encoder is refused here.
  if (!async || *async == 0 || !aware || *aware == 0)
    return s.fail("hardware MFT must support asynchronous D3D11 input", kUnsupportedD3dType);
  // An asynchronous transform refuses most other calls until it is unlocked, so this precedes the
  // device manager and the media types.
  if (!s.check((*attributes)->set_uint32(mf::Key::TransformAsyncUnlock, 1), "unlock hardware MFT")) return false;
  (void)(*attributes)->set_uint32(mf::Key::LowLatency, 1);

  if (!s.check(e.transform->process_message(mf::Message::SetD3DManager, e.manager), "bind capture GPU")) return false;
  auto codec = mf::query_codec_api(e.transform);
  if (!s.check(codec, "hardware codec controls")) return false;
  e.codec = *codec;

  // Low latency is a condition for using the encoder. The rate mode, speed, group length and
  // real-time settings after it are requests whose refusal is ignored.
  if (!s.check(e.codec->set_value(mf::Key::CodecLowLatencyMode, mf::PropVariant::boolean(true)), "enable low latency"))
    return false;
  (void)e.codec->set_value(mf::Key::CodecRateControlMode, mf::PropVariant::ui4(0));  // constant bitrate
  (void)e.codec->set_value(mf::Key::CodecQualityVsSpeed, mf::PropVariant::ui4(33));
  (void)e.codec->set_value(mf::Key::CodecGopSize, mf::PropVariant::ui4(0xFFFFFFFF));
  (void)e.codec->set_value(mf::Key::CodecRealTime, mf::PropVariant::boolean(true));
  if (!s.check(mf_h264_set_rate(*e.codec, e.bitrate), "low-delay hardware rate control")) return false;

  auto output = mf::mf_create_media_type(*e.graphics);
  if (!s.check(output, "output media type")) return false;
  if (!mf_h264_set_video_type(**output, mf::TypeId::H264, e, s)) return false;
  // The same 92 % as in mf_h264_set_rate, so the media type and the codec's mean rate state one
  // number: 8,000,000 gives 7,360,000 in both.
  const std::uint32_t effective = static_cast<std::uint32_t>(std::uint64_t{e.bitrate} * 92 / 100);
  if (!s.check((*output)->set_uint32(mf::Key::AvgBitrate, effective), "output bitrate")) return false;
  if (!s.check((*output)->set_uint32(mf::Key::Mpeg2Profile, mf::kProfileHigh), "high profile")) return false;
  // High profile is offered first. If it is refused, the same type object is switched to Baseline
  // and offered again, and only a second refusal fails the candidate.
  if (!e.transform->set_output_type(0, output->get(), 0)) {
    if (!s.check((*output)->set_uint32(mf::Key::Mpeg2Profile, mf::kProfileBaseline), "baseline profile fallback"))
      return false;
    if (!s.check(e.transform->set_output_type(0, output->get(), 0), "H264 output negotiation")) return false;
  }

  // The input type follows the output type because H.264 encoder transforms expect the output to
  // be settled first. The same object later tells the sample pool what textures to make.
  auto input = mf::mf_create_media_type(*e.graphics);
  if (!s.check(input, "input media type")) return false;
  if (!mf_h264_set_video_type(**input, mf::TypeId::Nv12, e, s)) return false;
  if (!s.check(e.transform->set_input_type(0, input->get(), 0), "NV12 input negotiation")) return false;
  (void)e.codec->set_value(mf::Key::CodecDefaultBPictureCount, mf::PropVariant::ui4(0));

  auto pool = mf::mf_create_video_sample_allocator_ex(*e.graphics);
  if (!s.check(pool, "create GPU sample pool")) return false;
  e.pool = *pool;
  if (!s.check(e.pool->set_direct_x_manager(e.manager), "sample GPU manager")) return false;
  auto pool_attributes = mf::mf_create_attributes(*e.graphics, 3);
  if (!s.check(pool_attributes, "sample pool attributes")) return false;
  // The video processor writes its NV12 result into these textures through an output view, which
  // needs the render target binding.
  if (!s.check((*pool_attributes)->set_uint32(mf::Key::D3D11BindFlags, win::kBindRenderTarget),
               "sample pool attributes") ||
      !s.check((*pool_attributes)->set_uint32(mf::Key::D3D11Usage, 0), "sample pool attributes") ||
      !s.check((*pool_attributes)->set_uint32(mf::Key::BuffersPerSample, 1), "sample pool attributes"))
    return false;
  if (!s.check(e.pool->initialize_sample_allocator_ex(kInitialSamples, kMaxSamples, pool_attributes->get(), **input),
               "allocate bounded NV12 samples"))
    return false;

  try {
    // Has to be owned by a shared pointer, since invoke passes shared_from_this() to the next
    // request. Running out of memory is caught here so that it fails this candidate and the next
    // can still be tried.
    e.callback = std::make_shared<MfEventCallback>(e.events);
  } catch (const std::bad_alloc&) {
    return s.fail("event callback", kEOutOfMemory);
  }
  auto generator = e.transform->query_event_generator();
  if (!s.check(generator, "hardware event channel")) return false;
  // Set before the request below, because the callback may run on another thread as soon as that
  // request is made.
  e.callback->set_generator(*generator);
  if (!s.check((*generator)->begin_get_event(e.callback), "subscribe hardware events")) return false;

  // After the start-of-stream message the transform begins to ask for input, and these requests
  // become the tokens the first encode waits for.
  if (!s.check(e.transform->process_message(mf::Message::NotifyBeginStreaming), "begin hardware streaming"))
    return false;
  return s.check(e.transform->process_message(mf::Message::NotifyStartOfStream), "start hardware stream");
}

// Builds everything the encoder needs, from the media runtime to a running transform. On false the
// encoder may be partly filled, and the caller must pass it to mf_h264_release.
bool mf_h264_open(MfH264Encoder& e, win::Device& device, const Steps& s) {
  if (!e.events || !e.events->complete()) return s.fail("hardware event handles", kEOutOfMemory);

  auto mfplat = win::SystemLibrary::load_system32(*e.graphics, "mfplat.dll");
  auto mfdll = win::SystemLibrary::load_system32(*e.graphics, "mf.dll");
  if (!mfplat || !mfdll) return s.fail("Windows media runtime unavailable", kModNotFound);
  e.mfplat.emplace(std::move(*mfplat));
  e.mf.emplace(std::move(*mfdll));

  const HResult com = mf::co_initialize_ex(*e.graphics, mf::Apartment::MultiThreaded);
  // Any success code counts, also the one for a thread that had COM already, because each
  // successful call needs its own uninitialize. If the thread is in a different apartment mode,
  // opening goes on but the flag stays false, so release leaves that apartment alone.
  if (!win::hr_failed(com)) e.com_initialized = true;
  else if (com != win::kRpcEChangedMode) return s.fail("COM initialization", com);
  if (HResult hr = mf::mf_startup(*e.graphics, mf::kMfVersion, mf::kStartupFull); win::hr_failed(hr))
    return s.fail("Media Foundation startup", hr);
  e.media_foundation_started = true;

  // Takes shared ownership, so the device must already be held by a shared pointer.
  e.device = device.shared_from_this();
  e.context = device.immediate_context();

  auto dxgi = win::query_dxgi_device(device);
  if (!s.check(dxgi, "capture DXGI device")) return false;
  auto adapter = (*dxgi)->get_adapter();
  if (!s.check(adapter, "capture adapter")) return false;
  auto desc = (*adapter)->get_desc();
  if (!s.check(desc, "capture adapter description")) return false;
  if (desc->vendor_id == kVendorSoftwareAdapter)
    return s.fail("software capture adapter is not a hardware encoder", kUnsupportedD3dType);

  // The transform works with this device from its own threads while the encode uses the immediate
  // context, which has no locking of its own unless it is switched on.
  if (win::DeviceContext* multithread = win::query_multithread(*e.context)) multithread->set_multithread_protected(true);

  auto video_device = win::query_video_device(device);
  if (!s.check(video_device, "D3D11 video processor device")) return false;
  e.video_device = *video_device;
  auto video_context = win::query_video_context(*e.context);
  if (!s.check(video_context, "D3D11 video processor context")) return false;
  e.video_context = *video_context;
  // Input and output have the same size and rate, so the processor changes only the colour format
  // and never scales.
  win::VideoContentDesc content;
  content.progressive = true;
  content.input_rate_num = content.output_rate_num = e.fps;
  content.input_rate_den = content.output_rate_den = 1;
  content.input_width = content.output_width = e.width;
  content.input_height = content.output_height = e.height;
  content.normal_usage = true;
  auto enumerator = e.video_device->create_video_processor_enumerator(content);
  if (!s.check(enumerator, "video processor enumeration")) return false;
  e.enumerator = *enumerator;
  // Support is asked for per direction: RGBA has to be usable as input and NV12 as output, so one
  // format being known to the device is not enough.
  auto rgba = e.enumerator->check_format(win::DxgiFormat::R8G8B8A8Unorm);
  if (!s.check(rgba, "RGBA processor support")) return false;
  if ((*rgba & win::kVideoFormatSupportInput) == 0) return s.fail("GPU RGBA conversion unsupported", kUnsupportedD3dType);
  auto nv12 = e.enumerator->check_format(win::DxgiFormat::Nv12);
  if (!s.check(nv12, "NV12 processor support")) return false;
  if ((*nv12 & win::kVideoFormatSupportOutput) == 0) return s.fail("GPU NV12 conversion unsupported", kUnsupportedD3dType);
  auto processor = e.video_device->create_video_processor(*e.enumerator, 0);
  if (!s.check(processor, "GPU color converter")) return false;
  e.processor = *processor;
  // Size, format and sample count match what mf_h264_encode_frame demands of a captured texture,
  // because copy_resource needs identical geometry on both sides.
  win::TextureDesc td;
  td.width = e.width;
  td.height = e.height;
  td.mip_levels = 1;
  td.array_size = 1;
  td.format = win::DxgiFormat::R8G8B8A8Unorm;
  td.sample = {1, 0};
  td.usage = win::Usage::Default;
  td.bind_flags = win::kBindRenderTarget;
  auto conversion = device.create_texture_2d(td);
  if (!s.check(conversion, "GPU conversion input")) return false;
  e.conversion = *conversion;
  auto view = e.video_device->create_input_view(e.conversion, *e.enumerator);
  if (!s.check(view, "GPU conversion input view")) return false;
  e.conversion_view = *view;
  // Full-range RGB in, BT.709 limited-range YCbCr out, the whole frame.
  e.processor->stream_color_space = win::VideoColorSpace{true, true, false};
  e.processor->output_color_space = win::VideoColorSpace{true, true, true};
  e.processor->auto_processing = false;
  e.processor->progressive_frames = true;
  const win::VideoRect full{0, 0, static_cast<std::int32_t>(e.width), static_cast<std::int32_t>(e.height)};
  e.processor->source_rect = full;
  e.processor->dest_rect = full;
  e.processor->target_rect = full;

  auto manager = mf::mf_create_dxgi_device_manager(*e.graphics);
  if (!s.check(manager, "DXGI device manager")) return false;
  e.manager = manager->manager;
  // The token issued with the manager proves that this caller may set its device; the transform
  // and the sample pool then share that device.
  if (!s.check(e.manager->reset_device(e.device, manager->reset_token), "bind DXGI manager")) return false;

  auto filter = mf::mf_create_attributes(*e.graphics, 1);
  if (!s.check(filter, "adapter filter")) return false;
  // The adapter's id as eight bytes, low part in 0 to 3 and high part in 4 to 7, the order the
  // LUID structure has in memory. It limits the listing to encoders on the GPU that holds the
  // captured textures.
  std::uint8_t luid[8];
  std::memcpy(luid, &desc->luid.low, 4);
  std::memcpy(luid + 4, &desc->luid.high, 4);
  if (!s.check((*filter)->set_blob(mf::Key::EnumAdapterLuid, luid), "adapter LUID")) return false;
  const mf::RegisterTypeInfo h264{mf::TypeId::Video, mf::TypeId::H264};
  const std::uint32_t flags = mf::kEnumFlagHardware | mf::kEnumFlagSortAndFilter;
  std::vector<std::shared_ptr<mf::Activate>> activates;
  HResult listed;
  // Looked up at run time because older Windows has no such export. The fallback takes no adapter
  // filter, so its list may include encoders of other GPUs; a candidate must still accept the
  // capture device's manager.
  if (auto enum2 = e.mfplat->procedure<mf::MftEnum2Fn>(mf::kMftEnum2))
    listed = enum2(mf::Category::VideoEncoder, flags, nullptr, &h264, filter->get(), &activates);
  else
    listed = mf::mft_enum_ex(*e.graphics, mf::Category::VideoEncoder, flags, nullptr, &h264, &activates);
  if (win::hr_failed(listed)) return s.fail("enumerate hardware H264 MFTs", listed);
  if (activates.empty()) return s.fail("no H264 hardware encoder on capture adapter", kTopoCodecNotFound);

  // The first candidate that gets through its whole setup is kept, in the order the enumeration
  // gave.
  for (std::size_t i = 0; i < activates.size(); ++i) {
    if (mf_h264_try_candidate(e, *activates[i], s)) return true;
    drop_candidate(e);
    // Tokens and a failure status from the dropped candidate would otherwise mislead the next one.
    // A late event of the old transform still goes to the old state, which its callback keeps
    // alive.
    e.events = mf_event_state_new(*e.graphics);
    if (!e.events || !e.events->complete()) return s.fail("hardware event handles", kEOutOfMemory);
  }
  return false;  // the last candidate's text stays
}

// Takes down whatever exists, roughly in reverse order of opening, and accepts an encoder that
// failed at any point. With no device there is no graphics machine either, but then neither flag
// is set and the pointer is not used.
void mf_h264_release(MfH264Encoder& e) {
  if (e.events) {
    // Set before the shutdown below, so a callback arriving meanwhile returns without asking for
    // another event. An earlier failure keeps its place in status.
    e.events->stopping.exchange(1);
    e.events->record(kShutdown);
  }
  if (e.transform) (void)e.transform->shutdown();
  e.callback.reset();
  e.codec.reset();
  e.transform.reset();
  if (e.pool) e.pool->uninitialize_sample_allocator();
  e.pool.reset();
  e.manager.reset();
  e.conversion_view.reset();
  e.conversion.reset();
  e.processor.reset();
  e.enumerator.reset();
  e.video_context.reset();
  e.video_device.reset();
  e.context.reset();
  e.device.reset();
  // Comes after the Media Foundation objects are let go and before COM is closed. The libraries
  // follow last, since their code is needed up to this point.
  if (e.media_foundation_started) (void)mf::mf_shutdown(*e.graphics);
  e.media_foundation_started = false;
  if (e.com_initialized) mf::co_uninitialize();
  e.com_initialized = false;
  e.mf.reset();
  e.mfplat.reset();
  e.output = ByteBuffer{};
  e.headers = ByteBuffer{};
  e.events.reset();
}

// Waits for the semaphore or the failure event, at most 350 ms.
bool wait_for_event(MfH264Encoder& e, win::Semaphore& semaphore, const char* timeout_step, const Steps& s) {
  // The failure event stands first, so it is index 0 and the semaphore index 1. A successful wait
  // on the semaphore uses up one token; a timeout uses none.
  win::WaitableObject* objects[] = {e.events->failure.get(), &semaphore};
  const std::uint32_t woke = win::wait_for_multiple_objects(*e.graphics, objects, kWaitMillis);
  if (woke == win::kWaitTimeout) return s.fail(timeout_step, kWaitTimeoutHr);
  // Read whichever object woke the wait, so a failure recorded just as a token arrived still stops
  // the encode.
  if (HResult status = e.events->status.load(); status != 0) return s.fail("hardware encoder event", status);
  if (woke != win::kWaitObject0 + 1) return s.fail("hardware event wait failed", kEUnexpected);
  return true;
}

// What accompanies the encoded bytes, which themselves stay in the encoder's output buffer; the
// timestamp is in microseconds.
struct EncodedUnit {
  std::uint64_t timestamp = 0;
  bool keyframe = false;
};

// Handles one frame from start to finish: one input token, one submitted sample, one output token,
// one retrieved frame. Nothing here locks the buffers or the bitrate, so calls on the same encoder
// must not overlap.
bool mf_h264_encode_frame(MfH264Encoder& e, win::Texture2D& texture, std::uint64_t timestamp, bool keyframe,
                          std::uint32_t bitrate, EncodedUnit& unit, const Steps& s) {
  const win::TextureDesc& d = texture.desc();
  // Checked before a token is taken or anything is changed. The processor, the pool and the media
  // types are fixed at opening, so a new capture size needs a new encoder.
  if (d.width != e.width || d.height != e.height || d.format != win::DxgiFormat::R8G8B8A8Unorm || d.sample.count != 1)
    return s.fail("capture texture geometry changed", kEInvalidArg);
  // The stored rate changes only after the codec took the new one, so a refused change is tried
  // again by the next encode.
  if (bitrate != e.bitrate) {
    if (!s.check(mf_h264_set_rate(*e.codec, bitrate), "live hardware bitrate/burst budget")) return false;
    e.bitrate = bitrate;
  }
  if (!wait_for_event(e, *e.events->input, "hardware input timeout", s)) return false;

  {
    auto sample = e.pool->allocate_sample();
    if (!s.check(sample, "bounded NV12 sample allocation")) return false;
    auto buffer = (*sample)->get_buffer_by_index(0);
    if (!s.check(buffer, "NV12 sample buffer")) return false;
    auto dxgi = (*buffer)->query_dxgi_buffer();
    if (!s.check(dxgi, "GPU sample buffer")) return false;
    auto nv12 = (*dxgi)->get_resource();
    if (!s.check(nv12, "NV12 sample texture")) return false;
    // A pool texture may be an array shared by several samples; the index selects the slice that
    // belongs to this one.
    auto subresource = (*dxgi)->get_subresource_index();
    if (!s.check(subresource, "NV12 subresource")) return false;
    auto view = e.video_device->create_output_view(*nv12, *e.enumerator, *subresource);
    if (!s.check(view, "NV12 conversion output view")) return false;
    e.context->copy_resource(*e.conversion, texture);
    const win::VideoStream stream{true, e.conversion_view};
    if (!s.check(e.video_context->blit(*e.processor, **view, 0, std::span(&stream, 1)), "GPU RGB to NV12 conversion"))
      return false;
    // Media Foundation counts in units of 100 ns, so 33,333 microseconds become 333,330.
    if (!s.check((*sample)->set_sample_time(static_cast<std::int64_t>(timestamp * 10)), "capture timestamp"))
      return false;
    // Also in 100 ns units, rounded down: 60 frames a second give 166,666.
    if (!s.check((*sample)->set_sample_duration(10'000'000 / e.fps), "capture duration")) return false;
    // Requested right before the submission so that it applies to this frame.
    if (keyframe && !s.check(e.codec->set_value(mf::Key::CodecForceKeyFrame, mf::PropVariant::ui4(1)),
                             "request recovery IDR"))
      return false;
    if (!s.check(e.transform->process_input(0, *sample, 0), "submit GPU frame")) return false;
  }  // the encoder's reference to the sample goes here

  if (!wait_for_event(e, *e.events->output, "hardware output timeout", s)) return false;

  auto info = e.transform->get_output_stream_info(0);
  if (!s.check(info, "H264 output allocation model")) return false;
  mf::OutputDataBuffer out;
  out.stream_id = 0;
  // Some transforms bring their own output sample; for the others one must be supplied, large
  // enough for the size they report.
  if ((info->flags & mf::kOutputStreamProvidesSamples) == 0) {
    if (info->size > kMaxOutputSize) return s.fail("H264 output limit", kEInvalidArg);
    auto sample = mf::mf_create_sample(*e.graphics);
    if (!s.check(sample, "H264 output sample")) return false;
    const std::uint32_t size = info->size != 0 ? info->size : kDefaultOutputSize;
    // The buffer call expects the alignment less one, so 16 is passed as 15, and both 0 and 1 mean
    // no special alignment.
    const std::uint32_t alignment = info->alignment != 0 ? info->alignment - 1 : 0;
    auto buffer = mf::mf_create_aligned_memory_buffer(*e.graphics, size, alignment);
    if (!s.check(buffer, "H264 output buffer")) return false;
    if (!s.check((*sample)->add_buffer(*buffer), "H264 output sample buffer")) return false;
    out.sample = *sample;
  }
  std::uint32_t status = 0;
  auto produced = e.transform->process_output(0, std::span(&out, 1), &status);
  // The caller has to let go of any event collection returned by process_output, so this runs
  // before the result is checked.
  out.events.reset();
  if (!s.check(produced, "retrieve H264 frame")) return false;
  if (!out.sample) return s.fail("empty H264 output sample", kEUnexpected);

  auto time = out.sample->get_sample_time();
  if (!s.check(time, "encoded capture timestamp")) return false;
  // A negative time would turn into a huge unsigned value in the conversion below.
  if (*time < 0) return s.fail("negative encoded timestamp", kEInvalidArg);
  unit.timestamp = static_cast<std::uint64_t>(*time) / 10;
  // A sample without this attribute counts as an ordinary frame and gets no headers.
  auto clean = out.sample->get_uint32(mf::Key::CleanPoint);
  unit.keyframe = clean && *clean != 0;

  // The sample may hold its data in several buffers; this yields one block that can be copied in a
  // single step.
  auto contiguous = out.sample->convert_to_contiguous_buffer();
  if (!s.check(contiguous, "compressed H264 bytes")) return false;
  auto locked = (*contiguous)->lock();
  if (!s.check(locked, "lock H264 bytes")) return false;
  const std::uint32_t length = locked->current_length;
  // The locked bytes are valid only until unlock, so they are copied out, and this early exit has
  // to unlock as well.
  if (length < 1 || length > kMaxOutputSize || !e.output.reserve(length)) {
    (*contiguous)->unlock();
    return s.fail("invalid H264 output length", kEInvalidArg);
  }
  std::memcpy(e.output.data.get(), locked->data, length);
  e.output.length = length;
  (*contiguous)->unlock();

  // Callers get a stream with start codes. Output in another layout is refused, not converted.
  if (!starts_with_start_code(e.output.data.get(), e.output.length))
    return s.fail("hardware H264 output is not Annex B", kInvalidMediaType);

  if (unit.keyframe) {
    // Drops the headers of the previous keyframe. If the current type offers none of 1 to 65535
    // bytes, the length stays 0 and the frame goes out as the encoder made it.
    e.headers.length = 0;
    if (auto type = e.transform->get_output_current_type(0)) {
      auto size = (*type)->get_blob_size(mf::Key::MpegSequenceHeader);
      if (size && *size >= 1 && *size <= kMaxHeaderSize) {
        if (!e.headers.reserve(*size)) return s.fail("H264 recovery headers", kEOutOfMemory);
        // The size is compared again with the blob itself, because the buffer was reserved for the
        // size reported earlier.
        if (auto blob = (*type)->get_blob(mf::Key::MpegSequenceHeader); blob && blob->size() == *size) {
          std::memcpy(e.headers.data.get(), blob->data(), blob->size());
          e.headers.length = *size;
        }
      }
    }
    // Puts the parameter sets in front of the keyframe so that a decoder can start there. Headers
    // without a start code are left out, since they would break the byte stream.
    if (starts_with_start_code(e.headers.data.get(), e.headers.length)) {
      const std::uint32_t frame = e.output.length;
      // The output length must still be the frame's own here, because reserve keeps only that many
      // bytes when it grows.
      if (!e.output.reserve(frame + e.headers.length)) return s.fail("H264 recovery frame", kEOutOfMemory);
      // The two ranges overlap, hence memmove. With 40 bytes of headers and a frame of 1000, the
      // frame moves to 40 to 1039, the headers fill 0 to 39 and the length becomes 1040.
      std::memmove(e.output.data.get() + e.headers.length, e.output.data.get(), frame);
      std::memcpy(e.output.data.get(), e.headers.data.get(), e.headers.length);
      e.output.length = frame + e.headers.length;
    }
  }
  return true;
}

}  // namespace

extern "C" {

MfH264Encoder* mf_h264_create(win::Device* device, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate, char* error_text, std::size_t error_capacity) {
  const Steps s{error_text, error_capacity};
  std::unique_ptr<MfH264Encoder> e;
  try {
    e = std::make_unique<MfH264Encoder>();
  } catch (const std::bad_alloc&) {
    s.fail("hardware encoder allocation", kEOutOfMemory);
    return nullptr;
  }
  try {
    // Done before the limits are checked so that the release on that path has its event state; a
    // null device skips it and is refused below.
    if (device != nullptr) {
      e->graphics = device->graphics().shared_from_this();
      e->events = mf_event_state_new(*e->graphics);
    }
    // NV12 stores colour at half the width and height, so 1919 by 1080 is refused while 1920 by
    // 1080 passes.
    const bool even = width % 2 == 0 && height % 2 == 0;
    if (device == nullptr || width < 1 || width > 8192 || height < 1 || height > 8192 || !even || fps < 15 ||
        fps > 120 || bitrate < 100'000 || bitrate > 50'000'000) {
      s.fail("hardware encoder limits", kEInvalidArg);
      mf_h264_release(*e);
      return nullptr;
    }
    e->width = width;
    e->height = height;
    e->fps = fps;
    e->bitrate = bitrate;
    if (!mf_h264_open(*e, *device, s)) {
      mf_h264_release(*e);
      return nullptr;
    }
    return e.release();  // the caller's until mf_h264_destroy
  } catch (const std::bad_alloc&) {
    mf_h264_release(*e);
    s.fail("hardware encoder allocation", kEOutOfMemory);
    return nullptr;
  }
}

// Returns 1 with the frame, or 0 with the failed step in the error text; a null encoder or texture
// gives 0 and no text. Each output pointer may be null. The data belongs to the encoder and lasts
// until the next encode or the destroy.
int mf_h264_encode(MfH264Encoder* encoder, win::Texture2D* texture, std::uint64_t timestamp_micros, int keyframe,
                   std::uint32_t bitrate, const std::uint8_t** out_data, std::uint32_t* out_length,
                   std::uint64_t* out_timestamp_micros, int* out_keyframe, char* error_text,
                   std::size_t error_capacity) {
  if (encoder == nullptr || texture == nullptr) return 0;
  const Steps s{error_text, error_capacity};
  EncodedUnit unit;
  try {
    if (!mf_h264_encode_frame(*encoder, *texture, timestamp_micros, keyframe != 0, bitrate, unit, s)) return 0;
  } catch (const std::bad_alloc&) {
    s.fail("invalid H264 output length", kEOutOfMemory);
    return 0;
  }
  if (out_data) *out_data = encoder->output.data.get();
  if (out_length) *out_length = encoder->output.length;
  if (out_timestamp_micros) *out_timestamp_micros = unit.timestamp;
  if (out_keyframe) *out_keyframe = unit.keyframe ? 1 : 0;
  return 1;
}

// Accepts null. COM is initialized per thread, so this belongs on the thread that called
// mf_h264_create. Frame data handed out earlier is gone afterwards.
void mf_h264_destroy(MfH264Encoder* encoder) {
  if (encoder == nullptr) return;
  std::unique_ptr<MfH264Encoder> owned(encoder);
  mf_h264_release(*owned);
}

}  // extern "C"
