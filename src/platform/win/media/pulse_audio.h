// The machine's audio backed by a PulseAudio server (PipeWire serves the same
// protocol): the default endpoint is the server's default sink, its master loopback
// records that sink's monitor, a process-loopback client records the monitor
// streams of the sink inputs whose owning process (application.process.id) is in
// the chosen process tree (or, excluding the tree, of every other sink input) and
// mixes them, and the audio sessions are the sink inputs' owning processes. The
// server's own conversion hands every stream over in the format its client was
// initialized with; the capture's own conversion, mixing and resampling do the rest.
//
// libpulse stays inside pulse_audio.cpp: this header names none of it.
#pragma once

#include "common/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace pexolan::win {

class Machine;

// Backs the machine's audio with the server at `server` ("": the client library's
// choice: $PULSE_SERVER, else the user's own server). Fails, changing nothing, when
// no server answers. Returns the server's name, version and address, for the log.
Result<std::string> back_with_pulse_server(Machine& machine, std::string_view server);

// How start-up backs the machine's audio, from PEXOLAN_AUDIO (read without regard to
// case): unset or empty: the sound server when one answers, else the simulated
// endpoint; "simulated": the simulated endpoint; "pulse": the sound server, which
// must answer; anything else fails with the text that names the accepted values.
enum class AudioChoice { Automatic, Simulated, Pulse };
inline constexpr std::string_view kAudioVariable = "PEXOLAN_AUDIO";
Result<AudioChoice> audio_choice(std::optional<std::string> value);

}  // namespace pexolan::win
