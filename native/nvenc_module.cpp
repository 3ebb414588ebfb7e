/*
 * Turns RGBA Direct3D 11 textures into H.264 by calling the NVIDIA driver through a function table
 * loaded at run time. nvenc_create loads the driver, opens a session and prepares one input
 * texture and one bitstream buffer, which every later frame reuses. nvenc_encode then copies the
 * caller's texture in, maps it, encodes, waits for the result, copies the bytes out and gives both
 * driver objects back before it returns. A bitrate change edits a copy of the stored configuration
 * and hands it to the running session. Teardown undoes the set-up through the same table, so the
 * library has to stay loaded until the last driver call.
 */
#include "nvenc_module.h"

#include "platform/win/graphics/d3d11.h"
#include "platform/win/media/nvenc_driver.h"
#include "platform/win/graphics/system_library.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

namespace nv = pexolan::win::nvenc;
namespace win = pexolan::win;

// Everything one session owns. init.encode_config points at config inside the same object, so an
// encoder in use must stay at its address; it lives on the heap and is passed on only by pointer.
struct NvencEncoder {
  std::optional<win::SystemLibrary> library;
  nv::FunctionList api;
  nv::Encoder session = nullptr;
  std::shared_ptr<win::Texture2D> input;
  std::shared_ptr<win::DeviceContext> context;
  void* registered = nullptr;
  // Set while the input texture is in the driver's hands, and left set when an unmap fails so that
  // release can try again.
  void* mapped = nullptr;
  void* bitstream = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  nv::EncodeConfig config;
  nv::InitializeParams init;
  std::unique_ptr<std::uint8_t[]> output;
  // Bytes allocated in output, which can exceed output_length, the size of the latest access unit.
  std::uint32_t output_capacity = 0;
  std::uint32_t output_length = 0;
};

namespace {

constexpr std::uint32_t kRequiredVersion = 0xC1;
constexpr std::uint32_t kMaxOutput = 16 * 1024 * 1024;
constexpr std::uint32_t kMaxInputFormats = 64;
// Limits only the burst peak in rate_values; an average that is already higher is kept as it is.
constexpr std::uint32_t kBitrateCap = 50'000'000;

// A null buffer or zero size is ignored, so callers may do without the text. vsnprintf cuts a long
// message to fit and still terminates it.
[[gnu::format(printf, 3, 4)]] void write_error(char* error, std::size_t size, const char* format, ...) {
  if (error == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(error, size, format, args);
  va_end(args);
}

void step_failed(char* error, std::size_t size, const char* step, nv::Status status) {
  write_error(error, size, "%s failed (NVENC status %d)", step, status);
}

struct RateValues {
  std::uint32_t average, maximum, vbv;
};

// Derives the average, peak and buffer size from the requested bitrate. 10,000,000 at 60 fps gives
// an average of 9,200,000, a peak of 13,800,000 and a buffer of 4,140,000 bits.
RateValues rate_values(std::uint32_t bitrate, std::uint32_t frame_rate) {
  // The product needs 64 bits: 50,000,000 * 92 is 4,600,000,000, more than 32 bits hold.
  const std::uint32_t a = static_cast<std::uint32_t>(std::uint64_t{bitrate} * 92 / 100);
  const std::uint64_t burst = std::min<std::uint64_t>(std::uint64_t{a} * 3 / 2, kBitrateCap);
  // The peak must not drop below the average. A request of 60,000,000 averages 55,200,000, the cap
  // cuts the burst to 50,000,000, and the peak becomes 55,200,000 again.
  const std::uint32_t m = static_cast<std::uint32_t>(std::max<std::uint64_t>(a, burst));
  const std::uint32_t fps = frame_rate == 0 ? 60 : frame_rate;
  // The larger of eight average frames and 300 ms at peak rate. Eight frames win only at low frame
  // rates: with a peak of 1.5 times the average, 15 fps gives about 0.53 of the average against
  // 0.45.
  const std::uint64_t vbv = std::max<std::uint64_t>(8ull * (a / fps), std::uint64_t{m} * 300 / 1000);
  return {a, m, static_cast<std::uint32_t>(vbv)};
}

// Shared by session set-up and nvenc_update_bitrate, so both derive the same limits from the same
// bitrate and frame rate.
void apply_rate(nv::RateControlParams& rc, std::uint32_t bitrate, std::uint32_t frame_rate) {
  const RateValues v = rate_values(bitrate, frame_rate);
  rc.mode = nv::RateControl::Vbr;
  rc.average_bitrate = v.average;
  rc.max_bitrate = v.maximum;
  rc.vbv_buffer_size = v.vbv;
  rc.vbv_initial_delay = v.vbv;
}

// Loads the driver and fills the function list.
bool load_driver(win::GraphicsMachine& machine, std::optional<win::SystemLibrary>& library, nv::FunctionList& api,
                 char* error, std::size_t size) {
  auto loaded = win::SystemLibrary::load_system32(machine, nv::kLibraryName);
  if (!loaded) {
    write_error(error, size, "NVENC driver library unavailable in System32 (Win32 error %lu)",
                static_cast<unsigned long>(loaded.error().code()));
    return false;
  }
  // Handed to the caller's variable before the entry points are looked up, so on a later failure
  // the caller still holds the library and decides when it unloads.
  library.emplace(std::move(*loaded));
  auto get_version = library->procedure<nv::GetMaxSupportedVersionFn>(nv::kGetMaxSupportedVersion);
  auto create_instance = library->procedure<nv::CreateInstanceFn>(nv::kCreateInstance);
  if (!get_version || !create_instance) {
    write_error(error, size,
                "NVENC driver API entrypoints missing (NvEncodeAPIGetMaxSupportedVersion/NvEncodeAPICreateInstance)");
    return false;
  }
  std::uint32_t maximum = 0;
  if (nv::Status s = get_version(&maximum); s != nv::kSuccess) {
    step_failed(error, size, "Query driver API version", s);
    return false;
  }
  if (maximum < kRequiredVersion) {
    write_error(error, size, "NVENC driver API unsupported (maximum=0x%x required=0x%x)", maximum, kRequiredVersion);
    return false;
  }
  api = nv::FunctionList{};
  // The driver reads the version stamp from the struct it is given, so this has to precede
  // create_instance.
  api.version = nv::struct_version(2);
  if (nv::Status s = create_instance(&api); s != nv::kSuccess) {
    step_failed(error, size, "Load NVENC function table", s);
    return false;
  }
  return true;
}

// Works on a partly built encoder, since each handle is tested before use. The order matters:
// unmap before unregister, both before the session is destroyed, and the texture is let go only
// after the session that registered it. Driver statuses are ignored because both callers discard
// the encoder next.
void release(NvencEncoder& e) {
  if (e.session != nullptr) {
    if (e.mapped != nullptr) e.api.unmap_input_resource(e.session, e.mapped);
    if (e.registered != nullptr) e.api.unregister_resource(e.session, e.registered);
    if (e.bitstream != nullptr) e.api.destroy_bitstream_buffer(e.session, e.bitstream);
    e.api.destroy_encoder(e.session);
  }
  e.session = nullptr;
  e.mapped = e.registered = e.bitstream = nullptr;
  e.input.reset();
  e.context.reset();
  e.output.reset();
  e.api = nv::FunctionList{};  // the list's functions hold the driver: drop them before the library
  e.library.reset();
}

// The preferred settings, laid over a preset's configuration; fields not named here keep the
// preset's values.
void first_attempt(nv::EncodeConfig& c, std::uint32_t bitrate, std::uint32_t frame_rate) {
  c.profile = nv::kProfileH264High;
  // With an endless GOP and IDR period no key frame comes round on a schedule; later ones have to
  // be requested through force_keyframe.
  c.gop_length = nv::kInfiniteGop;
  // An interval of 1 means no B-frames, so no picture waits for a later one and each input can
  // yield its output at once.
  c.frame_interval_p = 1;
  apply_rate(c.rc, bitrate, frame_rate);
  // The QP ceiling limits how coarse a picture may get, at the cost of more bits in difficult
  // scenes.
  c.rc.enable_max_qp = true;
  c.rc.max_qp = {34, 36, 32};
  c.rc.enable_aq = true;
  c.rc.aq_strength = 6;
  c.rc.enable_lookahead = false;
  c.rc.low_delay_key_frame_scale = 1;
  c.rc.multi_pass = nv::MultiPass::FullResolution;
  // Parameter sets go out again with each IDR picture, so a decoder can start at one without
  // earlier data.
  c.h264.repeat_sps_pps = true;
  c.h264.level = nv::kLevelH264_51;
  c.h264.idr_period = nv::kInfiniteGop;
  c.h264.entropy = nv::Entropy::Cabac;
  c.h264.vui = nv::VuiParameters{};
}

// The plainer settings for a driver that refuses the first set. Options are switched off
// explicitly because the preset underneath may have them on.
void baseline_attempt(nv::EncodeConfig& c, std::uint32_t bitrate, std::uint32_t frame_rate) {
  c.profile = nv::kProfileH264Baseline;
  c.gop_length = nv::kInfiniteGop;
  c.frame_interval_p = 1;
  apply_rate(c.rc, bitrate, frame_rate);
  c.rc.enable_max_qp = false;
  c.rc.enable_aq = false;
  c.rc.enable_lookahead = false;
  c.rc.aq_strength = 0;
  c.rc.low_delay_key_frame_scale = 0;
  c.rc.multi_pass = nv::MultiPass::Disabled;
  c.h264.repeat_sps_pps = true;
  c.h264.level = nv::kLevelH264_51;
  c.h264.idr_period = nv::kInfiniteGop;
  // The Baseline profile does not allow CABAC, so the entropy coder has to change along with the
  // profile.
  c.h264.entropy = nv::Entropy::Cavlc;
  c.h264.vui = nv::VuiParameters{};
}

// Needs the function table, width and height already in e. On failure it returns with whatever it
// has created still stored there, and nvenc_create releases it.
bool open_session(NvencEncoder& e, win::Device& device, std::uint32_t frame_rate, std::uint32_t bitrate, char* error,
                  std::size_t size) {
  nv::OpenSessionParams open;
  open.device_type = nv::DeviceType::DirectX;
  open.device = &device;
  open.api_version = nv::kApiVersion;
  if (nv::Status s = e.api.open_encode_session_ex(&open, &e.session); s != nv::kSuccess) {
    e.session = nullptr;
    step_failed(error, size, "Open D3D11 session", s);
    return false;
  }

  std::uint32_t count = 0;
  if (nv::Status s = e.api.get_input_format_count(e.session, nv::kCodecH264, &count); s != nv::kSuccess) {
    step_failed(error, size, "Query H264 formats", s);
    return false;
  }
  if (count < 1 || count > kMaxInputFormats) {
    write_error(error, size, "NVENC input format count invalid");
    return false;
  }
  nv::BufferFormat formats[kMaxInputFormats] = {};
  std::uint32_t returned = 0;
  if (nv::Status s = e.api.get_input_formats(e.session, nv::kCodecH264, formats, kMaxInputFormats, &returned);
      s != nv::kSuccess) {
    step_failed(error, size, "Query RGBA input", s);
    return false;
  }
  // The count comes from the driver and forms the end of the search below, so a value above the
  // array size would read past it.
  if (returned > kMaxInputFormats) {
    write_error(error, size, "NVENC format result invalid");
    return false;
  }
  // NVENC names the channels from the high byte of the word down, so its Abgr has red in the
  // lowest byte, the same layout as DXGI R8G8B8A8.
  if (std::find(formats, formats + returned, nv::BufferFormat::Abgr) == formats + returned) {
    write_error(error, size, "NVENC RGBA texture input unsupported");
    return false;
  }

  // P4 is asked for first and P1 when that fails. The struct is cleared in between so that nothing
  // from the failed query remains, and preset_guid follows the preset that was read.
  nv::PresetConfig preset;
  nv::Guid preset_guid = nv::kPresetP4;
  nv::Status s = e.api.get_encode_preset_config_ex(e.session, nv::kCodecH264, nv::kPresetP4,
                                                   nv::Tuning::UltraLowLatency, &preset);
  if (s != nv::kSuccess) {
    preset = nv::PresetConfig{};
    preset_guid = nv::kPresetP1;
    s = e.api.get_encode_preset_config_ex(e.session, nv::kCodecH264, nv::kPresetP1, nv::Tuning::UltraLowLatency,
                                          &preset);
  }
  if (s != nv::kSuccess) {
    step_failed(error, size, "Query low-latency preset", s);
    return false;
  }

  // Copied into the encoder because init keeps a pointer to it beyond this function and bitrate
  // updates start from it.
  e.config = preset.config;
  first_attempt(e.config, bitrate, frame_rate);
  e.init = nv::InitializeParams{};
  e.init.encode_guid = nv::kCodecH264;
  e.init.preset_guid = preset_guid;
  e.init.encode_width = e.init.dar_width = e.width;
  e.init.encode_height = e.init.dar_height = e.height;
  e.init.frame_rate_num = frame_rate;
  e.init.frame_rate_den = 1;
  // In synchronous mode no completion events are used; nvenc_encode waits when it locks the
  // bitstream.
  e.init.enable_encode_async = false;
  // The driver picks the picture types, so nvenc_encode names none and asks for an IDR by flag.
  e.init.enable_ptd = true;
  e.init.tuning = nv::Tuning::UltraLowLatency;
  e.init.encode_config = &e.config;
  s = e.api.initialize_encoder(e.session, &e.init);
  if (s != nv::kSuccess) {
    // The second attempt starts from the P1 configuration. If P1 was already read it is reused,
    // and if this query fails the preset read earlier stays as the base.
    if (!(preset_guid == nv::kPresetP1)) {
      nv::PresetConfig p1;
      if (e.api.get_encode_preset_config_ex(e.session, nv::kCodecH264, nv::kPresetP1, nv::Tuning::UltraLowLatency,
                                            &p1) == nv::kSuccess)
        preset = p1;
    }
    e.config = preset.config;
    baseline_attempt(e.config, bitrate, frame_rate);
    e.init.preset_guid = nv::kPresetP1;
    e.init.encode_config = &e.config;
    s = e.api.initialize_encoder(e.session, &e.init);
    if (s != nv::kSuccess) {
      step_failed(error, size, "Initialize H264 encoder", s);
      return false;
    }
  }

  // A texture of the encoder's own needs registering just once, and callers may pass a different
  // source texture for each frame.
  win::TextureDesc desc;
  desc.width = e.width;
  desc.height = e.height;
  desc.format = win::DxgiFormat::R8G8B8A8Unorm;
  auto texture = device.create_texture_2d(desc);
  if (!texture) {
    write_error(error, size, "NVENC input texture allocation failed (HRESULT=0x%08lx size=%ux%u)",
                static_cast<unsigned long>(texture.error().hr), e.width, e.height);
    return false;
  }
  e.input = *texture;
  e.context = device.immediate_context();

  nv::RegisterResourceParams reg;
  reg.resource_type = nv::ResourceType::DirectX;
  reg.width = e.width;
  reg.height = e.height;
  reg.pitch = 0;
  reg.subresource = 0;
  // The driver gets a bare pointer; e.input keeps the texture alive until release has unregistered
  // it.
  reg.resource = e.input.get();
  reg.buffer_format = nv::BufferFormat::Abgr;
  reg.usage = nv::BufferUsage::InputImage;
  if (nv::Status rs = e.api.register_resource(e.session, &reg); rs != nv::kSuccess) {
    step_failed(error, size, "Register GPU texture", rs);
    return false;
  }
  e.registered = reg.registered;

  // There is a single output buffer, so each frame's result has to be read and unlocked before the
  // next one is encoded.
  nv::CreateBitstreamParams bits;
  if (nv::Status bs = e.api.create_bitstream_buffer(e.session, &bits); bs != nv::kSuccess) {
    step_failed(error, size, "Allocate H264 output", bs);
    return false;
  }
  e.bitstream = bits.bitstream;
  return true;
}

// Unmaps the input after a failed step, so the encoder stays usable.
void unmap_after_failure(NvencEncoder& e) {
  // The handle is cleared only when the unmap succeeds; otherwise release still sees it.
  if (e.mapped != nullptr && e.api.unmap_input_resource(e.session, e.mapped) == nv::kSuccess) e.mapped = nullptr;
}

}  // namespace

extern "C" {

// Opens no encode session, so a 1 says nothing about whether a device, size or format will be
// accepted by nvenc_create.
int nvenc_probe(win::GraphicsMachine* machine, char* error, std::size_t error_size) {
  if (machine == nullptr) {
    write_error(error, error_size, "NVENC driver library unavailable in System32 (Win32 error %lu)",
                static_cast<unsigned long>(win::kErrorInvalidParameter));
    return 0;
  }
  try {
    std::optional<win::SystemLibrary> library;
    nv::FunctionList api;
    bool ok = load_driver(*machine, library, api, error, error_size);
    api = nv::FunctionList{};
    return ok ? 1 : 0;
  } catch (const std::bad_alloc&) {
    write_error(error, error_size, "NVENC session allocation failed");
    return 0;
  }
}

NvencEncoder* nvenc_create(win::Device* device, std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                           std::uint32_t bitrate, char* error, std::size_t error_size) {
  std::unique_ptr<NvencEncoder> encoder;
  // Allocation failures are caught in this function so that they do not cross the C interface.
  // This first block stands alone because there is nothing to release yet.
  try {
    encoder = std::make_unique<NvencEncoder>();
  } catch (const std::bad_alloc&) {
    write_error(error, error_size, "NVENC session allocation failed");
    return nullptr;
  }
  try {
    encoder->width = width;
    encoder->height = height;
    if (device == nullptr) {
      step_failed(error, error_size, "Open D3D11 session", nv::kErrInvalidPtr);
      return nullptr;
    }
    // load_driver has to succeed first, since open_session calls through the table it fills; the
    // || skips the second step when the first fails.
    if (!load_driver(device->graphics(), encoder->library, encoder->api, error, error_size) ||
        !open_session(*encoder, *device, frame_rate, bitrate, error, error_size)) {
      release(*encoder);
      return nullptr;
    }
    return encoder.release();  // owned by the caller until nvenc_destroy
  } catch (const std::bad_alloc&) {
    release(*encoder);
    write_error(error, error_size, "NVENC session allocation failed");
    return nullptr;
  }
}

// Blocks until the frame is encoded. The output arguments may be null and are written only on
// success.
int nvenc_encode(NvencEncoder* e, win::Texture2D* source, std::uint64_t timestamp, int force_keyframe,
                 const std::uint8_t** out_data, std::uint32_t* out_length, int* out_keyframe, char* error,
                 std::size_t error_size) {
  if (e == nullptr || e->session == nullptr || source == nullptr) {
    write_error(error, error_size, "NVENC source geometry or format changed");
    return 0;
  }
  const win::TextureDesc& d = source->desc();
  // CopyResource needs matching dimensions and formats and reports no error, so a mismatch has to
  // be caught before the copy.
  if (d.width != e->width || d.height != e->height || d.format != win::DxgiFormat::R8G8B8A8Unorm ||
      d.sample.count != 1 || d.array_size != 1 || d.mip_levels != 1) {
    write_error(error, error_size, "NVENC source geometry or format changed");
    return 0;
  }
  // The copy comes before the mapping because a mapped input belongs to the encoder. It runs on
  // the device's immediate context, which is not meant for use by several threads at once.
  e->context->copy_resource(*e->input, *source);

  nv::MapInputParams map;
  map.registered = e->registered;
  if (nv::Status s = e->api.map_input_resource(e->session, &map); s != nv::kSuccess) {
    step_failed(error, error_size, "Map NVENC texture", s);
    return 0;
  }
  e->mapped = map.mapped;

  nv::PicParams pic;
  pic.input_width = e->width;
  pic.input_height = e->height;
  pic.input_pitch = 0;
  pic.flags = force_keyframe ? (nv::kPicFlagForceIdr | nv::kPicFlagOutputSpsPps) : 0;
  pic.input_timestamp = timestamp;
  pic.input = e->mapped;
  pic.output = e->bitstream;
  pic.buffer_format = nv::BufferFormat::Abgr;
  pic.picture_struct = nv::PicStruct::Frame;
  // Any status but success counts as failure: with no B-frames or lookahead, no input should be
  // held back waiting for more.
  if (nv::Status s = e->api.encode_picture(e->session, &pic); s != nv::kSuccess) {
    step_failed(error, error_size, "Encode GPU image", s);
    unmap_after_failure(*e);
    return 0;
  }

  nv::LockBitstreamParams lock;
  // Makes the lock wait for the encoder to finish, so the size and data read below are complete.
  lock.do_not_wait = false;
  lock.bitstream = e->bitstream;
  if (nv::Status s = e->api.lock_bitstream(e->session, &lock); s != nv::kSuccess) {
    step_failed(error, error_size, "Read H264 output", s);
    unmap_after_failure(*e);
    return 0;
  }
  const bool keyframe = lock.picture_type == nv::PicType::Idr;
  // A bad size or failed allocation is only noted here, because the bitstream must be unlocked
  // before the function may return.
  bool size_failed = false;
  if (lock.size >= 1 && lock.size <= kMaxOutput && lock.data != nullptr) {
    // The buffer grows but never shrinks: after a unit of 40,000 bytes, one of 30,000 reuses it
    // and one of 50,000 replaces it. The old block goes first and the capacity drops to 0, so a
    // failed allocation leaves the two in agreement.
    if (e->output_capacity < lock.size) {
      e->output.reset();
      e->output_capacity = 0;
      try {
        e->output = std::make_unique_for_overwrite<std::uint8_t[]>(lock.size);
        e->output_capacity = lock.size;
      } catch (const std::bad_alloc&) {
        size_failed = true;
      }
    }
    if (!size_failed) {
      // lock.data belongs to the driver and is valid only until the unlock, hence the copy.
      std::copy_n(static_cast<const std::uint8_t*>(lock.data), lock.size, e->output.get());
      e->output_length = lock.size;
    }
  } else {
    size_failed = true;
  }
  if (nv::Status s = e->api.unlock_bitstream(e->session, e->bitstream); s != nv::kSuccess) {
    step_failed(error, error_size, "Unlock H264 output", s);
    unmap_after_failure(*e);
    return 0;
  }
  if (size_failed) {
    write_error(error, error_size, "NVENC output allocation or size invalid");
    unmap_after_failure(*e);
    return 0;
  }
  if (nv::Status s = e->api.unmap_input_resource(e->session, e->mapped); s != nv::kSuccess) {
    step_failed(error, error_size, "Unmap NVENC texture", s);
    return 0;
  }
  e->mapped = nullptr;
  if (out_data) *out_data = e->output.get();
  if (out_length) *out_length = e->output_length;
  if (out_keyframe) *out_keyframe = keyframe ? 1 : 0;
  return 1;
}

// Changes the rate of a running session without a reset or a forced IDR, so the stream carries on
// with its current reference pictures. The frame rate stays the one given at creation.
int nvenc_update_bitrate(NvencEncoder* e, std::uint32_t bitrate, char* error, std::size_t error_size) {
  if (e == nullptr || e->session == nullptr) {
    step_failed(error, error_size, "Update H264 bitrate", nv::kErrInvalidPtr);
    return 0;
  }
  nv::EncodeConfig next = e->config;
  apply_rate(next.rc, bitrate, e->init.frame_rate_num == 0 ? 60 : e->init.frame_rate_num);
  next.rc.low_delay_key_frame_scale = 1;
  nv::ReconfigureParams re;
  re.reinit = e->init;
  // init is copied with its pointer to the old configuration, so the copy has to be redirected to
  // the new one for this call.
  re.reinit.encode_config = &next;
  re.reset_encoder = false;
  re.force_idr = false;
  if (nv::Status s = e->api.reconfigure_encoder(e->session, &re); s != nv::kSuccess) {
    step_failed(error, error_size, "Update H264 bitrate", s);
    return 0;
  }
  // Stored only once the driver has accepted it, so a refused change leaves the settings in force
  // as the base for the next update.
  e->config = next;
  e->init.encode_config = &e->config;
  return 1;
}

// The object itself is freed when owned goes out of scope, after release has finished with it; the
// handle is invalid from then on.
void nvenc_destroy(NvencEncoder* encoder) {
  if (encoder == nullptr) return;
  std::unique_ptr<NvencEncoder> owned(encoder);
  release(*owned);
}

}  // extern "C"
