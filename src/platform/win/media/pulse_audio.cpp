/*
 * Backs the machine's audio endpoint with a PulseAudio server, so that loopback clients capture
 * the default sink or the playback of a process tree. A connection keeps a listing of sinks and
 * sink inputs; a change event asks for a fresh one, and started process clients then open and
 * close monitor streams to match it. Read callbacks decode samples into per-stream fifos, mix them
 * into packets and set the client's event, and a capture client takes the packets from a queue
 * shared with its audio client. Connection and stream state is guarded by the main loop's lock,
 * the packet queue by its own mutex. A client must be initialized before it is started or asked
 * for a capture client.
 */
#include "platform/win/media/pulse_audio.h"

#include "common/unicode_case.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/wait_objects.h"

#include <fmt/format.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pexolan::win {

namespace {

constexpr HResult kAudclntENotInitialized = 0x88890001;
constexpr HResult kAudclntEAlreadyInitialized = 0x88890002;
constexpr HResult kAudclntEUnsupportedFormat = 0x88890008;
constexpr pa_usec_t kConnectWait = 5 * PA_USEC_PER_SEC;
// A monitored sink input that has sent nothing while another one sent this much is
// taken as silent (corked, or between sounds), so the others are not held back.
constexpr std::uint32_t kStallPeriods = 10;  // 100 ms
// Counted in 10 ms periods like the stall length: at 48000 Hz a period is 480 frames, so mix()
// keeps up to 48000 queued frames.
constexpr std::uint32_t kQueuePeriods = 100;  // what a client keeps: one second

// The sample layout both sides of a stream use.
enum class SampleKind : std::uint8_t { S16, S24, S32, F32 };

// An empty result means decode_sample() and encode_sample() have no layout for the format, and
// initialize() then refuses it.
std::optional<SampleKind> sample_kind(const WaveFormat& f) {
  bool is_float = f.tag == kWaveFormatIeeeFloat;
  bool is_int = f.tag == kWaveFormatPcm;
  // An extensible format names its real type in the sub-format, which is there only if the extra
  // part has at least 22 bytes. With a shorter one both flags stay false and the format is
  // refused.
  if (f.tag == kWaveFormatExtensible && f.cb_size >= 22) {
    is_float = f.sub_format == kSubtypeIeeeFloat;
    is_int = f.sub_format == kSubtypePcm;
  }
  if (is_float && f.bits_per_sample == 32) return SampleKind::F32;
  if (is_int && f.bits_per_sample == 16) return SampleKind::S16;
  if (is_int && f.bits_per_sample == 24) return SampleKind::S24;
  if (is_int && f.bits_per_sample == 32) return SampleKind::S32;
  return std::nullopt;
}

// Samples are packed: S24 takes three bytes, as PA_SAMPLE_S24LE does, not a padded four-byte word.
std::size_t sample_width(SampleKind k) { return k == SampleKind::S16 ? 2 : k == SampleKind::S24 ? 3 : 4; }

pa_sample_format_t pa_format(SampleKind k) {
  switch (k) {
    case SampleKind::S16: return PA_SAMPLE_S16LE;
    case SampleKind::S24: return PA_SAMPLE_S24LE;
    case SampleKind::S32: return PA_SAMPLE_S32LE;
    case SampleKind::F32: break;
  }
  return PA_SAMPLE_FLOAT32LE;
}

// The endpoint's mix format for a sink's sample spec: its rate and channels, in its
// own integer layout where the capture reads that layout, else as 32-bit float.
WaveFormat mix_format_of(const pa_sample_spec& spec) {
  switch (spec.format) {
    case PA_SAMPLE_S16LE: return WaveFormat::make(kWaveFormatPcm, spec.channels, spec.rate, 16);
    case PA_SAMPLE_S24LE: return WaveFormat::make(kWaveFormatPcm, spec.channels, spec.rate, 24);
    case PA_SAMPLE_S32LE:
    // The 24-in-32 layout is offered as plain 32-bit integers. Capture streams are opened in the
    // client's format, so the server does the conversion.
    case PA_SAMPLE_S24_32LE: return WaveFormat::make(kWaveFormatPcm, spec.channels, spec.rate, 32);
    default: return WaveFormat::make(kWaveFormatIeeeFloat, spec.channels, spec.rate, 32);
  }
}

float decode_sample(const std::uint8_t* at, SampleKind k) {
  switch (k) {
    case SampleKind::S16: {
      std::int16_t v;
      std::memcpy(&v, at, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case SampleKind::S24: {
      const auto u = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                     static_cast<std::uint32_t>(at[2]) << 16;
      // Shifting up and back down copies the sign bit into the top byte: 0xFFFFFF becomes
      // 0xFFFFFF00 and then -1.
      const auto v = static_cast<std::int32_t>(u << 8) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    case SampleKind::S32: {
      std::int32_t v;
      std::memcpy(&v, at, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case SampleKind::F32: break;
  }
  float v;
  std::memcpy(&v, at, 4);
  return v;
}

// Float samples pass unclamped, so a mix louder than 1.0 survives in a float stream. Integer
// layouts clamp first, since an overflow would wrap to the opposite sign.
void encode_sample(float value, std::uint8_t* at, SampleKind k) {
  if (k == SampleKind::F32) {
    std::memcpy(at, &value, 4);
    return;
  }
  const double v = std::clamp(static_cast<double>(value), -1.0, 1.0);
  const double full = k == SampleKind::S16 ? 32767.0 : k == SampleKind::S24 ? 8388607.0 : 2147483647.0;
  // For S16, 0.5 gives 16383.5, rounded to 16384 or 0x4000, and the loop writes the bytes 00 40.
  // The unsigned copy keeps the two's complement bits of negative values for the shifts.
  const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * full)));
  for (std::size_t b = 0; b < sample_width(k); ++b) at[b] = static_cast<std::uint8_t>(u >> (8 * b));
}

// What the server holds, as the last complete listing showed it.
struct SinkRecord {
  std::string name;
  // Capture streams connect to this source by name, for the whole sink and for a single sink input
  // alike.
  std::string monitor_source;
  pa_sample_spec spec{};
};

struct SinkInputRecord {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  // Empty if the stream names no process or names it in a form that is not a plain positive
  // number. belongs() then counts it as outside the tree.
  std::optional<std::uint32_t> pid;
  // Used only to tell active from inactive sessions; a corked input is still monitored.
  bool corked = false;
};

class PulseClient;

// The packets a client has captured, between the server's thread and the capture
// thread.
struct PacketQueue {
  // mix() takes this while it holds the main loop's lock. Code that holds this mutex must
  // therefore not ask for the loop's lock, or the two threads could deadlock.
  std::mutex mutex;
  CapturePackets queue;
};

// One server connection on its own threaded main loop. Everything below, the
// clients' streams included, is touched only with the main loop's lock held: the
// loop's own callbacks run under it, every other caller takes it.
class PulseConnection {
 public:
  static Result<std::shared_ptr<PulseConnection>> connect(std::string_view server);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Not for use inside the loop's callbacks: the loop's thread already holds the lock there, and
  // the library forbids taking it again from that thread. The connection must outlive the guard.
  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Under the lock.
  pa_context* context() const { return context_; }
  // The server gives its default sink by name while the records are keyed by index, hence the
  // search. The pointer is good only while the lock is held, since the next listing replaces the
  // map.
  const SinkRecord* default_sink() const {
    auto it = std::find_if(sinks_.begin(), sinks_.end(),
                           [&](const auto& s) { return s.second.name == default_sink_name_; });
    return it == sinks_.end() ? nullptr : &it->second;
  }
  const SinkRecord* sink(std::uint32_t index) const {
    auto it = sinks_.find(index);
    return it == sinks_.end() ? nullptr : &it->second;
  }
  const std::vector<SinkInputRecord>& sink_inputs() const { return inputs_; }
  // The pointer is not owned. halt() takes it out again, and the client's destructor calls halt(),
  // so no listing reaches a destroyed client.
  void add_client(PulseClient* client) { clients_.push_back(client); }
  void remove_client(PulseClient* client) { std::erase(clients_, client); }
  const std::string& description() const { return description_; }

 private:
  PulseConnection() = default;
  static void on_context_state(pa_context* c, void* self);
  static void on_connect_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  static void on_server(pa_context* c, const pa_server_info* info, void* self);
  static void on_sink(pa_context* c, const pa_sink_info* info, int eol, void* self);
  static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self);
  // Asks for the server, its sinks and its sink inputs; the answers come in that order.
  void refresh();
  void refreshed();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Set by the timer callback and read by the wait loop in connect().
  bool timed_out_ = false;
  std::uint64_t listings_ = 0;  // complete listings so far
  std::string default_sink_name_;
  std::string description_;
  std::map<std::uint32_t, SinkRecord> sinks_;
  std::vector<SinkInputRecord> inputs_;
  // Entries gather in the next_ members and are swapped in whole when their list ends, so readers
  // do not see a half-filled list.
  std::map<std::uint32_t, SinkRecord> next_sinks_;
  std::vector<SinkInputRecord> next_inputs_;
  std::vector<PulseClient*> clients_;  // started clients, told of every listing
};

// An audio client on the server: the default sink's monitor (the endpoint's master
// loopback), or the monitor streams of the sink inputs of a process tree (or of all
// but that tree), mixed.
class PulseClient final : public AudioClient {
 public:
  enum class Kind : std::uint8_t { Endpoint, Include, Exclude };
  PulseClient(std::shared_ptr<PulseConnection> connection, Kind kind, std::uint32_t pid)
      : connection_(std::move(connection)), kind_(kind), pid_(pid) {}
  ~PulseClient() override {
    // The guard is released at the end of this body, before connection_ is destroyed. That order
    // matters because the client may hold the last reference, and the connection's destructor
    // takes the lock itself and then frees the loop.
    PulseConnection::Lock lock(*connection_);
    halt();
    event_ = nullptr;
  }

  HrResult<WaveFormat> get_mix_format() override {
    PulseConnection::Lock lock(*connection_);
    const SinkRecord* sink = connection_->default_sink();
    if (sink == nullptr) return hr_error(kENotFound);
    return mix_format_of(sink->spec);
  }

  // Only loopback streams are taken, and the unnamed parameters are ignored. A set format_ is the
  // mark of an initialized client; a refused format leaves it empty, so the caller can try another
  // one.
  HResult initialize(std::uint32_t, std::uint32_t flags, std::int64_t, std::int64_t, const WaveFormat& format) override {
    PulseConnection::Lock lock(*connection_);
    if (format_) return kAudclntEAlreadyInitialized;
    if ((flags & kAudclntStreamFlagsLoopback) == 0) return kEInvalidArg;
    auto kind = sample_kind(format);
    // The channel limit also guarantees that the count fits the eight-bit field that open_source()
    // fills.
    if (!kind || format.channels == 0 || format.channels > PA_CHANNELS_MAX || format.samples_per_sec == 0 ||
        format.samples_per_sec > PA_RATE_MAX) {
      return kAudclntEUnsupportedFormat;
    }
    format_ = format;
    sample_kind_ = *kind;
    return kSOk;
  }

  HResult set_event_handle(AutoResetEvent* event) override {
    if (event == nullptr) return kEInvalidArg;
    PulseConnection::Lock lock(*connection_);
    // The event is not owned, and the loop's thread sets it from mix(), so it must stay alive
    // while the client can still be running.
    event_ = event;
    return kSOk;
  }

  HrResult<std::shared_ptr<AudioCaptureClient>> get_capture_client() override;

  // An endpoint client needs its one stream at once and fails without it. A process client may
  // start with no stream, because matching sink inputs can appear later. Starting twice changes
  // nothing.
  HResult start() override {
    PulseConnection::Lock lock(*connection_);
    if (!format_) return kAudclntENotInitialized;
    if (started_) return kSOk;
    if (kind_ == Kind::Endpoint) {
      const SinkRecord* sink = connection_->default_sink();
      if (sink == nullptr || !open_source(sink->monitor_source, PA_INVALID_INDEX, PA_INVALID_INDEX)) {
        return kAudclntEDeviceInvalidated;
      }
    }
    started_ = true;
    connection_->add_client(this);
    // Picks up the sink inputs already listed, without waiting for the next change event.
    reconcile();
    return kSOk;
  }

  HResult stop() override {
    PulseConnection::Lock lock(*connection_);
    halt();
    return kSOk;
  }

  // Under the lock, after each listing: monitors the sink inputs that belong to the
  // client and only those.
  void reconcile() {
    if (!started_ || kind_ == Kind::Endpoint) return;
    const auto& inputs = connection_->sink_inputs();
    // Closing comes before opening so that a moved input is handled in one pass: if input 7 goes
    // from sink 1 to sink 2, its source fails the sink test here, and the loop below opens it on
    // sink 2's monitor.
    std::erase_if(sources_, [&](const std::unique_ptr<Source>& s) {
      auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) { return i.index == s->sink_input; });
      const bool keep = !s->dead && it != inputs.end() && it->sink == s->sink && belongs(*it);
      // The stream must be closed before the source is erased, since its callbacks hold a raw
      // pointer to the source.
      if (!keep) close(*s);
      return !keep;
    });
    for (const SinkInputRecord& input : inputs) {
      if (!belongs(input)) continue;
      const bool open = std::any_of(sources_.begin(), sources_.end(),
                                    [&](const auto& s) { return s->sink_input == input.index; });
      const SinkRecord* sink = connection_->sink(input.sink);
      // A failure is ignored because the next listing tries again. An input whose sink is not
      // listed waits in the same way.
      if (!open && sink != nullptr) (void)open_source(sink->monitor_source, input.sink, input.index);
    }
  }

 private:
  struct Source {
    PulseClient* owner = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t sink_input = PA_INVALID_INDEX;  // none: the whole sink
    std::vector<float> fifo;                       // interleaved samples not yet mixed
    // The state callback only sets this mark. A process client's reconcile() later closes and
    // removes the source, outside the stream's own callback.
    bool dead = false;
  };

  // An input with no known process goes to Exclude clients only. For a process inside the tree the
  // first side is true, so Include keeps it and Exclude drops it; outside the tree it is the
  // reverse.
  bool belongs(const SinkInputRecord& input) const {
    if (!input.pid) return kind_ == Kind::Exclude;
    return process_in_tree(*input.pid, pid_) == (kind_ == Kind::Include);
  }

  // Needs the lock and a set format_. The source joins sources_ only if every step succeeds.
  bool open_source(const std::string& monitor, std::uint32_t sink, std::uint32_t sink_input) {
    // Each stream is asked for in the client's own rate, channels and layout. The server resamples
    // where needed, which lets mix() add the sources sample by sample.
    pa_sample_spec spec{pa_format(sample_kind_), format_->samples_per_sec, static_cast<std::uint8_t>(format_->channels)};
    pa_stream* stream = pa_stream_new(connection_->context(), "Pexolan loopback", &spec, nullptr);
    if (stream == nullptr) return false;
    auto source = std::make_unique<Source>();
    source->owner = this;
    source->stream = stream;
    source->sink = sink;
    source->sink_input = sink_input;
    // The library accepts this choice only before the stream is connected. No callbacks are set
    // yet, so dropping the reference is enough on failure.
    if (sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, sink_input) < 0) {
      pa_stream_unref(stream);
      return false;
    }
    // The raw pointer stays valid after the source moves into sources_, because the vector holds
    // unique_ptrs and the object itself stays put on the heap.
    pa_stream_set_read_callback(stream, &PulseClient::on_read, source.get());
    pa_stream_set_state_callback(stream, &PulseClient::on_stream_state, source.get());
    // One 10 ms period in bytes: 48000 Hz stereo float gives 480 * 2 * 4 = 3840.
    const std::uint32_t period_bytes =
        static_cast<std::uint32_t>(format_->samples_per_sec / 100 * format_->channels * sample_width(sample_kind_));
    pa_buffer_attr attr{};
    // All bits set asks the server for its default. The three fields set together below matter
    // only for playback streams.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = period_bytes;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The first flag lets the server adjust the source's latency to suit the fragment size. The
    // second ties the stream to the monitor it was opened on, so reconcile() decides where an
    // input is followed.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0) {
      close(*source);
      return false;
    }
    sources_.push_back(std::move(source));
    return true;
  }

  // Callbacks are cleared first, because disconnecting changes the stream's state and could call
  // back into a source about to be freed. The null stream left behind makes a second call do
  // nothing.
  static void close(Source& s) {
    if (s.stream == nullptr) return;
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    // The library allows a disconnect only while a stream is being created or is ready; a failed
    // or ended one just loses its reference.
    if (pa_stream_get_state(s.stream) == PA_STREAM_READY || pa_stream_get_state(s.stream) == PA_STREAM_CREATING) {
      (void)pa_stream_disconnect(s.stream);
    }
    pa_stream_unref(s.stream);
    s.stream = nullptr;
  }

  // Needs the lock. Samples not yet mixed are lost, but queued packets and the format stay, so the
  // client can be read further and started again.
  void halt() {
    if (started_) connection_->remove_client(this);
    started_ = false;
    for (auto& s : sources_) close(*s);
    sources_.clear();
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* source = static_cast<Source*>(data);
    const auto state = pa_stream_get_state(stream);
    // A monitored sink input that ends or moves ends its monitor stream; the next
    // listing opens it again where it now plays.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) source->dead = true;
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* source = static_cast<Source*>(data);
    PulseClient& self = *source->owner;
    const std::size_t width = sample_width(self.sample_kind_);
    const void* bytes = nullptr;
    std::size_t size = 0;
    // A size of zero means there is nothing to read, and such a peek must not be followed by a
    // drop. A null pointer with a size is a hole, which does have to be dropped like data.
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
      const std::size_t samples = size / width;
      if (bytes == nullptr) {
        source->fifo.insert(source->fifo.end(), samples, 0.0f);  // a hole: what was lost, as silence
      } else {
        const auto* at = static_cast<const std::uint8_t*>(bytes);
        for (std::size_t i = 0; i < samples; ++i) source->fifo.push_back(decode_sample(at + i * width, self.sample_kind_));
      }
      pa_stream_drop(stream);
    }
    self.mix();
  }

  // Mixes what every source has into packets: as far as all of them reach, and past
  // a source that has fallen a stall's length behind (taken as silent there).
  void mix() {
    const std::size_t channels = format_->channels;
    const std::size_t period = format_->samples_per_sec / 100;
    std::size_t least = SIZE_MAX;
    std::size_t most = 0;
    for (const auto& s : sources_) {
      least = std::min(least, s->fifo.size() / channels);
      most = std::max(most, s->fifo.size() / channels);
    }
    // With no sources `least` is still SIZE_MAX, and adding the stall length to it would wrap
    // around.
    if (sources_.empty()) return;
    const std::size_t stall = period * kStallPeriods;
    // At 48000 Hz the stall is 4800 frames. Sources holding 1000 and 600 frames give 600, and the
    // first keeps 400 for later. Sources holding 6000 and 0 give 6000 - 4800 = 1200, with the
    // second taken as silent.
    const std::size_t frames = most > least + stall ? most - stall : least;
    if (frames == 0) return;
    std::vector<float> mixed(frames * channels, 0.0f);
    for (auto& s : sources_) {
      // A stalled source may hold less than the mix takes; the zeros already in `mixed` stand for
      // the rest.
      const std::size_t take = std::min(s->fifo.size(), frames * channels);
      // The sum is not scaled down, so several loud sources can pass 1.0; encode_sample() clamps
      // that for integer layouts.
      for (std::size_t i = 0; i < take; ++i) mixed[i] += s->fifo[i];
      s->fifo.erase(s->fifo.begin(), s->fifo.begin() + static_cast<std::ptrdiff_t>(take));
    }
    ScriptedPacket packet;
    packet.frames = static_cast<std::uint32_t>(frames);
    const std::size_t width = sample_width(sample_kind_);
    packet.data.resize(mixed.size() * width);
    for (std::size_t i = 0; i < mixed.size(); ++i) encode_sample(mixed[i], packet.data.data() + i * width, sample_kind_);
    {
      std::lock_guard lock(queue_->mutex);
      auto& packets = queue_->queue.packets;
      packets.push_back(std::move(packet));
      // Summed afresh each time, because the capture side works on the same queue between calls.
      std::size_t queued = 0;
      for (const auto& p : packets) queued += p.frames;
      // The oldest go first once a second is queued, unless one is handed out.
      const std::size_t keep = period * kQueuePeriods;
      // With 100 packets of 480 frames at 48000 Hz, one more makes 48480 and the oldest is
      // dropped. The newest packet stays even if it alone is longer than a second.
      while (queued > keep && packets.size() > 1 && queue_->queue.held == 0) {
        queued -= packets.front().frames;
        packets.pop_front();
      }
    }
    // Set after the mutex is released, so the woken capture thread finds the packet in place and
    // need not wait for this one.
    if (event_ != nullptr) event_->set();
  }

  std::shared_ptr<PulseConnection> connection_;
  const Kind kind_;
  const std::uint32_t pid_;
  std::optional<WaveFormat> format_;
  SampleKind sample_kind_ = SampleKind::F32;
  AutoResetEvent* event_ = nullptr;
  bool started_ = false;
  std::vector<std::unique_ptr<Source>> sources_;
  // Shared with the capture clients, which can go on reading it after this client is gone.
  std::shared_ptr<PacketQueue> queue_ = std::make_shared<PacketQueue>();
};

// Takes only the queue's mutex, so reading packets does not wait for the main loop's lock. Between
// get_buffer() and release_buffer() the queue counts as held, and mix() then discards nothing.
class PulseCaptureClient final : public AudioCaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PacketQueue> queue) : queue_(std::move(queue)) {}

  HrResult<std::uint32_t> get_next_packet_size() override {
    std::lock_guard lock(queue_->mutex);
    return queue_->queue.next_size();
  }

  HrResult<CaptureBuffer> get_buffer() override {
    std::lock_guard lock(queue_->mutex);
    return queue_->queue.hand_out();
  }

  HResult release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(queue_->mutex);
    return queue_->queue.release(frames);
  }

 private:
  std::shared_ptr<PacketQueue> queue_;
};

// Defined after PulseCaptureClient because it needs the complete type. Each call makes a new
// object over the same queue.
HrResult<std::shared_ptr<AudioCaptureClient>> PulseClient::get_capture_client() {
  PulseConnection::Lock lock(*connection_);
  if (!format_) return hr_error(kAudclntENotInitialized);
  return std::shared_ptr<AudioCaptureClient>(std::make_shared<PulseCaptureClient>(queue_));
}

// Returns only once a first full listing is in, so callers can look up sinks at once. An early
// return destroys `c`, whose destructor copes with a missing loop or context. Until the loop is
// started no other thread exists, so those steps need no lock.
Result<std::shared_ptr<PulseConnection>> PulseConnection::connect(std::string_view server) {
  std::shared_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return fail("cannot create the sound server's main loop");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Pexolan");
  if (c->context_ == nullptr) return fail("cannot create a sound server context");
  pa_context_set_state_callback(c->context_, &PulseConnection::on_context_state, c.get());
  const std::string address(server);
  // An empty address becomes null, which lets the library choose its default server. The flag
  // makes the call fail if no server runs, instead of starting one.
  if (pa_context_connect(c->context_, address.empty() ? nullptr : address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(c->context_)));
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("cannot start the sound server's main loop");
  // Declared after `c`, so on failure it is released before the connection is destroyed. Waiting
  // on the loop gives up the lock while it sleeps, which lets the callbacks run.
  Lock lock(*c);
  pa_time_event* timer = pa_context_rttime_new(c->context_, pa_rtclock_now() + kConnectWait,
                                               &PulseConnection::on_connect_timeout, c.get());
  pa_context_state_t state = pa_context_get_state(c->context_);
  // A wakeup says nothing of its cause, so the state and the timeout are tested again after each
  // one. Both callbacks signal the loop.
  while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !c->timed_out_) {
    pa_threaded_mainloop_wait(c->loop_);
    state = pa_context_get_state(c->context_);
  }
  if (timer != nullptr) pa_threaded_mainloop_get_api(c->loop_)->time_free(timer);
  if (state != PA_CONTEXT_READY) {
    if (c->timed_out_) return fail("the sound server did not answer");
    return fail(std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(c->context_)));
  }
  pa_context_set_subscribe_callback(c->context_, &PulseConnection::on_event, c.get());
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  // Subscribing before the first listing is requested means a change in between still raises an
  // event. Releasing the operation drops only this reference and does not cancel the request.
  if (pa_operation* op = pa_context_subscribe(c->context_, mask, nullptr, nullptr)) pa_operation_unref(op);
  c->refresh();
  // refreshed() ends this wait, and a lost connection does too, through the state callback.
  while (c->listings_ == 0 && PA_CONTEXT_IS_GOOD(pa_context_get_state(c->context_))) {
    pa_threaded_mainloop_wait(c->loop_);
  }
  if (c->listings_ == 0) return fail("the sound server closed the connection");
  return c;
}

// The callbacks are unhooked and the context disconnected under the lock, which must be released
// before the stop: stopping joins the loop's thread, and that thread needs the lock to finish. The
// context goes before the loop whose API it uses.
PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
  }
  pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::on_context_state(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
}

void PulseConnection::on_connect_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* c = static_cast<PulseConnection*>(self);
  c->timed_out_ = true;
  pa_threaded_mainloop_signal(c->loop_, 0);
}

// The kind and index of the event are ignored; any change leads to a full new listing.
void PulseConnection::on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
  static_cast<PulseConnection*>(self)->refresh();
}

// Sink inputs come last because the end of their list marks the listing complete, and reconcile()
// then needs the sinks already in place.
void PulseConnection::refresh() {
  if (pa_operation* op = pa_context_get_server_info(context_, &PulseConnection::on_server, this)) pa_operation_unref(op);
  if (pa_operation* op = pa_context_get_sink_info_list(context_, &PulseConnection::on_sink, this)) pa_operation_unref(op);
  if (pa_operation* op = pa_context_get_sink_input_info_list(context_, &PulseConnection::on_sink_input, this)) {
    pa_operation_unref(op);
  }
}

void PulseConnection::on_server(pa_context* c, const pa_server_info* info, void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  // A failed request brings no info, and the earlier name and description are kept.
  if (info == nullptr) return;
  conn->default_sink_name_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
  conn->description_ = fmt::format("{} {} at {}", info->server_name != nullptr ? info->server_name : "?",
                                   info->server_version != nullptr ? info->server_version : "?",
                                   pa_context_get_server(c) != nullptr ? pa_context_get_server(c) : "?");
}

void PulseConnection::on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  if (eol != 0) {
    // The swap publishes the gathered sinks, and the clear drops the old ones, leaving an empty
    // map for the next answer.
    conn->sinks_.swap(conn->next_sinks_);
    conn->next_sinks_.clear();
    return;
  }
  if (info == nullptr) return;
  SinkRecord& sink = conn->next_sinks_[info->index];
  sink.name = info->name != nullptr ? info->name : "";
  sink.monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  sink.spec = info->sample_spec;
}

void PulseConnection::on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  if (eol != 0) {
    conn->inputs_.swap(conn->next_inputs_);
    conn->next_inputs_.clear();
    conn->refreshed();
    return;
  }
  if (info == nullptr) return;
  SinkInputRecord input;
  input.index = info->index;
  input.sink = info->sink;
  input.corked = info->corked != 0;
  if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(pid, &end, 10);
    // The whole text must be a number: "1234" is taken, while "12ab", an empty text and "0" leave
    // the process unknown. The upper bound matters where unsigned long has 64 bits.
    if (end != pid && *end == '\0' && value > 0 && value <= UINT32_MAX) input.pid = static_cast<std::uint32_t>(value);
  }
  conn->next_inputs_.push_back(input);
}

// Runs on the loop's thread, which already holds the lock, so neither this nor reconcile() may
// take it.
void PulseConnection::refreshed() {
  ++listings_;
  // A client may stop (and leave the list) only from another thread, under the lock.
  for (PulseClient* client : clients_) client->reconcile();
  // Wakes connect(), which waits for the first listing.
  pa_threaded_mainloop_signal(loop_, 0);
}

// Shares its connection with the clients it opens, so the connection lasts until the backing and
// the last client are gone.
class PulseBacking final : public AudioBacking {
 public:
  explicit PulseBacking(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  HrResult<std::shared_ptr<AudioClient>> open_endpoint_client() override {
    {
      PulseConnection::Lock lock(*connection_);
      // Tells only how things stand now. start() looks the default sink up again and can still
      // fail if it has gone.
      if (connection_->default_sink() == nullptr) return hr_error(kENotFound);
    }
    return std::shared_ptr<AudioClient>(std::make_shared<PulseClient>(connection_, PulseClient::Kind::Endpoint, 0));
  }

  // The process is not looked up here, so a client can be opened before that process plays
  // anything.
  std::shared_ptr<AudioClient> open_process_client(std::uint32_t pid, bool exclude_tree) override {
    return std::make_shared<PulseClient>(connection_, exclude_tree ? PulseClient::Kind::Exclude : PulseClient::Kind::Include,
                                         pid);
  }

  // Gives one session for each process, active if at least one of its inputs is not corked: a
  // process with one corked and one playing input is listed once, as active. Inputs without a
  // known process are left out.
  std::vector<AudioSessionControl> sessions() override {
    PulseConnection::Lock lock(*connection_);
    std::vector<AudioSessionControl> out;
    for (const SinkInputRecord& input : connection_->sink_inputs()) {
      if (!input.pid) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.pid == *input.pid; });
      // The insert returns the new element's position, so `it` stays valid even if the vector had
      // to grow.
      if (it == out.end()) it = out.insert(out.end(), AudioSessionControl{*input.pid, kAudioSessionStateInactive});
      if (!input.corked) it->state = kAudioSessionStateActive;
    }
    return out;
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace

// The backing is replaced only after the connection has succeeded; on failure the machine keeps
// the audio it had.
Result<std::string> back_with_pulse_server(Machine& machine, std::string_view server) {
  auto connection = PulseConnection::connect(server);
  if (!connection) return connection.error();
  std::string description;
  {
    PulseConnection::Lock lock(**connection);
    // Copied under the lock, since the loop's thread rewrites the text whenever the server answers
    // again.
    description = (*connection)->description();
  }
  machine.audio().set_backing(std::make_shared<PulseBacking>(std::move(*connection)));
  return description;
}

// A missing and an empty value both mean automatic, and letter case does not matter, so "Pulse" is
// accepted.
Result<AudioChoice> audio_choice(std::optional<std::string> value) {
  const std::string text = unicode_lower(value.value_or(""));
  if (text.empty()) return AudioChoice::Automatic;
  if (text == "simulated") return AudioChoice::Simulated;
  if (text == "pulse") return AudioChoice::Pulse;
  // A value is present here, since a missing one has already returned as automatic. The message
  // quotes it as it was written, not in lower case.
  return fail(fmt::format("{} must be \"simulated\" or \"pulse\", not \"{}\"", kAudioVariable, *value));
}

}  // namespace pexolan::win
