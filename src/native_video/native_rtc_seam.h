// What the native video session uses of remote input, behind one seam: the native
// input entry point with its per-channel stale-event filter.
//
// Until the input engine is part of this build, the entry point here hands frames to
// a replaceable hook; at integration its body is pointed at the owner's function of
// the same name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>

namespace pexolan::native_video::seam {

namespace detail {

struct StandInInput {
  std::mutex mutex;
  std::function<void(const std::string&, const std::string&, const std::string&, bool, std::span<const std::uint8_t>)>
      handler;
};

inline StandInInput& stand_in_input() {
  static StandInInput input;  // the process-wide input entry
  return input;
}

}  // namespace detail

// The stale-event filter state of one remote-control data channel (owned by the input engine).
struct RemoteInputSequenceFilter {
  std::map<std::string, std::uint32_t> last_sequences;
};

// Where the stand-in entry point hands frames (tests record them here).
inline void set_native_input_handler(
    std::function<void(const std::string&, const std::string&, const std::string&, bool, std::span<const std::uint8_t>)>
        handler) {
  auto& input = detail::stand_in_input();
  std::lock_guard lock(input.mutex);
  input.handler = std::move(handler);
}

// The native input entry point: parses, filters and applies one binary remote-input frame.
inline void handle_native_input_frame(const std::string& peer_id, const std::string& media_id,
                                      const std::string& session_id, bool datagram, RemoteInputSequenceFilter& filter,
                                      std::span<const std::uint8_t> bytes) {
  (void)filter;
  auto& input = detail::stand_in_input();
  std::lock_guard lock(input.mutex);
  if (input.handler) input.handler(peer_id, media_id, session_id, datagram, bytes);
}

}  // namespace pexolan::native_video::seam
