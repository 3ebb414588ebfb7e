// Core Audio as the capture and volume calls use it: the default render endpoint
// with its mix format and its volume (master scalar and mute), the audio sessions of
// the machine's processes, loopback capture clients (the master loopback of the whole
// endpoint, or the process-loopback device that carries one process tree or
// everything but it), and their packets.
//
// The machine's audio (Machine::audio()) is scripted by tests: the endpoint present
// or absent, its mix format, sessions with a tone, silence or nothing, how the next
// process-loopback activations complete (promptly, late, never, twice, failed), and
// packets queued for the next stream opened. Capture clients produce one period of
// rate ÷ 100 frames per 10 ms of the machine's clock, keep at most one second, and
// signal their event at each period. Calls fail as Machine::faults() says, with the
// HRESULT given there.
#pragma once

#include "platform/win/graphics/hresult.h"
#include "platform/win/machine/clock.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::win {

class Machine;
class AutoResetEvent;

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
inline constexpr HResult kENotFound = 0x80070490;           // no such element (no endpoint)
inline constexpr HResult kCoENotInitialized = 0x800401F0;   // CoInitializeEx was not called
inline constexpr HResult kAudclntEDeviceInvalidated = 0x88890004;
inline constexpr std::uint32_t kAudclntBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kAudclntStreamFlagsLoopback = 0x00020000;
inline constexpr std::uint32_t kAudclntStreamFlagsEventCallback = 0x00040000;
inline constexpr std::uint32_t kAudioSessionStateInactive = 0;
inline constexpr std::uint32_t kAudioSessionStateActive = 1;
inline constexpr std::uint32_t kAudioSessionStateExpired = 2;
inline constexpr std::uint32_t kProcessLoopbackModeInclude = 0;
inline constexpr std::uint32_t kProcessLoopbackModeExclude = 1;
inline constexpr std::uint32_t kAudioClientActivationTypeProcessLoopback = 1;
inline constexpr std::uint16_t kVtBlob = 65;
inline constexpr std::string_view kVirtualProcessLoopbackDevice = "VAD\\Process_Loopback";

// A GUID in its textual field order.
struct FormatGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const FormatGuid&) const = default;
};
inline constexpr FormatGuid kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr FormatGuid kSubtypeIeeeFloat{0x00000003, 0x0000, 0x0010,
                                              {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// WAVEFORMATEX, with the WAVEFORMATEXTENSIBLE fields that follow it when cb_size
// says they are there (22 bytes).
struct WaveFormat {
  std::uint16_t tag = kWaveFormatPcm;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint32_t avg_bytes_per_sec = 192000;
  std::uint16_t block_align = 4;
  std::uint16_t bits_per_sample = 16;
  std::uint16_t cb_size = 0;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  FormatGuid sub_format{};
  bool operator==(const WaveFormat&) const = default;

  // A plain or extensible format with consistent block sizes.
  static WaveFormat make(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
  static WaveFormat extensible(FormatGuid sub_format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
};

// GetDefaultAudioEndpoint's data flow and role. The machine has one render endpoint,
// the default for every role, and no capture endpoint.
enum class DataFlow : std::uint8_t { Render = 0, Capture = 1 };
enum class DeviceRole : std::uint8_t { Console = 0, Multimedia = 1, Communications = 2 };

// The endpoint's volume as the endpoint volume interface shows it.
struct EndpointVolumeSettings {
  float scalar = 1.0f;  // master volume, 0 to 1
  bool muted = false;
  bool operator==(const EndpointVolumeSettings&) const = default;
};

// What a session plays.
struct AudioSource {
  enum class Kind : std::uint8_t { Nothing, Tone, Silent } kind = Kind::Tone;
  float frequency = 440.0f;  // Hz
  float amplitude = 0.5f;    // peak, on every channel
};

struct AudioSessionSettings {
  std::uint32_t pid = 0;
  std::uint32_t state = kAudioSessionStateActive;
  AudioSource source;
};

// How the next process-loopback activations complete.
struct ActivationScript {
  enum class Kind : std::uint8_t { Prompt, Late, Never, Twice, Failed, NullOperation } kind = Kind::Prompt;
  std::chrono::milliseconds delay{0};  // Late: on the machine's clock
  HResult activate_result = kSOk;      // Failed: the activation's own result
  HResult call_result = kSOk;          // Failed: GetActivateResult's result
};

// One packet handed out by a capture client.
struct ScriptedPacket {
  std::vector<std::uint8_t> data;  // empty with frames > 0: no data pointer
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

struct CaptureBuffer;

// The packets a capture client has to hand out, oldest first, with the one
// get_buffer handed out until it is released.
struct CapturePackets {
  std::deque<ScriptedPacket> packets;
  std::uint32_t held = 0;  // frames handed out, not released

  std::uint32_t next_size() const { return packets.empty() ? 0u : packets.front().frames; }
  // The oldest packet (its data valid until released), or an empty buffer.
  CaptureBuffer hand_out();
  // E_INVALIDARG unless `frames` are the frames handed out.
  HResult release(std::uint32_t frames);
};

class AudioCaptureClient;
struct AudioMachineState;

// IAudioEndpointVolume of the default render endpoint: the master volume scalar and
// the mute state. Each call can fail as Machine::faults() says.
class AudioEndpointVolume {
 public:
  virtual ~AudioEndpointVolume() = default;
  virtual HrResult<float> get_master_volume_level_scalar() = 0;
  // E_INVALIDARG for a level outside 0 to 1 (or not a number); nothing changes then.
  virtual HResult set_master_volume_level_scalar(float level) = 0;
  virtual HrResult<bool> get_mute() = 0;
  virtual HResult set_mute(bool muted) = 0;
};

// IAudioClient.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual HrResult<WaveFormat> get_mix_format() = 0;
  virtual HResult initialize(std::uint32_t share_mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                             std::int64_t periodicity, const WaveFormat& format) = 0;
  // The event is the caller's; it must outlive the client's use of it (until stop or release).
  virtual HResult set_event_handle(AutoResetEvent* event) = 0;
  virtual HrResult<std::shared_ptr<AudioCaptureClient>> get_capture_client() = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
};

struct CaptureBuffer {
  std::span<const std::uint8_t> data;  // empty: no data pointer
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

// IAudioCaptureClient.
class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  virtual HrResult<std::uint32_t> get_next_packet_size() = 0;
  // The data stays valid until release_buffer.
  virtual HrResult<CaptureBuffer> get_buffer() = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

// IActivateAudioInterfaceAsyncOperation.
class ActivateOperation {
 public:
  virtual ~ActivateOperation() = default;
  struct ActivateResult {
    HResult activate_result = kSOk;
    std::shared_ptr<AudioClient> client;  // null when there is none
  };
  // The call's own result, and what it gives when it succeeds.
  virtual HResult get_activate_result(ActivateResult& out) = 0;
};

// IActivateAudioInterfaceCompletionHandler; called on a thread of the machine.
class ActivationCompletionHandler {
 public:
  virtual ~ActivationCompletionHandler() = default;
  // A null operation stands for a completion without one.
  virtual HResult activate_completed(ActivateOperation* operation) = 0;
};

// One session of the enumeration (IAudioSessionControl2), as it stood when taken.
struct AudioSessionControl {
  std::uint32_t pid = 0;
  std::uint32_t state = kAudioSessionStateActive;
};

// A sound system behind the endpoint, process-loopback and session calls.
class AudioBacking {
 public:
  virtual ~AudioBacking() = default;
  // The default endpoint's client (its mix format, its master loopback); E_NOTFOUND
  // when there is no default endpoint.
  virtual HrResult<std::shared_ptr<AudioClient>> open_endpoint_client() = 0;
  // A process-loopback client: the sound of the process tree of `pid`, or with
  // `exclude_tree` everything but that tree.
  virtual std::shared_ptr<AudioClient> open_process_client(std::uint32_t pid, bool exclude_tree) = 0;
  // The sessions of the default endpoint as they are now.
  virtual std::vector<AudioSessionControl> sessions() = 0;
};

// True when `pid` is `root` or descends from it, by the parents /proc shows.
bool process_in_tree(std::uint32_t pid, std::uint32_t root);

// The machine's audio endpoint and sessions.
class AudioMachine {
 public:
  AudioMachine(std::shared_ptr<MonotonicClock> clock, Machine* machine);
  ~AudioMachine();  // joins the completion thread
  AudioMachine(const AudioMachine&) = delete;
  AudioMachine& operator=(const AudioMachine&) = delete;

  void set_endpoint_present(bool present);
  void set_endpoint_volume(const EndpointVolumeSettings& volume);
  EndpointVolumeSettings endpoint_volume() const;
  // The role of the last default-endpoint request of the volume calls.
  std::optional<DeviceRole> last_volume_role() const;
  void set_mix_format(const WaveFormat& format);
  WaveFormat mix_format() const;
  void add_session(const AudioSessionSettings& session);
  void set_session_state(std::uint32_t pid, std::uint32_t state);
  void remove_sessions(std::uint32_t pid);
  // Completions of the next activations, in order; later ones complete promptly.
  void script_activation(const ActivationScript& script);
  // Packets the next stream opened hands out before any produced one.
  void queue_packets(std::vector<ScriptedPacket> packets);
  // Parents of processes that are not in /proc (fixtures), for process-tree tests.
  void set_parent(std::uint32_t pid, std::uint32_t parent);

  // What the calls did.
  std::size_t started_streams() const;        // started and not stopped nor released
  std::size_t peak_started_streams() const;   // the most at any one time
  std::size_t live_clients() const;           // audio clients not yet released
  // Clients released after the caller had already destroyed the event they signal.
  std::size_t events_closed_before_release() const;
  std::size_t activations_requested() const;
  std::size_t completions_delivered() const;
  // Wakes waits after the machine's clock was moved on.
  void time_changed();

  // Puts a sound system behind the calls (nullptr: the simulated endpoint again).
  void set_backing(std::shared_ptr<AudioBacking> backing);
  std::shared_ptr<AudioBacking> backing() const;

  const std::shared_ptr<AudioMachineState>& state() const { return state_; }

 private:
  std::shared_ptr<AudioMachineState> state_;
  std::thread worker_;
};

// CoCreateInstance(MMDeviceEnumerator) + GetDefaultAudioEndpoint(eRender, eConsole)
// + Activate(IAudioClient): E_NOTFOUND without an endpoint.
HrResult<std::shared_ptr<AudioClient>> open_default_audio_client(Machine& machine);

// CoCreateInstance(MMDeviceEnumerator) + GetDefaultAudioEndpoint(flow, role) +
// Activate(IAudioEndpointVolume): E_NOTFOUND without an endpoint of that flow.
HrResult<std::shared_ptr<AudioEndpointVolume>> activate_default_endpoint_volume(Machine& machine, DataFlow flow,
                                                                                DeviceRole role);

// ActivateAudioInterfaceAsync on the virtual process-loopback device with the
// 12-byte activation parameters in a VT_BLOB; the completion comes on the machine's
// thread as the activation script says. Returns the operation.
HrResult<std::shared_ptr<ActivateOperation>> activate_audio_interface_async(
    Machine& machine, std::string_view device_path, std::uint16_t variant_type,
    std::span<const std::uint8_t> parameters, std::shared_ptr<ActivationCompletionHandler> handler);

// The sessions of the default endpoint (IAudioSessionManager2 + its enumerator):
// their count, the session at an index, and its state and process id.
HrResult<std::uint32_t> audio_session_count(Machine& machine);
HrResult<AudioSessionControl> audio_session(Machine& machine, std::uint32_t index);
HrResult<std::uint32_t> audio_session_state(Machine& machine, const AudioSessionControl& session);
HrResult<std::uint32_t> audio_session_process_id(Machine& machine, const AudioSessionControl& session);

}  // namespace pexolan::win
