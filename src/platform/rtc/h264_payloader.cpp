#include "platform/rtc/h264_payloader.h"

#include <algorithm>

namespace pexolan::rtc {

namespace {

// Offset of the next 00 00 01 at or after `from`, or the size.
std::size_t find_start_code(std::span<const std::uint8_t> s, std::size_t from) {
  for (std::size_t i = from; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return s.size();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  auto add = [&](std::size_t begin, std::size_t end) {
    while (end > begin && stream[end - 1] == 0) --end;  // zeros before the next start code
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
  };
  std::size_t code = find_start_code(stream, 0);
  if (code > 0) add(0, code);
  while (code < stream.size()) {
    const std::size_t begin = code + 3;
    code = find_start_code(stream, begin);
    add(begin, code);
  }
  return units;
}

Result<std::vector<std::vector<std::uint8_t>>> H264Payloader::payload(std::span<const std::uint8_t> access_unit) const {
  if (max_payload_ < 3) return fail("H.264 payload limit below 3 bytes");
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::span<const std::uint8_t>> pending;  // units waiting to be aggregated
  std::size_t pending_size = 1;                        // STAP-A header byte

  auto flush = [&] {
    if (pending.empty()) return;
    if (pending.size() == 1) {
      out.emplace_back(pending[0].begin(), pending[0].end());
    } else {
      std::vector<std::uint8_t> stap;
      stap.reserve(pending_size);
      std::uint8_t f = 0, nri = 0;
      for (auto unit : pending) {
        f |= unit[0] & 0x80;
        nri = std::max<std::uint8_t>(nri, unit[0] & 0x60);
      }
      stap.push_back(static_cast<std::uint8_t>(f | nri | kStapA));
      for (auto unit : pending) {
        stap.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
        stap.push_back(static_cast<std::uint8_t>(unit.size()));
        stap.insert(stap.end(), unit.begin(), unit.end());
      }
      out.push_back(std::move(stap));
    }
    pending.clear();
    pending_size = 1;
  };

  for (auto unit : split_annex_b(access_unit)) {
    if (unit.size() > max_payload_) {
      flush();
      const std::uint8_t indicator = static_cast<std::uint8_t>((unit[0] & 0xE0) | kFuA);
      const std::uint8_t type = unit[0] & 0x1F;
      const std::size_t chunk = max_payload_ - 2;
      for (std::size_t at = 1; at < unit.size(); at += chunk) {
        const std::size_t n = std::min(chunk, unit.size() - at);
        std::vector<std::uint8_t> fu;
        fu.reserve(n + 2);
        fu.push_back(indicator);
        std::uint8_t header = type;
        if (at == 1) header |= 0x80;                 // start
        if (at + n == unit.size()) header |= 0x40;  // end
        fu.push_back(header);
        fu.insert(fu.end(), unit.begin() + static_cast<std::ptrdiff_t>(at),
                  unit.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(fu));
      }
      continue;
    }
    // Aggregate while the STAP-A (one header byte, two length bytes a unit) fits.
    if (!pending.empty() && pending_size + 2 + unit.size() > max_payload_) flush();
    pending.push_back(unit);
    pending_size += 2 + unit.size();
  }
  flush();
  return out;
}

}  // namespace pexolan::rtc
