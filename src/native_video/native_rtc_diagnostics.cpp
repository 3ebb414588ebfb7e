// Route diagnostics: one compact JSON line (keys in byte order) at connect and before close.
#include "native_video/native_rtc.h"

#include "common/log.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pexolan::native_video {

namespace {

// Condenses a peer connection's statistics into a bounded JSON summary and logs it with the
// route's counters. The logging coroutine awaits the report and hands it to summarize_route_stats,
// which indexes candidates by id, sorts the pairs and lets summarize_candidate_pair join each pair
// to its two candidates. Addresses are reduced to their family on the way, so the candidate
// entries carry no address. The two limits bound the lists, and what they cut off is still counted
// in the summary.
constexpr std::size_t kInventoryLimit = 64;
constexpr std::size_t kPairLimit = 24;

std::string family_of(const std::string& address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return "unknown";
  return parsed.is_v4() ? "ipv4" : "ipv6";
}

// Uses the steady clock, so changes to the system time do not disturb the figure. A creation time
// in the future would wrap to a huge number.
std::uint64_t elapsed_ms(const NativeRoute& route) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - route.created).count());
}

}  // namespace

// Takes pairs from the front up to the limit, so the caller must sort them by importance first.
// The map must be keyed by the same ids the pairs refer to.
Json summarize_candidate_pair(const std::vector<rtc::StatsCandidatePair>& pairs, std::size_t limit,
                              const std::map<std::string, Json>& candidates) {
  Json out = Json::array();
  for (std::size_t i = 0; i < pairs.size() && i < limit; ++i) {
    const auto& p = pairs[i];
    auto side = [&](const std::string& id) {
      auto found = candidates.find(id);
      // A pair can name a candidate that the report does not list; that side is then null and the
      // pair is still logged.
      return found == candidates.end() ? Json(nullptr) : found->second;
    };
    Json record = Json::object();
    record["bytesReceived"] = p.bytes_received;
    record["bytesSent"] = p.bytes_sent;
    record["local"] = side(p.local_id);
    record["nominated"] = p.nominated;
    record["remote"] = side(p.remote_id);
    record["requestsReceived"] = p.requests_received;
    record["requestsSent"] = p.requests_sent;
    record["responsesReceived"] = p.responses_received;
    record["responsesSent"] = p.responses_sent;
    // JSON has no NaN or infinity, so a round-trip time that is not finite becomes null.
    record["rttSeconds"] = std::isfinite(p.rtt_seconds) ? Json(p.rtt_seconds) : Json(nullptr);
    record["state"] = p.state;
    out.push_back(std::move(record));
  }
  return out;
}

Json summarize_route_stats(const rtc::StatsReport& report) {
  std::int32_t local = 0, remote = 0;
  std::map<std::string, Json> candidates;
  for (const auto& c : report.candidates) {
    (c.local ? local : remote) += 1;
    Json entry = Json::object();
    entry["family"] = family_of(c.address);
    entry["network"] = c.network;
    entry["side"] = c.local ? "local" : "remote";
    entry["type"] = c.type;
    // A repeated id overwrites the earlier entry, while the local and remote counts above include
    // every record. Their sum can therefore exceed the inventory plus the omitted ones.
    candidates[c.id] = std::move(entry);
  }
  std::vector<rtc::StatsCandidatePair> pairs = report.pairs;
  // Nominated pairs come first, then those with more responses, so the cut at kPairLimit drops the
  // least useful ones. Responses 9, 2 (nominated) and 12 end up as 2, 12, 9. Equal pairs keep the
  // report's order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.nominated != b.nominated) return a.nominated;
    return a.responses_received > b.responses_received;
  });
  std::uint64_t requests_received = 0, requests_sent = 0, responses_received = 0, responses_sent = 0;
  // The totals run over all pairs, including those the limit later leaves out.
  for (const auto& p : pairs) {
    requests_received += p.requests_received;
    requests_sent += p.requests_sent;
    responses_received += p.responses_received;
    responses_sent += p.responses_sent;
  }
  Json inventory = Json::array();
  // Entries are copied in id order and not moved, because the pair summary below still reads the
  // map. With 70 distinct ids, 64 are listed and 6 are reported as omitted.
  for (const auto& [id, entry] : candidates) {
    if (inventory.size() >= kInventoryLimit) break;
    inventory.push_back(entry);
  }
  Json summary = Json::object();
  summary["schema"] = 1;
  summary["localCandidates"] = local;
  summary["remoteCandidates"] = remote;
  summary["candidateInventory"] = std::move(inventory);
  summary["omittedCandidates"] = candidates.size() > kInventoryLimit ? candidates.size() - kInventoryLimit : 0;
  summary["pairCount"] = pairs.size();
  summary["omittedPairs"] = pairs.size() > kPairLimit ? pairs.size() - kPairLimit : 0;
  summary["requestsReceived"] = requests_received;
  summary["requestsSent"] = requests_sent;
  summary["responsesReceived"] = responses_received;
  summary["responsesSent"] = responses_sent;
  // Gets the full map, not the capped inventory, so a pair can show a candidate the inventory left
  // out.
  summary["pairs"] = summarize_candidate_pair(pairs, kPairLimit, candidates);
  return summary;
}

// Holds its own shared pointer to the route, which keeps the route alive while the statistics are
// awaited.
asio::awaitable<void> log_native_route_summary(std::string route_id, std::shared_ptr<NativeRoute> route,
                                               std::string phase) {
  Json line = Json::object();
  const auto& pc = route->peer_connection;
  line["connection"] = std::string(pc ? rtc::connection_state_name(pc->connection_state()) : "Unspecified");
  line["ice"] = std::string(pc ? rtc::ice_connection_state_name(pc->ice_state()) : "Unspecified");
  line["dtls"] = pc ? pc->dtls_state_name() : std::string("Unspecified");
  line["gathering"] = pc ? pc->gathering_state_name() : std::string("Unspecified");
  std::optional<rtc::StatsReport> report;
  if (pc) report = co_await pc->stats(kStatsLimit);
  // An absent peer connection also ends up as "timeout", since no report was requested. The states
  // above were read before the wait and the counters below are read after it, so one line can mix
  // two moments.
  line["routes"] = report ? summarize_route_stats(*report) : Json{{"status", "timeout"}};
  line["appliedCandidates"] = route->applied_candidates.load();
  line["bytes"] = route->bytes.load();
  line["candidateErrors"] = route->candidate_errors.load();
  line["elapsedMs"] = elapsed_ms(*route);
  line["frames"] = route->frames.load();
  line["generatedCandidates"] = route->generated_candidates->load();
  line["phase"] = phase;
  line["routeId"] = route_id;
  log_line(LogLevel::Info, kIceLogTarget, line.dump());
}

}  // namespace pexolan::native_video
