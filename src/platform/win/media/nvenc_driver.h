// Stand-in for the NVIDIA encoder driver library (nvEncodeAPI64.dll): its two entry
// points and the function list they fill, with the structures, status codes, GUIDs
// and constants the encoder module uses, as our own types. Sessions encode the
// registered Direct3D textures with the software H.264 encoder.
//
// An installed driver (NvencDriverInstall, placed in the machine's system folder by
// graphics_system.h) can report another API version, lack its entry points, refuse
// the P4 preset or the High profile, or fail any function with a given status; it
// records what the module asked for so tests can check it.
#pragma once

#include "platform/win/machine/faults.h"
#include "platform/win/media/software_h264.h"
#include "platform/win/graphics/system_library.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pexolan::win {
class Device;
class Texture2D;
}

namespace pexolan::win::nvenc {

using Status = std::int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kErrInvalidPtr = 6;
inline constexpr Status kErrInvalidParam = 8;
inline constexpr Status kErrInvalidCall = 9;
inline constexpr Status kErrOutOfMemory = 10;
inline constexpr Status kErrUnsupportedParam = 12;
inline constexpr Status kErrInvalidVersion = 15;
inline constexpr Status kErrGeneric = 20;

inline constexpr std::uint32_t kApiMajor = 12;
inline constexpr std::uint32_t kApiMinor = 1;
inline constexpr std::uint32_t kApiVersion = kApiMajor | (kApiMinor << 24);
// Structure versions: the API version and the structure's own number.
constexpr std::uint32_t struct_version(std::uint32_t n) { return kApiVersion | (n << 16) | (0x7u << 28); }

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
  auto operator<=>(const Guid&) const = default;
};

// The two presets' identifiers are the driver's; codec and profile identifiers are
// this stand-in's own (a Windows build takes every identifier from the driver's
// interface definition).
inline constexpr Guid kCodecH264{0x50580001, 0x0264, 0x0001, {0, 0, 0, 0, 0, 0, 0, 0x01}};
inline constexpr Guid kPresetP1{0xFC0A8D3E, 0x45F8, 0x4CF8, {0x80, 0xC7, 0x29, 0x88, 0x71, 0x59, 0x0E, 0xBF}};
inline constexpr Guid kPresetP4{0x90A7B826, 0xDF06, 0x4862, {0xB9, 0xD2, 0xCD, 0x6D, 0x73, 0xA0, 0x86, 0x81}};
inline constexpr Guid kProfileH264Baseline{0x50580001, 0x0264, 0x0066, {0, 0, 0, 0, 0, 0, 0, 0x42}};
inline constexpr Guid kProfileH264Main{0x50580001, 0x0264, 0x0077, {0, 0, 0, 0, 0, 0, 0, 0x4D}};
inline constexpr Guid kProfileH264High{0x50580001, 0x0264, 0x0100, {0, 0, 0, 0, 0, 0, 0, 0x64}};

enum class BufferFormat : std::uint32_t { Undefined = 0, Nv12 = 0x1, Argb = 0x1000000, Abgr = 0x10000000 };
enum class Tuning : std::uint32_t { HighQuality = 1, LowLatency = 2, UltraLowLatency = 3, Lossless = 4 };
enum class RateControl : std::uint32_t { ConstQp = 0, Vbr = 1, Cbr = 2 };
enum class MultiPass : std::uint32_t { Disabled = 0, QuarterResolution = 1, FullResolution = 2 };
enum class Entropy : std::uint32_t { Auto = 0, Cabac = 1, Cavlc = 2 };
enum class DeviceType : std::uint32_t { DirectX = 0, Cuda = 1, OpenGl = 2 };
enum class ResourceType : std::uint32_t { DirectX = 0 };
enum class BufferUsage : std::uint32_t { InputImage = 0 };
enum class PicStruct : std::uint32_t { Frame = 1 };
enum class PicType : std::uint32_t { P = 0, B = 1, I = 2, Idr = 3 };

inline constexpr std::uint32_t kInfiniteGop = 0xFFFFFFFF;
inline constexpr std::uint32_t kPicFlagForceIntra = 0x1;
inline constexpr std::uint32_t kPicFlagForceIdr = 0x2;
inline constexpr std::uint32_t kPicFlagOutputSpsPps = 0x4;
inline constexpr std::uint32_t kLevelH264_51 = 51;

struct Qp {
  std::uint32_t p = 0, b = 0, i = 0;
};

struct RateControlParams {
  RateControl mode = RateControl::ConstQp;
  std::uint32_t average_bitrate = 0;
  std::uint32_t max_bitrate = 0;
  std::uint32_t vbv_buffer_size = 0;
  std::uint32_t vbv_initial_delay = 0;
  bool enable_max_qp = false;
  Qp max_qp;
  bool enable_aq = false;
  std::uint32_t aq_strength = 0;
  bool enable_lookahead = false;
  std::uint32_t low_delay_key_frame_scale = 0;
  MultiPass multi_pass = MultiPass::Disabled;
};

struct VuiParameters {
  std::uint32_t video_signal_type_present = 0, video_format = 0, video_full_range = 0, colour_description_present = 0,
                colour_primaries = 0, transfer = 0, colour_matrix = 0;
};

struct H264Config {
  bool repeat_sps_pps = false;
  std::uint32_t level = 0;
  std::uint32_t idr_period = 0;
  Entropy entropy = Entropy::Auto;
  VuiParameters vui;
};

struct EncodeConfig {
  std::uint32_t version = struct_version(9);
  Guid profile;
  std::uint32_t gop_length = 0;
  std::int32_t frame_interval_p = 0;
  RateControlParams rc;
  H264Config h264;
};

struct PresetConfig {
  std::uint32_t version = struct_version(5);
  EncodeConfig config;
};

struct InitializeParams {
  std::uint32_t version = struct_version(6);
  Guid encode_guid;
  Guid preset_guid;
  std::uint32_t encode_width = 0, encode_height = 0, dar_width = 0, dar_height = 0;
  std::uint32_t frame_rate_num = 0, frame_rate_den = 0;
  bool enable_encode_async = false;
  bool enable_ptd = false;
  Tuning tuning = Tuning::HighQuality;
  EncodeConfig* encode_config = nullptr;
};

struct ReconfigureParams {
  std::uint32_t version = struct_version(1);
  InitializeParams reinit;
  bool reset_encoder = false;
  bool force_idr = false;
};

struct OpenSessionParams {
  std::uint32_t version = struct_version(1);
  DeviceType device_type = DeviceType::DirectX;
  Device* device = nullptr;
  std::uint32_t api_version = 0;
};

struct RegisterResourceParams {
  std::uint32_t version = struct_version(4);
  ResourceType resource_type = ResourceType::DirectX;
  std::uint32_t width = 0, height = 0, pitch = 0, subresource = 0;
  Texture2D* resource = nullptr;
  BufferFormat buffer_format = BufferFormat::Undefined;
  BufferUsage usage = BufferUsage::InputImage;
  void* registered = nullptr;  // out
};

struct MapInputParams {
  std::uint32_t version = struct_version(4);
  void* registered = nullptr;
  void* mapped = nullptr;                               // out
  BufferFormat mapped_format = BufferFormat::Undefined;  // out
};

struct CreateBitstreamParams {
  std::uint32_t version = struct_version(1);
  void* bitstream = nullptr;  // out
};

struct PicParams {
  std::uint32_t version = struct_version(6);
  std::uint32_t input_width = 0, input_height = 0, input_pitch = 0;
  std::uint32_t flags = 0;
  std::uint64_t input_timestamp = 0;
  void* input = nullptr;
  void* output = nullptr;
  BufferFormat buffer_format = BufferFormat::Undefined;
  PicStruct picture_struct = PicStruct::Frame;
};

struct LockBitstreamParams {
  std::uint32_t version = struct_version(2);
  bool do_not_wait = false;
  void* bitstream = nullptr;
  std::uint32_t size = 0;              // out
  const void* data = nullptr;          // out
  std::uint64_t timestamp = 0;         // out
  PicType picture_type = PicType::P;   // out
};

using Encoder = void*;

// The function list NvEncodeAPICreateInstance fills.
struct FunctionList {
  std::uint32_t version = struct_version(2);
  std::function<Status(OpenSessionParams*, Encoder*)> open_encode_session_ex;
  std::function<Status(Encoder, Guid, std::uint32_t*)> get_input_format_count;
  std::function<Status(Encoder, Guid, BufferFormat*, std::uint32_t, std::uint32_t*)> get_input_formats;
  std::function<Status(Encoder, Guid, Guid, Tuning, PresetConfig*)> get_encode_preset_config_ex;
  std::function<Status(Encoder, InitializeParams*)> initialize_encoder;
  std::function<Status(Encoder, RegisterResourceParams*)> register_resource;
  std::function<Status(Encoder, void*)> unregister_resource;
  std::function<Status(Encoder, CreateBitstreamParams*)> create_bitstream_buffer;
  std::function<Status(Encoder, void*)> destroy_bitstream_buffer;
  std::function<Status(Encoder, MapInputParams*)> map_input_resource;
  std::function<Status(Encoder, void*)> unmap_input_resource;
  std::function<Status(Encoder, PicParams*)> encode_picture;
  std::function<Status(Encoder, LockBitstreamParams*)> lock_bitstream;
  std::function<Status(Encoder, void*)> unlock_bitstream;
  std::function<Status(Encoder, ReconfigureParams*)> reconfigure_encoder;
  std::function<Status(Encoder)> destroy_encoder;
};

using GetMaxSupportedVersionFn = Status(std::uint32_t*);
using CreateInstanceFn = Status(FunctionList*);

inline constexpr const char* kLibraryName = "nvEncodeAPI64.dll";
inline constexpr const char* kGetMaxSupportedVersion = "NvEncodeAPIGetMaxSupportedVersion";
inline constexpr const char* kCreateInstance = "NvEncodeAPICreateInstance";

// Driver calls tests can make fail (each with the status given to the fault plan).
enum class Call : std::uint8_t {
  GetMaxSupportedVersion,
  CreateInstance,
  OpenEncodeSessionEx,
  GetInputFormatCount,
  GetInputFormats,
  GetEncodePresetConfigEx,
  InitializeEncoder,
  RegisterResource,
  UnregisterResource,
  CreateBitstreamBuffer,
  DestroyBitstreamBuffer,
  MapInputResource,
  UnmapInputResource,
  EncodePicture,
  LockBitstream,
  UnlockBitstream,
  ReconfigureEncoder,
  DestroyEncoder,
};

struct DriverSettings {
  bool entry_points = true;
  std::uint32_t max_version = 0xC1;  // major x 16 + minor
  std::vector<BufferFormat> input_formats = {BufferFormat::Nv12, BufferFormat::Argb, BufferFormat::Abgr};
  std::uint32_t input_format_count_override = 0;  // non-zero: the count the driver reports
  bool p4_preset = true;
  bool high_profile = true;  // false: initialising with High fails
  std::optional<std::uint32_t> size_override;  // the bitstream size reported at lock
};

// What one session was asked for.
struct SessionRecord {
  Guid preset;
  Guid profile;
  Tuning tuning = Tuning::HighQuality;
  EncodeConfig config;                     // the configuration it was initialised with
  std::vector<RateControlParams> reconfigurations;
  bool destroyed = false;
};

class DriverSession;

class NvencDriverInstall : public std::enable_shared_from_this<NvencDriverInstall> {
 public:
  explicit NvencDriverInstall(DriverSettings settings = {});
  ~NvencDriverInstall();
  DriverSettings& settings() { return settings_; }
  FaultPlan<Call>& faults() { return faults_; }
  // Loaded references to the library right now.
  long loaded_references() const { return image_.use_count(); }
  // Sessions opened so far, in order.
  std::vector<SessionRecord> sessions() const;
  std::size_t open_sessions() const;

  // The library image, loaded by its first reference.
  std::shared_ptr<const LibraryImage> load();

 private:
  friend class DriverSession;
  Status fault(Call call);
  void fill(FunctionList& list);
  DriverSettings settings_;
  FaultPlan<Call> faults_;
  std::weak_ptr<const LibraryImage> image_;
  mutable std::mutex mutex_;
  std::map<Encoder, std::unique_ptr<DriverSession>> live_;
  std::vector<SessionRecord> records_;
};

}  // namespace pexolan::win::nvenc
