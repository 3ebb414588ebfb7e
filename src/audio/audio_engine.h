// The capture thread's body: decides from the configuration what to capture, opens
// the streams, follows targets that start and end, waits for packets, drains them
// into the signal path, and shuts down in order once its running flag is cleared.
#pragma once

#include "audio/audio_records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::win {
class Machine;
struct WaveFormat;
}  // namespace pexolan::win

namespace pexolan::audio {

class AudioEventGate;

inline constexpr std::size_t kMaxCaptureStreams = 64;
inline constexpr std::size_t kRingLimit = 19200;  // 200 ms of 48 kHz stereo
inline constexpr std::uint32_t kMinMixRate = 100;  // one frame per 10 ms block at least

// Where the engine's console lines go (each ends with a line feed); standard output
// unless a test says otherwise.
using ConsoleSink = std::function<void(std::string_view line)>;
void write_console_line(std::string_view line);

// What a capture runs on: the machine, the way to the page, the console.
struct AudioCaptureServices {
  std::shared_ptr<win::Machine> machine;
  std::shared_ptr<AudioEventGate> gate;
  ConsoleSink console = write_console_line;
};

// How the engine reads a mix format.
enum class MixFormatKind { Integer, Float, UnsupportedExtensible, UnsupportedTag, UnsupportedRate };
MixFormatKind classify_mix_format(const win::WaveFormat& format);

void run_audio_loopback(const AudioCaptureServices& services, AudioConfig config, RunningFlag running,
                        std::string event_name);

}  // namespace pexolan::audio
