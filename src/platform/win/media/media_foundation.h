// Media Foundation stand-in, shaped like the calls a hardware H.264 encoder client
// makes: COM and runtime start-up, attribute stores and media types, the DXGI device
// manager, the bounded video sample pool with NV12 texture samples, memory samples
// and buffers, transform enumeration by adapter, and asynchronous encoder transforms
// whose events reach the client's callback on the transform's own thread.
//
// The encoder transform encodes with the software H.264 encoder. Like a hardware
// transform it writes IDR pictures without in-band parameter sets and offers them
// as the sequence header of its current output type. A High profile request is
// recorded and served as Main. Every call can be made to fail through the media
// runtime's fault plan (GraphicsMachine::media), and an installed transform can be
// told to stall, report failures, or hand out malformed output. The calls without an
// object take the graphics machine they run on; objects keep its fault plan.
//
// Attribute keys, type identifiers and codec properties are this stand-in's own
// enumerations (a Windows build takes the GUIDs from the platform's definitions).
#pragma once

#include "platform/win/graphics/d3d11.h"
#include "platform/win/machine/faults.h"
#include "platform/win/graphics/hresult.h"
#include "platform/win/media/software_h264.h"
#include "platform/win/graphics/system_library.h"

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace pexolan::win {

inline constexpr HResult kMfEBufferTooSmall = 0xC00D36B1;
inline constexpr HResult kMfEInvalidRequest = 0xC00D36B2;
inline constexpr HResult kMfEInvalidMediaType = 0xC00D36B4;
inline constexpr HResult kMfENotAccepting = 0xC00D36B5;
inline constexpr HResult kMfEInvalidType = 0xC00D36E4;   // attribute of another type
inline constexpr HResult kMfEAttributeNotFound = 0xC00D36E6;
inline constexpr HResult kMfEMultipleBegin = 0xC00D36BB;
inline constexpr HResult kMfEShutdown = 0xC00D3E85;
inline constexpr HResult kMfESampleAllocatorEmpty = 0xC00D4A3E;
inline constexpr HResult kMfETopoCodecNotFound = 0xC00D5212;
inline constexpr HResult kMfETransformTypeNotSet = 0xC00D6D60;
inline constexpr HResult kMfETransformNeedMoreInput = 0xC00D6D72;
inline constexpr HResult kMfEUnsupportedD3dType = 0xC00D6D76;
inline constexpr HResult kMfETransformAsyncLocked = 0xC00D6D77;
inline constexpr HResult kMfEBadStartupVersion = 0xC00D36E3;

namespace mf {

inline constexpr std::uint32_t kMfVersion = 0x00020070;
inline constexpr std::uint32_t kStartupFull = 0;
inline constexpr std::uint32_t kEnumFlagHardware = 0x4;
inline constexpr std::uint32_t kEnumFlagSortAndFilter = 0x40;
inline constexpr std::uint32_t kOutputStreamProvidesSamples = 0x100;

// Event types.
inline constexpr std::uint32_t kMeError = 1;
inline constexpr std::uint32_t kMeTransformNeedInput = 601;
inline constexpr std::uint32_t kMeTransformHaveOutput = 602;

inline constexpr std::uint32_t kProfileBaseline = 66;
inline constexpr std::uint32_t kProfileHigh = 100;
inline constexpr std::uint32_t kInterlaceProgressive = 2;

enum class Apartment { MultiThreaded, ApartmentThreaded };

// Identifiers of major types and subtypes.
enum class TypeId : std::uint8_t { Video, Audio, H264, Nv12, Rgb32 };
enum class Category : std::uint8_t { VideoEncoder, VideoDecoder };

// Attribute keys (of attribute stores, media types and samples) and codec
// properties (ICodecAPI values).
enum class Key : std::uint16_t {
  None,
  TransformAsync,
  TransformAsyncUnlock,
  D3D11Aware,
  LowLatency,
  EnumAdapterLuid,
  MajorType,
  Subtype,
  FrameSize,
  FrameRate,
  PixelAspectRatio,
  InterlaceMode,
  AvgBitrate,
  Mpeg2Profile,
  VideoNominalRange,
  YuvMatrix,
  VideoPrimaries,
  TransferFunction,
  MpegSequenceHeader,
  D3D11BindFlags,
  D3D11Usage,
  BuffersPerSample,
  CleanPoint,
  // codec properties
  CodecLowLatencyMode,
  CodecRateControlMode,
  CodecQualityVsSpeed,
  CodecGopSize,
  CodecRealTime,
  CodecBufferSize,
  CodecMeanBitRate,
  CodecForceKeyFrame,
  CodecDefaultBPictureCount,
};

enum class Message : std::uint8_t { None, SetD3DManager, NotifyBeginStreaming, NotifyStartOfStream, NotifyEndOfStream };

// Calls that the media fault plan can make fail.
enum class Call : std::uint8_t {
  CreateSemaphore,
  CreateEvent,
  WaitForMultipleObjects,
  CoInitialize,
  Startup,
  CreateAttributes,
  CreateMediaType,
  SetAttribute,       // with the key
  GetAttribute,       // with the key
  CreateDxgiDeviceManager,
  ResetDevice,
  EnumTransforms,     // MFTEnum2 and MFTEnumEx
  ActivateObject,
  GetTransformAttributes,
  ProcessMessage,     // with the message
  QueryCodecApi,
  CodecSetValue,      // with the key
  SetOutputType,
  SetInputType,
  GetOutputCurrentType,
  GetOutputStreamInfo,
  CreateSampleAllocator,
  SetDirectXManager,
  InitializeSampleAllocator,
  AllocateSample,
  GetBufferByIndex,
  QueryDxgiBuffer,
  GetResource,
  GetSubresourceIndex,
  SetSampleTime,
  SetSampleDuration,
  GetSampleTime,
  ProcessInput,
  CreateSample,
  CreateAlignedMemoryBuffer,
  AddBuffer,
  ProcessOutput,
  ConvertToContiguousBuffer,
  LockBuffer,
  QueryEventGenerator,
  BeginGetEvent,
  EndGetEvent,
  EventGetType,
  EventGetStatus,
};

// One fault point: a call, and for the calls that name one, its key or message.
struct Fault {
  Call call = Call::CreateSemaphore;
  Key key = Key::None;
  Message message = Message::None;
  static Fault at(Call c) { return Fault{c}; }
  static Fault of_key(Call c, Key k) { return Fault{c, k}; }
  static Fault of_message(Message m) { return Fault{Call::ProcessMessage, Key::None, m}; }
  auto operator<=>(const Fault&) const = default;
};

using FaultPoints = FaultPlan<Fault>;

// What the runtime has been asked to start and what is loaded now, for tests.
class MediaRuntime {
 public:
  FaultPoints& faults() { return *faults_; }
  const std::shared_ptr<FaultPoints>& fault_plan() const { return faults_; }
  // MFStartup calls not yet matched by MFShutdown.
  int startups() const;
  // Loaded references to mfplat.dll and mf.dll together.
  long loaded_libraries() const;

  // Internal: the runtime's library images and start-up count. `machine` owns this
  // runtime; its MFTEnum2 lists the machine's transforms.
  std::shared_ptr<const LibraryImage> load(GraphicsMachine& machine, std::string_view name);
  void started(int delta);

 private:
  std::shared_ptr<FaultPoints> faults_ = std::make_shared<FaultPoints>();
  mutable std::mutex mutex_;
  int startups_ = 0;
  std::map<std::string, std::weak_ptr<const LibraryImage>, std::less<>> images_;
};

// The calling thread's COM state: CoInitializeEx calls not yet matched by
// CoUninitialize.
int com_initializations_on_this_thread();

HResult co_initialize_ex(GraphicsMachine& machine, Apartment apartment);
void co_uninitialize();
HResult mf_startup(GraphicsMachine& machine, std::uint32_t version, std::uint32_t flags);
HResult mf_shutdown(GraphicsMachine& machine);

using Value = std::variant<std::uint32_t, std::uint64_t, TypeId, std::vector<std::uint8_t>>;

// IMFAttributes; media types and samples are attribute stores too.
class Attributes {
 public:
  explicit Attributes(std::shared_ptr<FaultPoints> faults) : faults_(std::move(faults)) {}
  virtual ~Attributes() = default;

  HrResult<void> set_uint32(Key key, std::uint32_t value) { return set(key, value); }
  HrResult<void> set_uint64(Key key, std::uint64_t value) { return set(key, value); }
  HrResult<void> set_guid(Key key, TypeId value) { return set(key, value); }
  HrResult<void> set_blob(Key key, std::span<const std::uint8_t> value) {
    return set(key, std::vector<std::uint8_t>(value.begin(), value.end()));
  }
  HrResult<std::uint32_t> get_uint32(Key key) const { return get<std::uint32_t>(key); }
  HrResult<std::uint64_t> get_uint64(Key key) const { return get<std::uint64_t>(key); }
  HrResult<TypeId> get_guid(Key key) const { return get<TypeId>(key); }
  HrResult<std::vector<std::uint8_t>> get_blob(Key key) const { return get<std::vector<std::uint8_t>>(key); }
  HrResult<std::uint32_t> get_blob_size(Key key) const;
  std::size_t count() const;
  // Every item, for tests.
  std::map<Key, Value> items() const;
  void copy_all_items_to(Attributes& other) const;
  // Sets an item without a fault point: how the stand-in's own objects write.
  void put(Key key, Value value);

 protected:
  const std::shared_ptr<FaultPoints>& faults() const { return faults_; }

 private:
  HrResult<void> set(Key key, Value value);
  template <class T>
  HrResult<T> get(Key key) const {
    if (auto hr = faults_->take(Fault::of_key(Call::GetAttribute, key))) return hr_error(*hr);
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return hr_error(kMfEAttributeNotFound);
    const T* v = std::get_if<T>(&it->second);
    if (v == nullptr) return hr_error(kMfEInvalidType);
    return *v;
  }
  std::shared_ptr<FaultPoints> faults_;
  mutable std::mutex mutex_;
  std::map<Key, Value> items_;
};

using MediaType = Attributes;

HrResult<std::shared_ptr<Attributes>> mf_create_attributes(GraphicsMachine& machine, std::uint32_t initial_size);
HrResult<std::shared_ptr<MediaType>> mf_create_media_type(GraphicsMachine& machine);

// Packs two 32-bit values as MFSetAttributeSize / MFSetAttributeRatio do.
constexpr std::uint64_t pack_2u32(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}

// IMFDXGIDeviceManager.
class DxgiDeviceManager {
 public:
  DxgiDeviceManager(std::shared_ptr<FaultPoints> faults, std::uint32_t token) : faults_(std::move(faults)), token_(token) {}
  HrResult<void> reset_device(std::shared_ptr<Device> device, std::uint32_t token);
  std::shared_ptr<Device> device() const;

 private:
  std::shared_ptr<FaultPoints> faults_;
  std::uint32_t token_;
  mutable std::mutex mutex_;
  std::shared_ptr<Device> device_;
};

struct DeviceManagerCreation {
  std::shared_ptr<DxgiDeviceManager> manager;
  std::uint32_t reset_token = 0;
};
HrResult<DeviceManagerCreation> mf_create_dxgi_device_manager(GraphicsMachine& machine);

// IMFDXGIBuffer of a texture-backed buffer.
class DxgiBuffer {
 public:
  DxgiBuffer(std::shared_ptr<FaultPoints> faults, std::shared_ptr<Texture2D> texture, std::uint32_t subresource)
      : faults_(std::move(faults)), texture_(std::move(texture)), subresource_(subresource) {}
  HrResult<std::shared_ptr<Texture2D>> get_resource() const;
  HrResult<std::uint32_t> get_subresource_index() const;
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<FaultPoints> faults_;
  std::shared_ptr<Texture2D> texture_;
  std::uint32_t subresource_;
};

struct LockedBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t max_length = 0;
  std::uint32_t current_length = 0;
};

// IMFMediaBuffer: aligned system memory, or a DXGI surface (the texture of a pool
// sample), which offers IMFDXGIBuffer.
class MediaBuffer {
 public:
  MediaBuffer(std::shared_ptr<FaultPoints> faults, std::uint32_t max_length, std::uint32_t alignment_mask);
  MediaBuffer(std::shared_ptr<FaultPoints> faults, std::shared_ptr<Texture2D> texture, std::uint32_t subresource);
  HrResult<LockedBuffer> lock();
  void unlock();
  std::uint32_t max_length() const { return max_length_; }
  std::uint32_t current_length() const { return current_length_; }
  HrResult<void> set_current_length(std::uint32_t length);
  HrResult<std::shared_ptr<DxgiBuffer>> query_dxgi_buffer() const;
  // Start of the buffer's memory honours the alignment it was made with.
  const std::uint8_t* memory() const { return aligned_; }
  // How the transform fills an output buffer: MF_E_BUFFERTOOSMALL when it cannot hold
  // `bytes`.
  HrResult<void> write(std::span<const std::uint8_t> bytes);
  const std::shared_ptr<DxgiBuffer>& dxgi() const { return dxgi_; }

 private:
  std::shared_ptr<FaultPoints> faults_;
  std::vector<std::uint8_t> storage_;
  std::uint8_t* aligned_ = nullptr;
  std::uint32_t max_length_ = 0;
  std::uint32_t current_length_ = 0;
  std::shared_ptr<DxgiBuffer> dxgi_;
  bool locked_ = false;
};

HrResult<std::shared_ptr<MediaBuffer>> mf_create_aligned_memory_buffer(GraphicsMachine& machine, std::uint32_t max_length,
                                                                      std::uint32_t alignment_mask);

// IMFSample.
class Sample : public Attributes {
 public:
  using Attributes::Attributes;
  // A sample made by a pool, holding its one texture buffer.
  Sample(std::shared_ptr<FaultPoints> faults, std::shared_ptr<MediaBuffer> buffer)
      : Attributes(std::move(faults)), buffers_{std::move(buffer)} {}
  HrResult<void> set_sample_time(std::int64_t t);
  HrResult<std::int64_t> get_sample_time() const;
  HrResult<void> set_sample_duration(std::int64_t d);
  std::optional<std::int64_t> duration() const { return duration_; }
  HrResult<void> add_buffer(std::shared_ptr<MediaBuffer> buffer);
  HrResult<std::shared_ptr<MediaBuffer>> get_buffer_by_index(std::uint32_t index) const;
  std::size_t buffer_count() const { return buffers_.size(); }
  // The stand-in's own access, without fault points.
  const std::vector<std::shared_ptr<MediaBuffer>>& buffers() const { return buffers_; }
  std::optional<std::int64_t> time() const { return time_; }
  void put_time(std::int64_t t) { time_ = t; }
  void put_duration(std::int64_t d) { duration_ = d; }
  // One buffer holding every buffer's data (the only buffer itself when there is one).
  HrResult<std::shared_ptr<MediaBuffer>> convert_to_contiguous_buffer();

 private:
  std::optional<std::int64_t> time_;
  std::optional<std::int64_t> duration_;
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
};

HrResult<std::shared_ptr<Sample>> mf_create_sample(GraphicsMachine& machine);

// IMFVideoSampleAllocatorEx: a bounded pool of samples, each holding one texture
// of the media type's size and format. A sample returns to the pool when its last
// outside reference goes.
class VideoSampleAllocator {
 public:
  explicit VideoSampleAllocator(std::shared_ptr<FaultPoints> faults) : faults_(std::move(faults)) {}
  HrResult<void> set_direct_x_manager(std::shared_ptr<DxgiDeviceManager> manager);
  HrResult<void> initialize_sample_allocator_ex(std::uint32_t initial, std::uint32_t maximum,
                                                const Attributes* attributes, const MediaType& type);
  HrResult<std::shared_ptr<Sample>> allocate_sample();
  void uninitialize_sample_allocator();
  // Samples made so far and samples held outside the pool now, for tests.
  std::size_t allocated() const;
  std::size_t in_use() const;
  std::uint32_t maximum() const { return maximum_; }

 private:
  HrResult<std::shared_ptr<Sample>> make_sample();
  std::shared_ptr<FaultPoints> faults_;
  mutable std::mutex mutex_;
  std::shared_ptr<DxgiDeviceManager> manager_;
  std::vector<std::shared_ptr<Sample>> samples_;
  TextureDesc texture_desc_;
  std::uint32_t maximum_ = 0;
  bool initialized_ = false;
};

HrResult<std::shared_ptr<VideoSampleAllocator>> mf_create_video_sample_allocator_ex(GraphicsMachine& machine);

// IMFMediaEvent.
class MediaEvent {
 public:
  MediaEvent(std::shared_ptr<FaultPoints> faults, std::uint32_t type, HResult status)
      : faults_(std::move(faults)), type_(type), status_(status) {}
  HrResult<std::uint32_t> get_type() const;
  HrResult<HResult> get_status() const;

 private:
  std::shared_ptr<FaultPoints> faults_;
  std::uint32_t type_;
  HResult status_;
};

// IMFAsyncResult of one event request.
class AsyncResult {
 public:
  AsyncResult(std::shared_ptr<MediaEvent> event, HResult status) : event_(std::move(event)), status_(status) {}
  HResult status() const { return status_; }

 private:
  friend class MediaEventGenerator;
  std::shared_ptr<MediaEvent> event_;
  HResult status_;
};

// IMFAsyncCallback.
class AsyncCallback {
 public:
  virtual ~AsyncCallback() = default;
  // E_NOTIMPL: the default work queue.
  virtual HResult get_parameters(std::uint32_t* flags, std::uint32_t* queue) = 0;
  virtual HResult invoke(AsyncResult& result) = 0;
};

class EventQueue;

// IMFMediaEventGenerator of a transform: one request at a time; the callback runs
// on the transform's event thread.
class MediaEventGenerator {
 public:
  MediaEventGenerator(std::shared_ptr<FaultPoints> faults, std::shared_ptr<EventQueue> queue)
      : faults_(std::move(faults)), queue_(std::move(queue)) {}
  HrResult<void> begin_get_event(std::shared_ptr<AsyncCallback> callback);
  HrResult<std::shared_ptr<MediaEvent>> end_get_event(AsyncResult& result);

 private:
  std::shared_ptr<FaultPoints> faults_;
  std::shared_ptr<EventQueue> queue_;
};

// ICodecAPI values: VT_UI4 or VT_BOOL.
struct PropVariant {
  enum class Type : std::uint8_t { UI4, Bool } type = Type::UI4;
  std::uint32_t value = 0;
  static PropVariant ui4(std::uint32_t v) { return {Type::UI4, v}; }
  static PropVariant boolean(bool v) { return {Type::Bool, v ? 1u : 0u}; }
  bool operator==(const PropVariant&) const = default;
};

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
};

struct OutputDataBuffer {
  std::uint32_t stream_id = 0;
  std::shared_ptr<Sample> sample;
  std::uint32_t status = 0;
  std::shared_ptr<void> events;  // an event collection the transform may hand back
};

class TransformCore;
class H264TransformInstall;
class CodecApi;

// IMFTransform of an installed hardware H.264 encoder, with its ICodecAPI,
// IMFMediaEventGenerator and IMFShutdown sides. Released by its last reference:
// its event thread ends then.
class Transform {
 public:
  explicit Transform(std::shared_ptr<TransformCore> core) : core_(std::move(core)) {}
  ~Transform();
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  HrResult<std::shared_ptr<Attributes>> get_attributes();
  HrResult<void> process_message(Message message, std::shared_ptr<DxgiDeviceManager> manager = {});
  HrResult<void> codec_set_value(Key key, PropVariant value);
  HrResult<std::shared_ptr<MediaEventGenerator>> query_event_generator();
  HrResult<void> set_output_type(std::uint32_t stream, const MediaType* type, std::uint32_t flags);
  HrResult<void> set_input_type(std::uint32_t stream, const MediaType* type, std::uint32_t flags);
  HrResult<std::shared_ptr<MediaType>> get_output_current_type(std::uint32_t stream);
  HrResult<OutputStreamInfo> get_output_stream_info(std::uint32_t stream);
  HrResult<void> process_input(std::uint32_t stream, std::shared_ptr<Sample> sample, std::uint32_t flags);
  HrResult<void> process_output(std::uint32_t flags, std::span<OutputDataBuffer> buffers, std::uint32_t* status);
  // IMFShutdown; E_NOINTERFACE when the transform does not offer it.
  HrResult<void> shutdown();

 private:
  friend HrResult<std::shared_ptr<CodecApi>> query_codec_api(const std::shared_ptr<Transform>& transform);
  std::shared_ptr<TransformCore> core_;
};

// ICodecAPI of a transform (the same object).
class CodecApi {
 public:
  explicit CodecApi(std::shared_ptr<Transform> transform) : transform_(std::move(transform)) {}
  HrResult<void> set_value(Key key, PropVariant value) { return transform_->codec_set_value(key, value); }

 private:
  std::shared_ptr<Transform> transform_;
};
HrResult<std::shared_ptr<CodecApi>> query_codec_api(const std::shared_ptr<Transform>& transform);

// IMFActivate of an enumerated transform.
class Activate {
 public:
  Activate(std::shared_ptr<FaultPoints> faults, std::shared_ptr<H264TransformInstall> install)
      : faults_(std::move(faults)), install_(std::move(install)) {}
  HrResult<std::shared_ptr<Transform>> activate_object();
  const std::shared_ptr<H264TransformInstall>& install() const { return install_; }

 private:
  std::shared_ptr<FaultPoints> faults_;
  std::shared_ptr<H264TransformInstall> install_;
};

struct RegisterTypeInfo {
  TypeId major = TypeId::Video;
  TypeId subtype = TypeId::H264;
};

// MFTEnum2 (exported by mfplat.dll when the system has it): the transforms of the
// adapter named by MFT_ENUM_ADAPTER_LUID in `attributes`.
using MftEnum2Fn = HResult(Category, std::uint32_t flags, const RegisterTypeInfo* input,
                           const RegisterTypeInfo* output, const Attributes* attributes,
                           std::vector<std::shared_ptr<Activate>>* activates);
inline constexpr const char* kMftEnum2 = "MFTEnum2";
// MFTEnumEx: every matching transform of the machine.
HResult mft_enum_ex(GraphicsMachine& machine, Category category, std::uint32_t flags, const RegisterTypeInfo* input,
                    const RegisterTypeInfo* output, std::vector<std::shared_ptr<Activate>>* activates);

// What an installed hardware encoder transform is and does.
struct H264TransformSettings {
  bool async = true;                        // MF_TRANSFORM_ASYNC
  bool d3d11_aware = true;                  // MF_SA_D3D11_AWARE
  bool high_profile = true;                 // false: an output type asking for High is refused
  bool offers_shutdown = true;              // IMFShutdown
  bool asks_for_input = true;               // false: never sends METransformNeedInput
  std::uint32_t initial_input_requests = 1; // METransformNeedInput events at start of stream
  bool provides_samples = false;            // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
  bool omit_output_sample = false;          // with provides_samples: hands back no sample
  std::uint32_t output_buffer_size = 0;     // the stream's reported buffer size
  std::uint32_t output_alignment = 0;       // the stream's reported alignment
  std::uint32_t retained_input_samples = 0; // input samples kept referenced (as reference pictures)
  std::optional<std::vector<std::uint8_t>> output_bytes;     // replaces each unit's bytes
  std::optional<std::int64_t> output_time;                   // replaces each unit's time
  std::optional<std::vector<std::uint8_t>> sequence_header;  // replaces the SPS/PPS blob (empty: none)
};

// What one activated transform was asked for.
struct TransformRecord {
  std::vector<std::pair<Key, std::uint32_t>> attributes_set;  // on its attribute store
  std::vector<std::pair<Key, PropVariant>> codec_values;      // in order
  std::vector<std::uint32_t> output_profiles;                 // MF_MT_MPEG2_PROFILE of each output type tried
  std::optional<H264Profile> emitted_profile;                 // once streaming
  std::uint32_t output_avg_bitrate = 0;
  std::vector<Message> messages;
  std::shared_ptr<Device> d3d_device;                         // of the manager it was bound to
  std::uint32_t frames_in = 0;
  std::uint32_t frames_out = 0;
  bool shut_down = false;
  bool released = false;
  std::uint32_t callbacks_after_shutdown = 0;  // event requests answered with MF_E_SHUTDOWN
};

class H264TransformInstall : public std::enable_shared_from_this<H264TransformInstall> {
 public:
  explicit H264TransformInstall(H264TransformSettings settings = {}) : settings_(std::move(settings)) {}
  // Change only while no encode call is under way.
  H264TransformSettings& settings() { return settings_; }
  std::vector<TransformRecord> records() const;
  std::size_t live_transforms() const;

  // Controls of the live transforms.
  void hold_next_output();       // the next unit's METransformHaveOutput waits for release_held_output()
  void release_held_output();
  void report_failure(HResult status);  // an MEError event with that status
  void request_inputs(std::uint32_t count);  // extra METransformNeedInput events

  // Internal.
  HrResult<std::shared_ptr<Transform>> activate(std::shared_ptr<FaultPoints> faults);
  void update(std::size_t record, const std::function<void(TransformRecord&)>& change);
  H264TransformSettings current_settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

 private:
  std::vector<std::shared_ptr<TransformCore>> live() const;
  H264TransformSettings settings_;
  mutable std::mutex mutex_;
  std::vector<TransformRecord> records_;
  std::vector<std::weak_ptr<TransformCore>> cores_;
};

}  // namespace mf

}  // namespace pexolan::win
