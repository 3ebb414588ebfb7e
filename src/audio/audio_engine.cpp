/*
 * Captures what the machine plays through WASAPI loopback and feeds it to the signal path until
 * the running flag clears. The mode decides which streams are opened: one for the whole device,
 * one per wanted process, or one that leaves a process tree out. Each round of the loop drains the
 * streams into their sample rings and hands those to run_signal_round. When the set of processes
 * can change, a watcher thread sends updates through a channel and the loop applies them, so the
 * stream list is touched by the capture thread alone.
 */
#include "audio/audio_engine.h"

#include "audio/audio_event_gate.h"
#include "audio/audio_signal.h"
#include "audio/audio_streams.h"
#include "audio/audio_targets.h"
#include "common/log.h"
#include "common/panic.h"
#include "platform/win/graphics/timer_resolution.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/media/wait_objects.h"
#include "platform/win/system/process_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <system_error>
#include <thread>

namespace pexolan::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "audio.loopback";
constexpr auto kIdleRound = 20ms;
// Upper bound on one wait, so the stop flag, watcher updates and the signal round get their turn
// even when no stream signals.
constexpr std::uint32_t kWaitMs = 5;

std::string id_list(std::span<const std::uint32_t> ids) {
  return "[" + fmt::format("{}", fmt::join(ids, ", ")) + "]";
}

bool contains(std::span<const std::uint32_t> ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Stands in when the default device gives no mix format; 16-bit PCM then passes the classification
// as an integer format.
win::WaveFormat fallback_format() { return win::WaveFormat::make(win::kWaveFormatPcm, 2, 48000, 16); }

// An idle round: sleeps on the machine's clock (read again every millisecond or so)
// and ends early once the capture is stopped.
void idle_round(win::Machine& machine, const std::atomic<bool>& running) {
  const auto deadline = machine.clock().now() + kIdleRound;
  while (running.load() && machine.clock().now() < deadline) std::this_thread::sleep_for(1ms);
}

// Serves a single run. It keeps a reference to the services, which must outlive it, and works on
// the thread that calls run; the watcher receives copies and shared objects rather than a pointer
// to the engine.
class Engine {
 public:
  Engine(const AudioCaptureServices& services, AudioConfig config, RunningFlag running, std::string event_name)
      : services_(services),
        machine_(*services.machine),
        config_(std::move(config)),
        running_(std::move(running)),
        event_name_(std::move(event_name)) {}

  void run() {
    // Capture goes on even if COM refuses, for example because the thread already has another
    // apartment. Only a successful call is balanced by co_uninitialize.
    const bool com = !win::hr_failed(win::mf::co_initialize_ex(machine_.graphics(), win::mf::Apartment::MultiThreaded));
    {
      // With the default tick of about 15.6 ms, the 5 ms waits and 1 ms sleeps below could last
      // far longer. The inner scope ends this setting before COM is closed.
      win::TimerResolution resolution(1);
      run_with_com();
    }
    if (com) win::mf::co_uninitialize();
  }

 private:
  void say(std::string_view text) { services_.console(fmt::format("[Audio Loopback] {}\n", text)); }

  void run_with_com() {
    // One format serves all streams, process loopbacks included, because drain decodes each packet
    // by this member.
    format_ = fallback_format();
    if (auto device = device_mix_format()) format_ = *device;
    else log_line(LogLevel::Warn, kTarget, "Device mix format unavailable; fallback=48000Hz stereo");

    // An unsupported format ends the run here, before any stream or thread exists, so there is
    // nothing to undo.
    switch (classify_mix_format(format_)) {
      case MixFormatKind::UnsupportedExtensible:
        log_line(LogLevel::Error, kTarget, "Unsupported extensible device mix subtype");
        return;
      case MixFormatKind::UnsupportedTag:
        log_line(LogLevel::Error, kTarget,
                 fmt::format("Unsupported device mix format tag={}; capture cannot decode audio safely",
                             format_.tag));
        return;
      case MixFormatKind::UnsupportedRate:
        log_line(LogLevel::Error, kTarget,
                 fmt::format("Unsupported device mix rate={}Hz; capture cannot mix or resample it safely",
                             format_.samples_per_sec));
        return;
      case MixFormatKind::Integer:
        is_int_ = true;
        break;
      case MixFormatKind::Float:
        is_int_ = false;
        break;
    }

    table_.refresh();
    own_tree_ = {machine_.process_id()};
    // Collects this process and all its descendants. Passes repeat until one adds nothing, since a
    // child may be listed before its parent: with own PID 10, and 30 (parent 20) listed ahead of
    // 20 (parent 10), the first pass adds 20 and the second 30. The check for known PIDs keeps a
    // cycle from looping forever.
    for (bool added = true; added;) {
      added = false;
      for (const auto& p : table_.processes()) {
        if (!contains(own_tree_, p.pid) && p.parent && contains(own_tree_, *p.parent)) {
          own_tree_.push_back(p.pid);
          added = true;
        }
      }
    }
    names_ = normalize_target_names(config_.target_names);

    // Has to run before start_watcher, because it fills the exclusion data that the watcher is
    // given.
    bool watcher = dispatch();
    say(fmt::format("Initialized with {} active capture client(s) ({} Hz, {} ch, bits: {})", streams_.size(),
                    format_.samples_per_sec, format_.channels, format_.bits_per_sample));
    SignalPath path(format_.samples_per_sec, machine_.clock().now(), services_.gate.get(), event_name_);
    auto channel = std::make_shared<WatcherChannel>();
    std::optional<std::thread> watcher_thread;
    if (watcher) watcher_thread = start_watcher(channel);

    loop(*channel, path);

    for (auto& s : streams_) (void)s.audio_client->stop();
    streams_.clear();
    say("Audio loopback stopped cleanly.");
    // Closed before the join, as nothing receives from the channel once the loop has ended. The
    // join itself is required: destroying a thread that is still joinable ends the program.
    channel->close();
    if (watcher_thread) watcher_thread->join();
  }

  // The temporary client is released before this returns.
  std::optional<win::WaveFormat> device_mix_format() {
    auto client = open_default_render_client(machine_);
    if (!client) return std::nullopt;
    auto format = (*client)->get_mix_format();
    if (!format) return std::nullopt;
    return *format;
  }

  // Opens the streams of the mode; true when the watcher is to run.
  bool dispatch() {
    // Any value other than "full" and "include" takes the exclusion path. An unknown mode resolves
    // no roots there and so ends up as master loopback.
    const std::string& mode = config_.mode;
    if (mode == "full") {
      say("Mode: FULL. Activating master loopback.");
      open_master();
      return false;
    }
    if (mode == "include") {
      const auto roots = resolve_audio_targets(config_.target_names, config_.target_pids, config_.target_sub_keys);
      say(fmt::format("Mode: INCLUDE. Resolved {} target root(s): {}", roots.size(), id_list(roots)));
      if (roots.empty()) {
        say("Mode: INCLUDE with 0 running targets; audio will be captured dynamically as targets start.");
      }
      for (std::uint32_t pid : roots) {
        if (open_process_stream(pid, false)) say(fmt::format("Include: Started loopback for PID {}", pid));
      }
      // Returned even when no stream was opened, since the watcher can bring in targets that start
      // later.
      return true;
    }
    std::vector<std::uint32_t> roots;
    bool self_targeted = false;
    if (mode == "exclude") {
      const auto resolved = resolve_audio_targets(config_.target_names, config_.target_pids, config_.target_sub_keys);
      // This application counts as targeted when a wanted name contains one of the two strings, or
      // when a given or resolved PID lies in its own process tree.
      self_targeted = std::any_of(names_.begin(), names_.end(),
                                  [](const std::string& n) {
                                    return n.find("pexolan") != std::string::npos ||
                                           n.find("kimbrask") != std::string::npos;
                                  }) ||
                      std::any_of(config_.target_pids.begin(), config_.target_pids.end(),
                                  [&](std::uint32_t p) { return contains(own_tree_, p); }) ||
                      std::any_of(resolved.begin(), resolved.end(), [&](std::uint32_t p) { return contains(own_tree_, p); });
      // The application's own processes are replaced by its one root PID. With own PID 200 and
      // tree {200, 300}, resolved {100, 200, 300} becomes {100, 200}.
      for (std::uint32_t pid : resolved)
        if (!contains(own_tree_, pid)) roots.push_back(pid);
      if (self_targeted) roots.push_back(machine_.process_id());
    }
    exclusion_ = ExclusionContext{roots, names_, own_tree_};
    say(fmt::format("Mode: EXCLUDE. Resolved {} excluded root(s): {}", roots.size(), id_list(roots)));
    if (roots.empty()) {
      say("Exclude mode with 0 targets; capturing all audio via master loopback.");
      open_master();
      return false;
    }
    // WASAPI can leave out one process tree per loopback client, so this shortcut works for
    // exactly one root. If it fails, everything is captured, the excluded process included.
    if (roots.size() == 1) {
      say(fmt::format("Exclude mode with 1 target (PID {}). Activating native WASAPI exclude loopback.", roots[0]));
      if (!open_process_stream(roots[0], true)) {
        log_line(LogLevel::Warn, kTarget, "Process exclusion capture failed; fallback=master loopback");
        open_master();
      }
      return false;
    }
    // Several exclusions cannot be given to one client, so the choice is turned round: each
    // session that is not excluded gets its own stream, and the watcher keeps that set current.
    multi_exclude_ = true;
    say(fmt::format("Multi-exclude mode active for {} apps. Using dynamic session inversion.", roots.size()));
    const auto sessions = list_non_excluded_sessions(machine_, exclusion_, table_);
    say(fmt::format("Discovered {} non-excluded active audio sessions to capture: {}", sessions.size(),
                    id_list(sessions)));
    for (std::uint32_t pid : sessions) {
      if (open_process_stream(pid, false)) say(fmt::format("Multi-exclude: Capturing non-excluded session PID {}", pid));
    }
    return true;
  }

  // The PID 0 marks a stream tied to no process, which apply leaves alone. If opening fails the
  // list stays empty and the loop idles until it is stopped.
  void open_master() {
    auto client = open_default_render_client(machine_);
    if (!client) return;
    auto stream = open_loopback_stream(machine_, std::move(*client), format_, 0);
    if (stream) streams_.push_back(std::move(*stream));
  }

  // With exclude_tree the stream carries the PID it leaves out, not one it records. That does not
  // confuse apply, because no watcher runs in that mode and no update arrives.
  bool open_process_stream(std::uint32_t pid, bool exclude_tree) {
    auto client = activate_process_loopback(machine_, pid, exclude_tree);
    if (!client) return false;
    auto stream = open_loopback_stream(machine_, std::move(*client), format_, pid);
    if (!stream) return false;
    streams_.push_back(std::move(*stream));
    return true;
  }

  std::optional<std::thread> start_watcher(const std::shared_ptr<WatcherChannel>& channel) {
    WatcherContext context;
    context.running = running_;
    context.multi_exclude = multi_exclude_;
    context.exclusion = exclusion_;
    context.target_names = config_.target_names;
    context.target_pids = config_.target_pids;
    context.target_sub_keys = config_.target_sub_keys;
    context.channel = channel;
    try {
      // The lambda takes the machine and the context by value, so the thread does not reach into
      // the engine's members.
      return spawn_thread("audio-target-watcher", [machine = services_.machine, context = std::move(context)]() mutable {
        run_audio_target_watcher(*machine, std::move(context));
      });
    } catch (const std::system_error&) {
      return std::nullopt;  // the capture runs with the streams it has
    }
  }

  // Closes streams first and opens new ones afterwards, so places freed by ended processes count
  // towards the limit in the same update.
  void apply(const WatcherUpdate& update) {
    // A stream goes with its process, but not while its session is still listed: a
    // session whose process the table does not show would otherwise be closed and
    // opened again at every update, losing its buffered sound each time.
    std::erase_if(streams_, [&](const LoopbackStream& s) {
      return s.pid != 0 && !contains(update.alive_pids, s.pid) && !contains(update.targets, s.pid);
    });
    for (std::uint32_t pid : update.targets) {
      const bool open = std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) { return s.pid == pid; });
      // A target passed over because the limit is reached is not remembered; it gets another
      // chance when a later update lists it.
      if (open || streams_.size() >= kMaxCaptureStreams) continue;
      if (open_process_stream(pid, false)) say(fmt::format("Dynamically captured audio session PID {}", pid));
    }
  }

  // Empties the client's queue packet by packet into the stream's ring. A failed call ends the
  // pass just as an empty queue does, and the next round tries again.
  void drain(LoopbackStream& stream) {
    for (;;) {
      auto size = stream.capture_client->get_next_packet_size();
      if (!size || *size == 0) break;
      auto buffer = stream.capture_client->get_buffer();
      if (!buffer) break;
      // Zero frames means no packet was handed out, so there is nothing to release.
      if (buffer->frames == 0) break;
      if (!buffer->data.empty()) {
        // Stamped only when a packet brings data, so the time shows how long a stream has been
        // quiet.
        stream.samples.last_data = machine_.clock().now();
        // A member rather than a local, so its memory is reused from packet to packet.
        converted_.clear();
        convert_capture_packet(buffer->data, buffer->frames, format_.channels, format_.bits_per_sample, is_int_,
                               (buffer->flags & win::kAudclntBufferFlagsSilent) != 0, converted_);
        stream.samples.ring.insert(stream.samples.ring.end(), converted_.begin(), converted_.end());
      }
      (void)stream.capture_client->release_buffer(buffer->frames);
    }
    auto& ring = stream.samples.ring;
    if (ring.size() > kRingLimit) {
      // Drops the oldest samples. Rounding the size down to even keeps pairs of samples whole:
      // with an even limit, a ring 5 over it loses 4 and keeps 1 extra until its partner arrives.
      const std::size_t drop = (ring.size() & ~std::size_t{1}) - kRingLimit;
      ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }

  void loop(WatcherChannel& channel, SignalPath& path) {
    // Both lists hold raw pointers into the streams and are rebuilt each round, because apply may
    // move or remove elements of streams_.
    std::vector<win::WaitableObject*> events;
    std::vector<StreamSamples*> samples;
    while (running_->load()) {
      // Takes at most one update per round, before any pointers are gathered for the wait.
      if (auto update = channel.try_receive()) apply(*update);
      if (streams_.empty()) {
        idle_round(machine_, *running_);
        continue;
      }
      events.clear();
      // The number of objects in one wait is bounded. Streams beyond the limit are not waited on,
      // but they are still drained below.
      for (std::size_t i = 0; i < streams_.size() && i < kMaxCaptureStreams; ++i) events.push_back(streams_[i].event.get());
      const std::uint32_t woke = win::wait_for_multiple_objects(machine_.graphics(), events, kWaitMs);
      // A timeout goes on to drain and mix as usual. Any other result outside the range of events
      // ends the capture: with 3 streams, 0 to 2 continue and a failed wait breaks out.
      if (woke != win::kWaitTimeout && woke >= win::kWaitObject0 + events.size()) break;
      samples.clear();
      // The wait names just one signalled event, so every stream is drained, not only the one that
      // woke the loop.
      for (auto& s : streams_) {
        drain(s);
        samples.push_back(&s.samples);
      }
      run_signal_round(samples, path, machine_.clock().now());
    }
  }

  const AudioCaptureServices& services_;
  win::Machine& machine_;
  AudioConfig config_;
  RunningFlag running_;
  std::string event_name_;
  win::WaveFormat format_;
  // Tells convert_capture_packet how to read the samples; it has meaning only after
  // classify_mix_format has accepted the format.
  bool is_int_ = false;
  win::ProcessTable table_;
  std::vector<std::uint32_t> own_tree_;
  std::vector<std::string> names_;
  ExclusionContext exclusion_;
  bool multi_exclude_ = false;
  std::vector<LoopbackStream> streams_;
  std::vector<float> converted_;
};

}  // namespace

void write_console_line(std::string_view line) {
  // Written by length, as a string_view need not end in NUL. The flush makes the line appear at
  // once even when stdout is a pipe or file.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Maps a format to the way its samples are decoded, or to the reason for refusing it. The
// sub-format is read only when cb_size covers the 22 extra bytes of the extensible layout; a
// shorter one stays UnsupportedTag. Format problems are reported ahead of a bad rate.
MixFormatKind classify_mix_format(const win::WaveFormat& f) {
  MixFormatKind kind = MixFormatKind::UnsupportedTag;
  if (f.tag == win::kWaveFormatPcm) kind = MixFormatKind::Integer;
  else if (f.tag == win::kWaveFormatIeeeFloat) kind = MixFormatKind::Float;
  else if (f.tag == win::kWaveFormatExtensible && f.cb_size >= 22) {
    if (f.sub_format == win::kSubtypePcm) kind = MixFormatKind::Integer;
    else if (f.sub_format == win::kSubtypeIeeeFloat) kind = MixFormatKind::Float;
    else return MixFormatKind::UnsupportedExtensible;
  }
  if (kind == MixFormatKind::UnsupportedTag) return kind;
  // Below 100 Hz a 10 ms block has no frame and the mix never advances; at 0 Hz the
  // resampler's step is 0.
  if (f.samples_per_sec < kMinMixRate) return MixFormatKind::UnsupportedRate;
  return kind;
}

// Blocks the calling thread until the running flag clears, the format is refused or a wait fails.
// The services must stay alive for the whole call.
void run_audio_loopback(const AudioCaptureServices& services, AudioConfig config, RunningFlag running,
                        std::string event_name) {
  Engine(services, std::move(config), std::move(running), std::move(event_name)).run();
}

}  // namespace pexolan::audio
