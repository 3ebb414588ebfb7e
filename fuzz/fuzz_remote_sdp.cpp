// The checks of what the far side sends before the WebRTC stack sees it, on arbitrary
// text: the answer's media check, candidate lines, the repeated-candidate filter and
// the ICE server entries of the page. Never crash; the filter keeps no two candidate
// lines at one transport address.
#include "fuzz_check.h"
#include "common/json_record.h"
#include "native_video/native_rtc.h"
#include "platform/rtc/peer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rtc::check_answer_media(text);
  (void)rtc::parse_candidate_line(text);

  std::vector<rtc::CandidateLine> known;
  const std::string kept = rtc::drop_repeated_candidates(text, known);
  for (std::size_t i = 0; i < known.size(); ++i)
    for (std::size_t j = i + 1; j < known.size(); ++j) check(!rtc::same_transport_address(known[i], known[j]));
  // Filtering again against what was kept drops every candidate line.
  std::vector<rtc::CandidateLine> again = known;
  (void)rtc::drop_repeated_candidates(kept, again);
  check(again.size() == known.size());

  if (const auto document = parse_json_document(text)) {
    if (auto server = native_video::read_ice_server(*document)) {
      std::vector<native_video::IceServer> servers;
      servers.push_back(std::move(*server));
      (void)native_video::sanitize_ice_servers(std::move(servers));
    }
  }
  return 0;
}
