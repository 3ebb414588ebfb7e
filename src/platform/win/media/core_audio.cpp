/*
 * Simulates audio capture, endpoint volume and process-loopback activation on the machine's clock,
 * unless a backing sound system takes over the endpoint, process and session calls. One
 * mutex-guarded state is shared by the machine object, the clients it gives out and a worker
 * thread. The worker raises stream events and delivers activation completions, but makes no sound
 * data: packets are synthesized when a reader asks for a size or a buffer. A stream must be
 * initialized before it is started or gives a capture client, and each packet must be released
 * before the next can be read. Code that runs handlers or destroys clients must not hold the
 * mutex, because clients lock it themselves.
 */
#include "platform/win/media/core_audio.h"

#include "common/panic.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/media/wait_objects.h"
#include "platform/win/system/process_table.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace pexolan::win {

namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 10ms;
// Bounds both the periods made in one go and the length of a client's queue.
constexpr std::uint32_t kBufferPeriods = 100;  // one second
constexpr double kTwoPi = 6.283185307179586;

// Turns a failure scripted for this call into its HRESULT; nullopt lets the call go on. The client
// methods ask before they lock or change anything, so an injected failure leaves the stream and
// volume state as it was.
std::optional<HResult> fault(Machine& machine, Call call) {
  if (auto code = machine.faults().take(call)) return static_cast<HResult>(*code);
  return std::nullopt;
}

// An extensible format is judged by its sub_format, which counts only when cb_size covers the 22
// extra bytes.
bool is_float_format(const WaveFormat& f) {
  if (f.tag == kWaveFormatIeeeFloat) return true;
  return f.tag == kWaveFormatExtensible && f.cb_size >= 22 && f.sub_format == kSubtypeIeeeFloat;
}

// The parent of a process: the fixture's, else the one /proc reports.
std::optional<std::uint32_t> parent_of(const std::map<std::uint32_t, std::uint32_t>& fixture, std::uint32_t pid) {
  // Fixture entries win over /proc, so a test can give a parent to a pid that also exists on the
  // host.
  if (auto it = fixture.find(pid); it != fixture.end()) return it->second;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto stat = parse_proc_stat(text.str());
  if (!stat) return std::nullopt;
  return stat->parent;
}

// Walks from pid up through its parents until it meets root. With parents 30 -> 20 and 20 -> 10,
// process 30 is in the tree of 10. A process is in its own tree without any lookup, and an unknown
// parent ends the walk with false.
bool in_tree(const std::map<std::uint32_t, std::uint32_t>& fixture, std::uint32_t pid, std::uint32_t root) {
  std::set<std::uint32_t> seen;
  std::optional<std::uint32_t> at = pid;
  // A repeated pid ends the loop; parents set to 5 -> 6 and 6 -> 5 would otherwise circle forever.
  while (at && seen.insert(*at).second) {
    if (*at == root) return true;
    at = parent_of(fixture, *at);
  }
  return false;
}

// A completion waiting for its due time. It owns the handler and the operation, which keeps the
// activated client alive until delivery.
struct Pending {
  MonotonicClock::time_point due;
  std::shared_ptr<ActivationCompletionHandler> handler;
  std::shared_ptr<ActivateOperation> operation;  // null: completed without one
  int times = 1;
};

}  // namespace

// What one capture client captures and where it stands.
struct StreamCore {
  enum class Kind : std::uint8_t { Master, Include, Exclude } kind = Kind::Master;
  // Root of the process tree for Include and Exclude; Master does not look at it.
  std::uint32_t pid = 0;
  WaveFormat format;
  bool initialized = false;
  bool started = false;
  // Borrowed from the caller. The weak pointer beside it lets the client's destructor find out
  // that the event is gone without touching it.
  AutoResetEvent* event = nullptr;
  std::weak_ptr<const void> event_lifetime;
  MonotonicClock::time_point produced_until{};  // periods before this were produced
  MonotonicClock::time_point next_signal{};
  // Frames synthesized so far; it is the time base that keeps a tone's phase continuous from
  // packet to packet.
  std::uint64_t frame_counter = 0;
  CapturePackets queue;  // scripted ones first, then produced ones
};

// Held through shared_ptr by the machine, its worker and the simulated clients, so a client may
// outlive the AudioMachine. The clock and machine pointers are set before the worker starts and
// are read without the mutex afterwards.
struct AudioMachineState {
  std::shared_ptr<MonotonicClock> clock;
  Machine* machine = nullptr;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool shutting_down = false;
  bool endpoint_present = true;
  EndpointVolumeSettings volume;
  // Stays empty until a volume request gets as far as naming a role.
  std::optional<DeviceRole> volume_role;
  WaveFormat format = WaveFormat::make(kWaveFormatIeeeFloat, 2, 48000, 32);
  std::vector<AudioSessionSettings> sessions;
  std::map<std::uint32_t, std::uint32_t> parents;
  std::deque<ActivationScript> scripts;
  // Waiting for the next stream to be initialized, which takes them all.
  std::vector<ScriptedPacket> queued;
  std::vector<Pending> pending;
  // Completions that are not to be delivered; keeping them here holds their handlers for as long
  // as this state lives.
  std::vector<Pending> stalled;
  // Weak, so that listing a stream does not keep it alive; the worker drops expired entries.
  std::vector<std::weak_ptr<StreamCore>> streams;
  std::atomic<std::size_t> live_clients{0};
  std::size_t events_closed_early = 0;
  std::size_t activations = 0;
  std::size_t completions = 0;
  std::size_t peak_streams = 0;
  std::shared_ptr<AudioBacking> backing;

  // The caller must hold the mutex; it is not recursive, so locking here would deadlock.
  std::size_t started_locked() const {
    std::size_t n = 0;
    for (const auto& w : streams)
      if (auto core = w.lock(); core && core->started) ++n;
    return n;
  }

  // Under the mutex: produces the periods that have passed for a started stream.
  void produce(StreamCore& core) {
    const auto now = clock->now();
    if (!core.started || now < core.produced_until + kPeriod) return;
    // Whole periods only: after 37 ms this is 3, produced_until moves on by 30 ms, and the other 7
    // ms count towards the next call.
    auto periods = static_cast<std::uint64_t>((now - core.produced_until) / kPeriod);
    core.produced_until += kPeriod * periods;
    // Capped after produced_until took the full count, so older sound is lost rather than made up
    // later. After a 5 s jump 500 periods have passed, but 100 packets are made.
    periods = std::min<std::uint64_t>(periods, kBufferPeriods);
    // 48000 gives 480 frames and 44100 gives 441. A rate below 100 gives 0, and then no packet is
    // made.
    const std::uint32_t frames = core.format.samples_per_sec / 100;
    auto& packets = core.queue.packets;
    for (std::uint64_t p = 0; p < periods && frames > 0; ++p) packets.push_back(synthesize(core, frames));
    while (packets.size() > kBufferPeriods) packets.pop_front();
  }

  // Mixes one packet from the sessions this stream hears. The caller must hold the mutex, because
  // playing points into the sessions vector.
  ScriptedPacket synthesize(StreamCore& core, std::uint32_t frames) {
    std::vector<const AudioSource*> playing;
    for (const auto& s : sessions) {
      if (s.state != kAudioSessionStateActive || s.source.kind != AudioSource::Kind::Tone) continue;
      // Include compares true with in_tree and Exclude compares false with it, so one takes the
      // sessions inside the tree and the other those outside. Master skips the tree walk.
      const bool included = core.kind == StreamCore::Kind::Master ||
                            (core.kind == StreamCore::Kind::Include) == in_tree(parents, s.pid, core.pid);
      if (included) playing.push_back(&s.source);
    }
    const WaveFormat& f = core.format;
    // Bits round up to whole bytes: 16 gives 2, 20 and 24 give 3.
    const std::size_t width = (f.bits_per_sample + 7u) / 8u;
    ScriptedPacket packet;
    packet.frames = frames;
    // 480 stereo frames of 4-byte samples take 3840 bytes. The zeros stay when nothing plays.
    packet.data.assign(static_cast<std::size_t>(frames) * f.channels * width, 0);
    // Set only when no tone is heard at all; a tone of amplitude 0 still makes an unflagged
    // packet.
    if (playing.empty()) packet.flags = kAudclntBufferFlagsSilent;
    const bool as_float = is_float_format(f);
    for (std::uint32_t i = 0; i < frames && !playing.empty(); ++i) {
      // Time runs on from the earlier packets: at 48000 Hz the second packet of 480 frames starts
      // at 0.01 s, so the sine has no jump at the boundary.
      const double t = static_cast<double>(core.frame_counter + i) / f.samples_per_sec;
      double v = 0;
      for (const AudioSource* src : playing) v += src->amplitude * std::sin(kTwoPi * src->frequency * t);
      // Two tones peaking at 0.8 could add up to 1.6, which would not fit the integer conversion
      // below.
      v = std::clamp(v, -1.0, 1.0);
      for (std::uint16_t c = 0; c < f.channels; ++c) {
        std::uint8_t* at = packet.data.data() + (static_cast<std::size_t>(i) * f.channels + c) * width;
        if (as_float && width == 4) {
          const float s = static_cast<float>(v);
          std::memcpy(at, &s, 4);
        } else if (!as_float && (width == 2 || width == 3 || width == 4)) {
          // Positive full scale for the sample width. At 16 bits, 0.5 * 32767 = 16383.5 rounds to
          // 16384, stored low byte first as 00 40.
          const double full = width == 2 ? 32767.0 : width == 3 ? 8388607.0 : 2147483647.0;
          const auto s = static_cast<std::int32_t>(std::lround(v * full));
          const auto u = static_cast<std::uint32_t>(s);
          for (std::size_t b = 0; b < width; ++b) at[b] = static_cast<std::uint8_t>(u >> (8 * b));
        }
      }
    }
    // Silent packets advance it too, so a tone that begins later is placed on the stream's own
    // timeline.
    core.frame_counter += frames;
    return packet;
  }
};

namespace {

// Reads packets from the core it shares with its audio client. Holding the core lets it drain what
// is already queued after that client is gone; nothing new is produced then, because the client's
// destructor clears started.
class SimCaptureClient final : public AudioCaptureClient {
 public:
  SimCaptureClient(std::shared_ptr<AudioMachineState> state, std::shared_ptr<StreamCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}

  HrResult<std::uint32_t> get_next_packet_size() override {
    if (auto hr = fault(*state_->machine, Call::GetNextPacketSize)) return hr_error(*hr);
    std::lock_guard lock(state_->mutex);
    // Catches up with the clock first, so the size includes periods that passed since the last
    // call.
    state_->produce(*core_);
    return core_->queue.next_size();
  }

  HrResult<CaptureBuffer> get_buffer() override {
    if (auto hr = fault(*state_->machine, Call::GetBuffer)) return hr_error(*hr);
    std::lock_guard lock(state_->mutex);
    state_->produce(*core_);
    return core_->queue.hand_out();
  }

  HResult release_buffer(std::uint32_t frames) override {
    if (auto hr = fault(*state_->machine, Call::ReleaseBuffer)) return *hr;
    std::lock_guard lock(state_->mutex);
    return core_->queue.release(frames);
  }

 private:
  std::shared_ptr<AudioMachineState> state_;
  std::shared_ptr<StreamCore> core_;
};

// The simulated client for the endpoint and for process loopback; the kind and pid given here
// decide which sessions its stream hears.
class SimAudioClient final : public AudioClient {
 public:
  SimAudioClient(std::shared_ptr<AudioMachineState> state, StreamCore::Kind kind, std::uint32_t pid)
      : state_(std::move(state)), core_(std::make_shared<StreamCore>()) {
    core_->kind = kind;
    core_->pid = pid;
    // Atomic and without the lock on purpose: activate_audio_interface_async constructs clients
    // while holding the mutex, so locking here would deadlock.
    ++state_->live_clients;
  }
  ~SimAudioClient() override {
    std::lock_guard lock(state_->mutex);
    // Until this release the worker may signal the event at any period.
    if (core_->event != nullptr && core_->event_lifetime.expired()) ++state_->events_closed_early;
    // Cleared under the mutex the worker holds while signalling, so no signal follows this point
    // even if a capture client keeps the core alive.
    core_->event = nullptr;
    core_->started = false;
    --state_->live_clients;
  }

  HrResult<WaveFormat> get_mix_format() override {
    if (auto hr = fault(*state_->machine, Call::GetMixFormat)) return hr_error(*hr);
    std::lock_guard lock(state_->mutex);
    return state_->format;
  }

  // The share mode, buffer duration and periodicity are ignored. The loopback flag is required,
  // and a second successful call is refused; a refused call leaves the queued packets for a later
  // one.
  HResult initialize(std::uint32_t, std::uint32_t flags, std::int64_t, std::int64_t, const WaveFormat& format) override {
    if (auto hr = fault(*state_->machine, Call::AudioClientInitialize)) return *hr;
    std::lock_guard lock(state_->mutex);
    if (core_->initialized) return 0x88890002;  // AUDCLNT_E_ALREADY_INITIALIZED
    if ((flags & kAudclntStreamFlagsLoopback) == 0) return kEInvalidArg;
    core_->format = format;
    core_->initialized = true;
    std::vector<ScriptedPacket> queued;
    // Swapping empties the machine's list, so a later stream does not get the same packets.
    // Nothing is produced before start, so these come out first.
    queued.swap(state_->queued);
    for (auto& p : queued) core_->queue.packets.push_back(std::move(p));
    return kSOk;
  }

  HResult set_event_handle(AutoResetEvent* event) override {
    if (auto hr = fault(*state_->machine, Call::SetEventHandle)) return *hr;
    if (event == nullptr) return kEInvalidArg;
    std::lock_guard lock(state_->mutex);
    core_->event = event;
    core_->event_lifetime = event->lifetime();
    return kSOk;
  }

  HrResult<std::shared_ptr<AudioCaptureClient>> get_capture_client() override {
    if (auto hr = fault(*state_->machine, Call::GetCaptureClient)) return hr_error(*hr);
    std::lock_guard lock(state_->mutex);
    if (!core_->initialized) return hr_error(0x88890001);  // AUDCLNT_E_NOT_INITIALIZED
    return std::shared_ptr<AudioCaptureClient>(std::make_shared<SimCaptureClient>(state_, core_));
  }

  HResult start() override {
    if (auto hr = fault(*state_->machine, Call::AudioClientStart)) return *hr;
    std::lock_guard lock(state_->mutex);
    if (!core_->initialized) return 0x88890001;
    core_->started = true;
    // Production counts from here; time that passed before start yields no packets.
    core_->produced_until = state_->clock->now();
    core_->next_signal = core_->produced_until + kPeriod;
    state_->streams.push_back(core_);
    // Measured after the push, because the count goes through the streams list.
    state_->peak_streams = std::max(state_->peak_streams, state_->started_locked());
    // The worker may be asleep without a deadline and has to learn of this stream's first signal.
    state_->changed.notify_all();
    return kSOk;
  }

  HResult stop() override {
    if (auto hr = fault(*state_->machine, Call::AudioClientStop)) return *hr;
    std::lock_guard lock(state_->mutex);
    // Ends production and signalling, while packets already queued can still be read.
    core_->started = false;
    return kSOk;
  }

 private:
  std::shared_ptr<AudioMachineState> state_;
  std::shared_ptr<StreamCore> core_;
};

// Carries the outcome of one activation to whoever asks. It keeps a reference to the machine,
// which must outlive it.
class SimActivateOperation final : public ActivateOperation {
 public:
  SimActivateOperation(Machine& machine, ActivateResult result, HResult call_result)
      : machine_(machine), result_(std::move(result)), call_result_(call_result) {}
  HResult get_activate_result(ActivateResult& out) override {
    if (auto hr = fault(machine_, Call::GetActivateResult)) return *hr;
    // The call itself failed, so out stays untouched. A failed activation with a successful call
    // instead reaches the caller through out.activate_result.
    if (hr_failed(call_result_)) return call_result_;
    out = result_;
    return kSOk;
  }

 private:
  Machine& machine_;
  ActivateResult result_;
  HResult call_result_;
};

// Keeps no copy of the volume: all instances read and write the machine's settings, so a change
// through one shows in the others and in endpoint_volume().
class SimEndpointVolume final : public AudioEndpointVolume {
 public:
  explicit SimEndpointVolume(std::shared_ptr<AudioMachineState> state) : state_(std::move(state)) {}
  HrResult<float> get_master_volume_level_scalar() override {
    if (auto hr = fault(*state_->machine, Call::GetMasterVolumeLevelScalar)) return hr_error(*hr);
    std::lock_guard lock(state_->mutex);
    return state_->volume.scalar;
  }
  HResult set_master_volume_level_scalar(float level) override {
    if (auto hr = fault(*state_->machine, Call::SetMasterVolumeLevelScalar)) return *hr;
    // Written as a negated range test because comparisons with NaN are false, which makes NaN fail
    // here too.
    if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
    std::lock_guard lock(state_->mutex);
    state_->volume.scalar = level;
    return kSOk;
  }
  HrResult<bool> get_mute() override {
    if (auto hr = fault(*state_->machine, Call::GetMute)) return hr_error(*hr);
    std::lock_guard lock(state_->mutex);
    return state_->volume.muted;
  }
  HResult set_mute(bool muted) override {
    if (auto hr = fault(*state_->machine, Call::SetMute)) return *hr;
    std::lock_guard lock(state_->mutex);
    // Setting the state it already has answers S_FALSE.
    const bool same = state_->volume.muted == muted;
    state_->volume.muted = muted;
    return same ? kSFalse : kSOk;
  }

 private:
  std::shared_ptr<AudioMachineState> state_;
};

// The worker's loop: signal streams, deliver due completions, then sleep until the nearest
// deadline. The mutex is held throughout, except while sleeping and while handlers run.
void run_worker(const std::shared_ptr<AudioMachineState>& s) {
  std::unique_lock lock(s->mutex);
  while (!s->shutting_down) {
    const auto now = s->clock->now();
    std::optional<MonotonicClock::time_point> next;
    // Stream events, one per period.
    std::erase_if(s->streams, [](const auto& w) { return w.expired(); });
    for (const auto& weak : s->streams) {
      auto core = weak.lock();
      if (!core || !core->started || core->event == nullptr) continue;
      if (now >= core->next_signal) {
        core->event->set();
        // Counted from now, not from the missed deadline: a 50 ms clock jump gives one signal
        // instead of five, and the reader finds all the passed periods in the queue.
        core->next_signal = now + kPeriod;
      }
      if (!next || core->next_signal < *next) next = core->next_signal;
    }
    // Completions that are due, delivered without the lock.
    std::vector<Pending> due;
    for (auto it = s->pending.begin(); it != s->pending.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = s->pending.erase(it);
      } else {
        if (!next || it->due < *next) next = it->due;
        ++it;
      }
    }
    if (!due.empty()) {
      // A handler may well initialize or start its new client, and those calls take this mutex.
      lock.unlock();
      for (auto& p : due) {
        for (int k = 0; k < p.times; ++k) {
          (void)p.handler->activate_completed(p.operation.get());
          // Counted after the handler has returned, so a test that sees the new count knows that
          // this call is finished.
          std::lock_guard count(s->mutex);
          ++s->completions;
        }
      }
      // Must come before relocking: dropping the last reference to an operation can destroy its
      // client, whose destructor locks the mutex.
      due.clear();
      lock.lock();
      // Time, streams and the shutdown flag may have changed while unlocked, so the deadlines are
      // worked out afresh.
      continue;
    }
    if (next) {
      // A manual clock does not move by itself: wake again when told, or poll.
      const auto wait = std::min<std::chrono::nanoseconds>(*next - now, 10ms);
      // The sleep stays between 100 us and 10 ms: a deadline 3 ms away waits 3 ms, one 200 ms away
      // is looked at again after 10 ms. The floor avoids a run of tiny waits.
      s->changed.wait_for(lock, std::max<std::chrono::nanoseconds>(wait, 100us));
    } else {
      // With no deadline, only a notification gets work going again: a start, a new activation,
      // time_changed or shutdown.
      s->changed.wait(lock);
    }
  }
}

}  // namespace

// The empty fixture leaves /proc as the only source of parents, so set_parent has no effect here.
bool process_in_tree(std::uint32_t pid, std::uint32_t root) { return in_tree({}, pid, root); }

// The packet stays at the front of the queue, because the returned span points into its data;
// release removes it.
CaptureBuffer CapturePackets::hand_out() {
  if (packets.empty()) return CaptureBuffer{};
  const ScriptedPacket& p = packets.front();
  held = p.frames;
  return CaptureBuffer{std::span<const std::uint8_t>(p.data), p.frames, p.flags};
}

HResult CapturePackets::release(std::uint32_t frames) {
  // Packets are released whole: for one of 480 frames, 0 or 240 is refused and the packet stays
  // held.
  if (packets.empty() || frames != held) return kEInvalidArg;
  packets.pop_front();
  held = 0;
  return kSOk;
}

WaveFormat WaveFormat::make(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  WaveFormat f;
  f.tag = tag;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  // Two channels of 24 bits give 2 * 3 = 6 bytes a frame, and at 48000 Hz 288000 bytes a second.
  f.block_align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  f.avg_bytes_per_sec = rate * f.block_align;
  f.cb_size = 0;
  return f;
}

WaveFormat WaveFormat::extensible(FormatGuid sub_format, std::uint16_t channels, std::uint32_t rate,
                                  std::uint16_t bits) {
  WaveFormat f = make(kWaveFormatExtensible, channels, rate, bits);
  // Announces the extension fields; without it is_float_format would ignore sub_format.
  f.cb_size = 22;
  f.valid_bits_per_sample = bits;
  f.sub_format = sub_format;
  return f;
}

AudioMachine::AudioMachine(std::shared_ptr<MonotonicClock> clock, Machine* machine)
    : state_(std::make_shared<AudioMachineState>()) {
  state_->clock = std::move(clock);
  state_->machine = machine;
  // Started last, since the worker reads the clock at once. The lambda's own shared_ptr keeps the
  // state alive for the thread.
  worker_ = spawn_thread("audio-machine", [s = state_] { run_worker(s); });
}

AudioMachine::~AudioMachine() {
  {
    std::lock_guard lock(state_->mutex);
    // The worker leaves at its next loop check; completions not yet due by then are not delivered.
    state_->shutting_down = true;
    state_->changed.notify_all();
  }
  // Joined without the lock, which the worker needs in order to wake and leave.
  worker_.join();
  std::shared_ptr<AudioBacking> backing;
  {
    std::lock_guard lock(state_->mutex);
    // Moved out under the lock but destroyed after it is released, so the backing's destructor
    // does not run inside the mutex.
    backing.swap(state_->backing);
  }
}

void AudioMachine::set_endpoint_present(bool present) {
  std::lock_guard lock(state_->mutex);
  state_->endpoint_present = present;
}

void AudioMachine::set_endpoint_volume(const EndpointVolumeSettings& volume) {
  std::lock_guard lock(state_->mutex);
  state_->volume = volume;
}

EndpointVolumeSettings AudioMachine::endpoint_volume() const {
  std::lock_guard lock(state_->mutex);
  return state_->volume;
}

std::optional<DeviceRole> AudioMachine::last_volume_role() const {
  std::lock_guard lock(state_->mutex);
  return state_->volume_role;
}

// Changes what get_mix_format answers from now on; an initialized stream keeps the format it was
// given.
void AudioMachine::set_mix_format(const WaveFormat& format) {
  std::lock_guard lock(state_->mutex);
  state_->format = format;
}

WaveFormat AudioMachine::mix_format() const {
  std::lock_guard lock(state_->mutex);
  return state_->format;
}

void AudioMachine::add_session(const AudioSessionSettings& session) {
  std::lock_guard lock(state_->mutex);
  state_->sessions.push_back(session);
}

// Applies to all sessions of the pid. Packets are mixed when read, so the change also affects
// periods that have passed but were not produced yet.
void AudioMachine::set_session_state(std::uint32_t pid, std::uint32_t state) {
  std::lock_guard lock(state_->mutex);
  for (auto& s : state_->sessions)
    if (s.pid == pid) s.state = state;
}

void AudioMachine::remove_sessions(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->sessions, [&](const auto& s) { return s.pid == pid; });
}

void AudioMachine::script_activation(const ActivationScript& script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(script);
}

void AudioMachine::queue_packets(std::vector<ScriptedPacket> packets) {
  std::lock_guard lock(state_->mutex);
  for (auto& p : packets) state_->queued.push_back(std::move(p));
}

void AudioMachine::set_parent(std::uint32_t pid, std::uint32_t parent) {
  std::lock_guard lock(state_->mutex);
  state_->parents[pid] = parent;
}

std::size_t AudioMachine::started_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->started_locked();
}

std::size_t AudioMachine::peak_started_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak_streams;
}

std::size_t AudioMachine::live_clients() const { return state_->live_clients.load(); }

std::size_t AudioMachine::events_closed_before_release() const {
  std::lock_guard lock(state_->mutex);
  return state_->events_closed_early;
}

std::size_t AudioMachine::activations_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->activations;
}

std::size_t AudioMachine::completions_delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->completions;
}

void AudioMachine::set_backing(std::shared_ptr<AudioBacking> backing) {
  std::lock_guard lock(state_->mutex);
  // The old backing ends up in the parameter, which outlives the lock guard, so it is let go after
  // the mutex is released.
  state_->backing.swap(backing);
}

std::shared_ptr<AudioBacking> AudioMachine::backing() const {
  std::lock_guard lock(state_->mutex);
  return state_->backing;
}

void AudioMachine::time_changed() {
  // Move the clock before calling this. The lock keeps the notification from falling between the
  // worker's look at the clock and its wait, where it would be lost.
  std::lock_guard lock(state_->mutex);
  state_->changed.notify_all();
}

HrResult<std::shared_ptr<AudioClient>> open_default_audio_client(Machine& machine) {
  if (auto hr = fault(machine, Call::CoCreateAudioEnumerator)) return hr_error(*hr);
  if (auto hr = fault(machine, Call::GetDefaultAudioEndpoint)) return hr_error(*hr);
  auto state = machine.audio().state();
  // A backing decides for itself whether there is an endpoint, so endpoint_present is not looked
  // at.
  if (auto backing = machine.audio().backing()) {
    if (auto hr = fault(machine, Call::ActivateAudioClient)) return hr_error(*hr);
    return backing->open_endpoint_client();
  }
  {
    std::lock_guard lock(state->mutex);
    if (!state->endpoint_present) return hr_error(kENotFound);
  }
  // Comes after the presence check: with no endpoint the caller gets kENotFound even if an
  // activation failure is scripted.
  if (auto hr = fault(machine, Call::ActivateAudioClient)) return hr_error(*hr);
  return std::shared_ptr<AudioClient>(std::make_shared<SimAudioClient>(state, StreamCore::Kind::Master, 0));
}

HrResult<std::shared_ptr<AudioEndpointVolume>> activate_default_endpoint_volume(Machine& machine, DataFlow flow,
                                                                                DeviceRole role) {
  if (auto hr = fault(machine, Call::CoCreateAudioEnumerator)) return hr_error(*hr);
  if (auto hr = fault(machine, Call::GetDefaultAudioEndpoint)) return hr_error(*hr);
  auto state = machine.audio().state();
  {
    std::lock_guard lock(state->mutex);
    // Recorded before the check, so a request refused for lack of an endpoint still shows in
    // last_volume_role.
    state->volume_role = role;
    if (!state->endpoint_present || flow != DataFlow::Render) return hr_error(kENotFound);
  }
  if (auto hr = fault(machine, Call::ActivateEndpointVolume)) return hr_error(*hr);
  return std::shared_ptr<AudioEndpointVolume>(std::make_shared<SimEndpointVolume>(state));
}

HrResult<std::shared_ptr<ActivateOperation>> activate_audio_interface_async(
    Machine& machine, std::string_view device_path, std::uint16_t variant_type,
    std::span<const std::uint8_t> parameters, std::shared_ptr<ActivationCompletionHandler> handler) {
  if (auto hr = fault(machine, Call::ActivateAudioInterfaceAsync)) return hr_error(*hr);
  if (device_path != kVirtualProcessLoopbackDevice || variant_type != kVtBlob || parameters.size() != 12 || !handler) {
    return hr_error(kEInvalidArg);
  }
  std::uint32_t fields[3];
  // Copied out because the byte span need not be aligned for 32-bit reads. The fields are
  // activation type, pid and mode: {1, 1234, 0} asks for the tree of process 1234.
  std::memcpy(fields, parameters.data(), 12);
  if (fields[0] != kAudioClientActivationTypeProcessLoopback || fields[2] > kProcessLoopbackModeExclude) {
    return hr_error(kEInvalidArg);
  }
  auto state = machine.audio().state();
  // Fetched before the lock below, because backing() takes the same mutex.
  auto backing = machine.audio().backing();
  std::lock_guard lock(state->mutex);
  ++state->activations;
  // Stays at its default, a prompt completion, when no script is left. Requests refused above use
  // up no script.
  ActivationScript script;
  if (!state->scripts.empty()) {
    script = state->scripts.front();
    state->scripts.pop_front();
  }
  ActivateOperation::ActivateResult result;
  HResult call_result = kSOk;
  // No client is made, so the result carries a null one along with the scripted codes.
  if (script.kind == ActivationScript::Kind::Failed) {
    result.activate_result = script.activate_result;
    call_result = script.call_result;
  } else {
    const bool exclude = fields[2] == kProcessLoopbackModeExclude;
    if (backing) {
      // Runs with the mutex held, so the backing must not call back into AudioMachine methods that
      // lock it.
      result.client = backing->open_process_client(fields[1], exclude);
    } else {
      const auto kind = exclude ? StreamCore::Kind::Exclude : StreamCore::Kind::Include;
      result.client = std::make_shared<SimAudioClient>(state, kind, fields[1]);
    }
  }
  auto operation = std::make_shared<SimActivateOperation>(machine, std::move(result), call_result);
  Pending pending;
  // A Late script with a 250 ms delay at clock time 100 ms is due at 350 ms. The others are due at
  // once but still come from the worker, and the handler may run before the caller has the
  // returned operation.
  pending.due = state->clock->now() + (script.kind == ActivationScript::Kind::Late ? script.delay : 0ms);
  pending.handler = std::move(handler);
  pending.operation = operation;
  pending.times = script.kind == ActivationScript::Kind::Twice ? 2 : 1;
  // Only the handler sees null; the caller still receives the operation.
  if (script.kind == ActivationScript::Kind::NullOperation) pending.operation.reset();
  // An activation that never completes still holds its handler, as the system does.
  if (script.kind == ActivationScript::Kind::Never) state->stalled.push_back(std::move(pending));
  else state->pending.push_back(std::move(pending));
  state->changed.notify_all();
  return std::shared_ptr<ActivateOperation>(operation);
}

HrResult<std::uint32_t> audio_session_count(Machine& machine) {
  // CoCreateInstance of the device enumerator needs COM on the calling thread.
  if (mf::com_initializations_on_this_thread() == 0) return hr_error(kCoENotInitialized);
  if (auto hr = fault(machine, Call::CoCreateAudioEnumerator)) return hr_error(*hr);
  if (auto hr = fault(machine, Call::GetDefaultAudioEndpoint)) return hr_error(*hr);
  const auto& state = machine.audio().state();
  auto backing = machine.audio().backing();
  {
    std::lock_guard lock(state->mutex);
    if (!backing && !state->endpoint_present) return hr_error(kENotFound);
  }
  if (auto hr = fault(machine, Call::ActivateAudioSessionManager)) return hr_error(*hr);
  if (auto hr = fault(machine, Call::GetSessionEnumerator)) return hr_error(*hr);
  if (auto hr = fault(machine, Call::GetSessionCount)) return hr_error(*hr);
  // Asked without the mutex, unlike open_process_client, so a slow backing does not hold up the
  // worker.
  if (backing) return static_cast<std::uint32_t>(backing->sessions().size());
  std::lock_guard lock(state->mutex);
  return static_cast<std::uint32_t>(state->sessions.size());
}

// The index is checked against the sessions as they are now. If some were removed since
// audio_session_count, an index below that count can still get E_INVALIDARG.
HrResult<AudioSessionControl> audio_session(Machine& machine, std::uint32_t index) {
  if (auto hr = fault(machine, Call::GetSession)) return hr_error(*hr);
  if (auto backing = machine.audio().backing()) {
    const auto sessions = backing->sessions();
    if (index >= sessions.size()) return hr_error(kEInvalidArg);
    return sessions[index];
  }
  const auto& state = machine.audio().state();
  std::lock_guard lock(state->mutex);
  if (index >= state->sessions.size()) return hr_error(kEInvalidArg);
  return AudioSessionControl{state->sessions[index].pid, state->sessions[index].state};
}

// Answers from the copy taken by audio_session; a later set_session_state does not show until the
// session is fetched again.
HrResult<std::uint32_t> audio_session_state(Machine& machine, const AudioSessionControl& session) {
  if (auto hr = fault(machine, Call::GetSessionState)) return hr_error(*hr);
  return session.state;
}

HrResult<std::uint32_t> audio_session_process_id(Machine& machine, const AudioSessionControl& session) {
  if (auto hr = fault(machine, Call::GetSessionProcessId)) return hr_error(*hr);
  return session.pid;
}

}  // namespace pexolan::win
