// Packet conversion over any format and bytes: exactly 2 × frames samples, never a
// read past the packet.
#include "audio/audio_signal.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint16_t frames = 0, channels = 0, bits = 0;
  std::memcpy(&frames, data, 2);
  std::memcpy(&channels, data + 2, 2);
  std::memcpy(&bits, data + 4, 2);
  const bool is_int = (data[6] & 1) != 0;
  const bool silent = (data[6] & 2) != 0;
  // The packet is a copy of exactly its bytes, so a read past it is seen.
  std::vector<std::uint8_t> packet(data + 8, data + size);
  std::vector<float> out;
  pexolan::audio::convert_capture_packet(packet, frames, channels, bits, is_int, silent, out);
  pexolan::fuzzing::check(out.size() == 2u * frames);
  return 0;
}
