#include "platform/rtc/h264_payloader.h"

#include <algorithm>
#include <cstring>

namespace pexolan::rtc {

namespace {

// Offset of the next 00 00 01 at or after `from`, or the size. Emulation prevention
// keeps 00 00 01 out of NAL units, so the scan jumps from one 0x01 byte to the next.
std::size_t find_start_code(std::span<const std::uint8_t> s, std::size_t from) {
  const std::uint8_t* base = s.data();
  const std::size_t n = s.size();
  std::size_t i = from + 2;  // where the 0x01 of a start code at `from` would be
  while (i < n) {
    const void* hit = std::memchr(base + i, 1, n - i);
    if (!hit) return n;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[at - 1] == 0 && base[at - 2] == 0) return at - 2;
    i = at + 1;
  }
  return n;
}

// Calls `unit` for every NAL unit of the stream, in order (see split_annex_b).
template <class F>
void for_each_unit(std::span<const std::uint8_t> stream, F&& unit) {
  auto add = [&](std::size_t begin, std::size_t end) {
    while (end > begin && stream[end - 1] == 0) --end;  // zeros before the next start code
    if (end > begin) unit(stream.subspan(begin, end - begin));
  };
  std::size_t code = find_start_code(stream, 0);
  if (code > 0) add(0, code);
  while (code < stream.size()) {
    const std::size_t begin = code + 3;
    code = find_start_code(stream, begin);
    add(begin, code);
  }
}

void append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  for_each_unit(stream, [&](std::span<const std::uint8_t> unit) { units.push_back(unit); });
  return units;
}

Result<void> H264Payloader::payload_into(std::span<const std::uint8_t> access_unit, H264Payloads& out) const {
  out.clear();
  out.pending_.clear();
  if (max_payload_ < 3) return fail("H.264 payload limit below 3 bytes");
  std::vector<std::uint8_t>& bytes = out.bytes_;
  std::vector<std::span<const std::uint8_t>>& pending = out.pending_;
  std::size_t pending_size = 1;  // STAP-A header byte
  bytes.reserve(access_unit.size() + access_unit.size() / (max_payload_ - 2) * 2 + 64);

  auto close_payload = [&] { out.ends_.push_back(bytes.size()); };
  auto flush = [&] {
    if (pending.empty()) return;
    if (pending.size() == 1) {
      append(bytes, pending[0]);
    } else {
      std::uint8_t f = 0, nri = 0;
      for (auto unit : pending) {
        f |= unit[0] & 0x80;
        nri = std::max<std::uint8_t>(nri, unit[0] & 0x60);
      }
      bytes.push_back(static_cast<std::uint8_t>(f | nri | kStapA));
      for (auto unit : pending) {
        bytes.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
        bytes.push_back(static_cast<std::uint8_t>(unit.size()));
        append(bytes, unit);
      }
    }
    close_payload();
    pending.clear();
    pending_size = 1;
  };

  for_each_unit(access_unit, [&](std::span<const std::uint8_t> unit) {
    if (unit.size() > max_payload_) {
      flush();
      const std::uint8_t indicator = static_cast<std::uint8_t>((unit[0] & 0xE0) | kFuA);
      const std::uint8_t type = unit[0] & 0x1F;
      const std::size_t chunk = max_payload_ - 2;
      for (std::size_t at = 1; at < unit.size(); at += chunk) {
        const std::size_t n = std::min(chunk, unit.size() - at);
        std::uint8_t header = type;
        if (at == 1) header |= 0x80;                 // start
        if (at + n == unit.size()) header |= 0x40;  // end
        bytes.push_back(indicator);
        bytes.push_back(header);
        append(bytes, unit.subspan(at, n));
        close_payload();
      }
      return;
    }
    // Aggregate while the STAP-A (one header byte, two length bytes a unit) fits.
    if (!pending.empty() && pending_size + 2 + unit.size() > max_payload_) flush();
    pending.push_back(unit);
    pending_size += 2 + unit.size();
  });
  flush();
  return ok();
}

Result<std::vector<std::vector<std::uint8_t>>> H264Payloader::payload(std::span<const std::uint8_t> access_unit) const {
  H264Payloads payloads;
  if (auto done = payload_into(access_unit, payloads); !done) return done.error();
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) out.emplace_back(payloads[i].begin(), payloads[i].end());
  return out;
}

}  // namespace pexolan::rtc
