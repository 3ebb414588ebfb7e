/*
 * Turns RTP and RTCP structs into big-endian bytes and back, and derives the 32-bit clock value
 * used in report round trips. The put and get helpers handle byte order; the get side reads
 * without a bounds check, so the parsers test sizes before calling it. The full RTP parse and the
 * extension offset lookup share one element walker. RTCP writing reserves a header, appends the
 * body and then patches the length, and RTCP reading steps from packet to packet by that same
 * length. No state is kept between calls.
 */
#include "platform/rtc/rtp.h"

#include <fmt/format.h>

namespace pexolan::rtc {

namespace {

constexpr std::uint16_t kOneByteProfile = 0xBEDE;

// High byte first, as the wire wants it: 0xBEDE is appended as BE, then DE.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The caller must have checked that at + 1 lies inside the span; get32 likewise needs four bytes
// from its start.
std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
  return (std::uint32_t{get16(in, at)} << 16) | get16(in, at + 2);
}

// Walks the one-byte extension elements of a block; `visit(id, offset, length)`.
template <class Visit>
Result<void> walk_extensions(std::span<const std::uint8_t> block, std::size_t base, Visit visit) {
  // This position counts within the block, while the visitor receives it shifted by base, so each
  // caller chooses what its offsets are relative to.
  std::size_t at = 0;
  while (at < block.size()) {
    const std::uint8_t byte = block[at];
    if (byte == 0) {  // padding
      ++at;
      continue;
    }
    const std::uint8_t id = byte >> 4;
    // The low nibble holds the length minus one, so 0x22 means id 2 with three data bytes, and
    // zero-length data cannot be expressed.
    const std::size_t length = (byte & 0x0F) + 1u;
    // Tested before the length check, so the low nibble of a reserved element cannot fail the
    // walk; what was visited so far stands and the result is ok.
    if (id == 15) break;  // reserved: stop reading
    // Checked before the visit, so a visitor is only handed ranges inside the block. Elements
    // ahead of a bad one have already been visited when this fails.
    if (at + 1 + length > block.size()) return fail("RTP header extension runs past its block");
    visit(id, base + at + 1, length);
    at += 1 + length;
  }
  return ok();
}

// The body must hold at least count * 24 bytes. Both report cases in parse_rtcp check that before
// calling.
std::vector<ReportBlock> read_blocks(std::span<const std::uint8_t> body, std::size_t count) {
  std::vector<ReportBlock> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * 24;
    ReportBlock b;
    b.ssrc = get32(body, at);
    b.fraction_lost = body[at + 4];
    std::uint32_t lost = (std::uint32_t{body[at + 5]} << 16) | (std::uint32_t{body[at + 6]} << 8) | body[at + 7];
    // Sign extension by hand: bytes FF FF FE give 0x00FFFFFE, bit 23 is set, and the filled top
    // byte makes it -2.
    if (lost & 0x800000u) lost |= 0xFF000000u;  // 24-bit two's complement
    b.cumulative_lost = static_cast<std::int32_t>(lost);
    b.highest_sequence = get32(body, at + 8);
    b.jitter = get32(body, at + 12);
    b.last_sr = get32(body, at + 16);
    b.delay_since_last_sr = get32(body, at + 20);
    blocks.push_back(b);
  }
  return blocks;
}

// Emits 24 bytes per block in the field order read_blocks expects. Only the low 24 bits of
// cumulative_lost are written, so values from -8388608 to 8388607 survive a round trip.
void write_blocks(std::vector<std::uint8_t>& out, const std::vector<ReportBlock>& blocks) {
  for (const ReportBlock& b : blocks) {
    put32(out, b.ssrc);
    out.push_back(b.fraction_lost);
    const auto lost = static_cast<std::uint32_t>(b.cumulative_lost);
    out.push_back(static_cast<std::uint8_t>(lost >> 16));
    out.push_back(static_cast<std::uint8_t>(lost >> 8));
    out.push_back(static_cast<std::uint8_t>(lost));
    put32(out, b.highest_sequence);
    put32(out, b.jitter);
    put32(out, b.last_sr);
    put32(out, b.delay_since_last_sr);
  }
}

// Header of one RTCP packet; the length field is patched in by finish().
std::size_t begin_packet(std::vector<std::uint8_t>& out, std::uint8_t count_or_format, std::uint8_t type) {
  // The start is kept as an index because the buffer may already hold earlier packets and may
  // reallocate as the body grows.
  const std::size_t start = out.size();
  // 0x80 is version 2 with the padding bit clear. The count shares this byte and has five bits, so
  // 31 is the largest it can carry.
  out.push_back(static_cast<std::uint8_t>(0x80 | (count_or_format & 0x1F)));
  out.push_back(type);
  put16(out, 0);
  return start;
}

void finish(std::vector<std::uint8_t>& out, std::size_t start) {
  // The length field counts 32-bit words minus one: a 12-byte packet stores 2. The body must be
  // complete and a multiple of four bytes by now, or the division drops the remainder.
  const std::size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<std::uint8_t>(words >> 8);
  out[start + 3] = static_cast<std::uint8_t>(words);
}

}  // namespace

// Packs two 12-bit values into three bytes, with the middle byte shared: min 0x123 and max 0x456
// become 12 34 56. The masks keep the low twelve bits, so arguments should not exceed 4095.
RtpExtension playout_delay_extension(std::uint16_t min_10ms, std::uint16_t max_10ms) {
  min_10ms &= 0x0FFF;
  max_10ms &= 0x0FFF;
  return RtpExtension{kPlayoutDelayExtensionId,
                      {static_cast<std::uint8_t>(min_10ms >> 4),
                       static_cast<std::uint8_t>(((min_10ms & 0x0F) << 4) | (max_10ms >> 8)),
                       static_cast<std::uint8_t>(max_10ms)}};
}

Result<std::vector<std::uint8_t>> serialize_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  std::size_t extension_bytes = 0;
  // Validates each extension before any byte is written and sums the block size, one header byte
  // plus data for each. The nibble packing further down relies on these limits.
  for (const RtpExtension& e : header.extensions) {
    if (e.id < 1 || e.id > 14) return fail(fmt::format("RTP header extension id {} is outside 1..14", e.id));
    if (e.data.empty() || e.data.size() > 16) return fail("RTP header extension data must be 1..16 bytes");
    extension_bytes += 1 + e.data.size();
  }
  // Rounds up to a multiple of four: extensions of 3 and 2 data bytes take 4 + 3 = 7 bytes, padded
  // to 8.
  const std::size_t padded = (extension_bytes + 3) / 4 * 4;
  out.reserve(kRtpHeaderSize + (padded ? 4 + padded : 0) + payload.size());
  out.push_back(static_cast<std::uint8_t>(0x80 | (header.extensions.empty() ? 0 : 0x10)));
  out.push_back(static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F)));
  put16(out, header.sequence);
  put32(out, header.timestamp);
  put32(out, header.ssrc);
  if (!header.extensions.empty()) {
    put16(out, kOneByteProfile);
    // Counts only the padded elements in 32-bit words, without the four bytes of profile and
    // length: 8 bytes give 2.
    put16(out, static_cast<std::uint16_t>(padded / 4));
    for (const RtpExtension& e : header.extensions) {
      out.push_back(static_cast<std::uint8_t>((e.id << 4) | (e.data.size() - 1)));
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // The fill must be zero, since walk_extensions skips zero bytes as padding and would read
    // others as elements.
    out.resize(out.size() + (padded - extension_bytes), 0);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Returns an index from the start of the packet, not of the block. With no CSRC entries, the first
// element's data begins at 12 + 4 + 1 = 17.
std::optional<std::size_t> rtp_extension_offset(std::span<const std::uint8_t> packet, std::uint8_t id) {
  if (packet.size() < kRtpHeaderSize || !(packet[0] & 0x10)) return std::nullopt;
  const std::size_t at = kRtpHeaderSize + (packet[0] & 0x0F) * 4u;
  if (packet.size() < at + 4 || get16(packet, at) != kOneByteProfile) return std::nullopt;
  const std::size_t length = get16(packet, at + 2) * 4u;
  if (packet.size() < at + 4 + length) return std::nullopt;
  // The walk's error is dropped on purpose here: a match found ahead of a malformed element still
  // counts. With duplicate ids the first one wins.
  std::optional<std::size_t> found;
  (void)walk_extensions(packet.subspan(at + 4, length), at + 4, [&](std::uint8_t ext, std::size_t offset, std::size_t) {
    if (ext == id && !found) found = offset;
  });
  return found;
}

Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> packet) {
  if (packet.size() < kRtpHeaderSize) return fail("RTP packet shorter than its fixed header");
  if ((packet[0] >> 6) != 2) return fail("RTP version is not 2");
  RtpPacket out;
  out.header.marker = (packet[1] & 0x80) != 0;
  out.header.payload_type = packet[1] & 0x7F;
  out.header.sequence = get16(packet, 2);
  out.header.timestamp = get32(packet, 4);
  out.header.ssrc = get32(packet, 8);
  // The low nibble counts four-byte CSRC entries, which are stepped over and not stored: two of
  // them move the position from 12 to 20.
  std::size_t at = kRtpHeaderSize + (packet[0] & 0x0F) * 4u;
  if (packet.size() < at) return fail("RTP CSRC list runs past the packet");
  if (packet[0] & 0x10) {
    if (packet.size() < at + 4) return fail("RTP header extension runs past the packet");
    const std::uint16_t profile = get16(packet, at);
    const std::size_t length = get16(packet, at + 2) * 4u;
    if (packet.size() < at + 4 + length) return fail("RTP header extension runs past the packet");
    // A block with another profile is not decoded, but its length still moves the position on, so
    // the payload starts in the right place.
    if (profile == kOneByteProfile) {
      auto walked = walk_extensions(packet.subspan(at + 4, length), 0, [&](std::uint8_t id, std::size_t offset, std::size_t len) {
        auto data = packet.subspan(at + 4 + offset, len);
        out.header.extensions.push_back(RtpExtension{id, {data.begin(), data.end()}});
      });
      if (!walked) return walked.error();
    }
    at += 4 + length;
  }
  std::size_t end = packet.size();
  if (packet[0] & 0x20) {  // padding
    // The last byte says how many bytes to drop, itself included. Bounding it by what follows the
    // headers keeps end from falling below at.
    const std::size_t pad = packet.back();
    if (pad == 0 || pad > end - at) return fail("RTP padding runs past the payload");
    end -= pad;
  }
  out.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(at), packet.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

// Walks the datagram by each packet's own length field. An empty datagram gives an empty list, and
// any error discards the packets already read.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> datagram) {
  std::vector<RtcpPacket> out;
  std::size_t at = 0;
  while (at < datagram.size()) {
    if (datagram.size() - at < 4) return fail("RTCP packet shorter than its header");
    const std::uint8_t first = datagram[at];
    if ((first >> 6) != 2) return fail("RTCP version is not 2");
    const std::uint8_t count = first & 0x1F;
    const std::uint8_t type = datagram[at + 1];
    // The field stores words minus one, so 2 means 12 bytes and even 0 covers the four-byte
    // header; the loop therefore always advances.
    const std::size_t length = (get16(datagram, at + 2) + 1u) * 4u;
    if (length > datagram.size() - at) return fail("RTCP packet runs past the datagram");
    std::span<const std::uint8_t> packet = datagram.subspan(at, length);
    if (first & 0x20) {  // padding at the end of this packet
      const std::size_t pad = packet.back();
      // At least the four header bytes must remain. The size checks below then see the packet
      // without its padding, while the step to the next packet uses the full length.
      if (pad == 0 || pad > packet.size() - 4) return fail("RTCP padding runs past the packet");
      packet = packet.first(packet.size() - pad);
    }
    switch (type) {
      case 200: {  // SR: 20 bytes of sender info after the SSRC
        if (packet.size() < 28 + count * 24u) return fail("RTCP sender report shorter than its blocks");
        out.push_back(SenderReport{get32(packet, 4), read_blocks(packet.subspan(28), count)});
        break;
      }
      case 201: {
        if (packet.size() < 8 + count * 24u) return fail("RTCP receiver report shorter than its blocks");
        out.push_back(ReceiverReport{get32(packet, 4), read_blocks(packet.subspan(8), count)});
        break;
      }
      case 205:    // transport-layer feedback
      case 206: {  // payload-specific feedback
        if (packet.size() < 12) return fail("RTCP feedback packet shorter than its header");
        const std::uint32_t sender = get32(packet, 4);
        const std::uint32_t media = get32(packet, 8);
        auto fci = packet.subspan(12);
        if (type == 205 && count == 1) {
          GenericNack nack{sender, media, {}};
          // Each pair names one sequence number plus a mask of the 16 after it: PID 100 with BLP
          // 0x0005 yields 100, 101 and 103. The cast wraps 65535 + 1 to 0.
          for (std::size_t i = 0; i + 4 <= fci.size(); i += 4) {
            const std::uint16_t pid = get16(fci, i);
            const std::uint16_t blp = get16(fci, i + 2);
            nack.lost.push_back(pid);
            for (int bit = 0; bit < 16; ++bit) {
              if (blp & (1u << bit)) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
            }
          }
          out.push_back(std::move(nack));
        } else if (type == 206 && count == 1) {
          out.push_back(PictureLossIndication{sender, media});
        } else if (type == 206 && count == 4) {
          FullIntraRequest fir{sender, {}};
          // Entries are eight bytes, of which only the leading SSRC is kept; a shorter remainder
          // is ignored.
          for (std::size_t i = 0; i + 8 <= fci.size(); i += 8) fir.requested_ssrcs.push_back(get32(fci, i));
          out.push_back(std::move(fir));
        } else {
          out.push_back(OtherRtcp{type, count});
        }
        break;
      }
      default:
        out.push_back(OtherRtcp{type, count});
    }
    at += length;
  }
  return out;
}

std::vector<std::uint8_t> serialize_rtcp(const std::vector<RtcpPacket>& packets) {
  std::vector<std::uint8_t> out;
  for (const RtcpPacket& p : packets) {
    // The branches cover all six alternatives of RtcpPacket. A new alternative needs its own
    // branch here, or it would be passed over without output.
    if (const auto* rr = std::get_if<ReceiverReport>(&p)) {
      const auto start = begin_packet(out, static_cast<std::uint8_t>(rr->blocks.size()), 201);
      put32(out, rr->sender_ssrc);
      write_blocks(out, rr->blocks);
      finish(out, start);
    } else if (const auto* sr = std::get_if<SenderReport>(&p)) {
      const auto start = begin_packet(out, static_cast<std::uint8_t>(sr->blocks.size()), 200);
      put32(out, sr->sender_ssrc);
      // Sender info is not part of SenderReport, so 20 zero bytes hold its place and the blocks
      // land at offset 28, where parse_rtcp looks.
      out.resize(out.size() + 20, 0);
      write_blocks(out, sr->blocks);
      finish(out, start);
    } else if (const auto* pli = std::get_if<PictureLossIndication>(&p)) {
      const auto start = begin_packet(out, 1, 206);
      put32(out, pli->sender_ssrc);
      put32(out, pli->media_ssrc);
      finish(out, start);
    } else if (const auto* fir = std::get_if<FullIntraRequest>(&p)) {
      const auto start = begin_packet(out, 4, 206);
      put32(out, fir->sender_ssrc);
      put32(out, 0);
      std::uint8_t seq = 0;
      for (std::uint32_t ssrc : fir->requested_ssrcs) {
        put32(out, ssrc);
        put32(out, std::uint32_t{seq++} << 24);
      }
      finish(out, start);
    } else if (const auto* nack = std::get_if<GenericNack>(&p)) {
      const auto start = begin_packet(out, 1, 205);
      put32(out, nack->sender_ssrc);
      put32(out, nack->media_ssrc);
      for (std::uint16_t lost : nack->lost) {  // one PID per entry, BLP 0
        put16(out, lost);
        put16(out, 0);
      }
      finish(out, start);
    } else if (const auto* other = std::get_if<OtherRtcp>(&p)) {
      const auto start = begin_packet(out, other->format, other->packet_type);
      // OtherRtcp has no SSRC or body, so zeros stand in for them; only the type and format come
      // back on reading.
      put32(out, 0);
      // Feedback packets carry the media source too; without it they do not read back.
      if (other->packet_type == 205 || other->packet_type == 206) put32(out, 0);
      finish(out, start);
    }
  }
  return out;
}

std::optional<std::uint32_t> ntp_middle_32(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t seconds = static_cast<std::uint64_t>(nanos / 1000000000) + 2208988800ull;
  // Scales nanoseconds to 1/65536 s, rounding down: 500000000 gives 32768. The product stays far
  // below the 64-bit limit.
  const std::uint64_t fraction = static_cast<std::uint64_t>(nanos % 1000000000) * 65536ull / 1000000000ull;
  // The cast keeps the low 16 bits of the seconds above the 16-bit fraction, so the value wraps
  // every 65536 seconds. The Unix epoch itself gives 0x7E800000.
  return static_cast<std::uint32_t>(seconds * 65536ull + fraction);
}

}  // namespace pexolan::rtc
