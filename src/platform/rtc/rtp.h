// RTP packets (RFC 3550 with one-byte header extensions, RFC 8285) and the RTCP
// packets a video sender reads (RFC 3550, RFC 4585, RFC 5104): building, parsing
// and the NTP clock of report round trips. Pure functions, no stack involved.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace pexolan::rtc {

// Header-extension ids of the video offer (fixed: the offer names them, the answer
// keeps them).
inline constexpr std::uint8_t kTransportCcExtensionId = 1;
inline constexpr std::uint8_t kPlayoutDelayExtensionId = 2;
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

inline constexpr std::size_t kRtpHeaderSize = 12;

// One one-byte-form header extension: id 1..14, 1..16 bytes of data.
struct RtpExtension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
  std::vector<RtpExtension> extensions;
  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<std::uint8_t> payload;
};

// The playout-delay extension's three bytes: two 12-bit delays in 10 ms units.
RtpExtension playout_delay_extension(std::uint16_t min_10ms, std::uint16_t max_10ms);

// Version 2, no padding, no CSRC; extensions (when any) in the one-byte form,
// padded to a 32-bit boundary. Extension ids outside 1..14 or data outside
// 1..16 bytes are refused.
Result<std::vector<std::uint8_t>> serialize_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload);
// Where the data of extension `id` begins in a packet serialize_rtp built, if any.
std::optional<std::size_t> rtp_extension_offset(std::span<const std::uint8_t> packet, std::uint8_t id);
Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> packet);

// RTCP.
struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;  // in 1/256
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;             // LSR: middle 32 bits of the last SR's NTP time
  std::uint32_t delay_since_last_sr = 0;  // DLSR, 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct ReceiverReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> blocks;
  bool operator==(const ReceiverReport&) const = default;
};

struct SenderReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> blocks;
  bool operator==(const SenderReport&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::vector<std::uint32_t> requested_ssrcs;  // from the FCI entries
  bool operator==(const FullIntraRequest&) const = default;
};

struct GenericNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;  // every sequence number the PID/BLP pairs name, in order
  bool operator==(const GenericNack&) const = default;
};

// Any other packet of the compound (SDES, BYE, transport-wide feedback, ...).
struct OtherRtcp {
  std::uint8_t packet_type = 0;
  std::uint8_t format = 0;
  bool operator==(const OtherRtcp&) const = default;
};

using RtcpPacket =
    std::variant<ReceiverReport, SenderReport, PictureLossIndication, FullIntraRequest, GenericNack, OtherRtcp>;

// Every packet of a compound (or reduced-size) RTCP datagram, in order. A packet
// whose length runs past the end, or a version other than 2, fails the whole batch.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> datagram);

// Writers for the packets above (tests, and a receiver that reports).
std::vector<std::uint8_t> serialize_rtcp(const std::vector<RtcpPacket>& packets);

// The middle 32 bits of the NTP time of `when` (RFC 3550 6.4.1); nothing for a
// time before the Unix epoch.
std::optional<std::uint32_t> ntp_middle_32(std::chrono::system_clock::time_point when);

}  // namespace pexolan::rtc
