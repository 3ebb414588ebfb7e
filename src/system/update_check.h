// The manifest search over the update sources, and the update check the page asks.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "lan/lan_discovery.h"
#include "system/update_manifest.h"
#include "system/updater_config.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::system {

// How one manifest is fetched: a fresh client, one total time-out, the two cache
// headers, no redirect (a 3xx fails the source), http and https only, 2xx only, a
// body over kMaxManifestBytes fails the source (a LAN host could otherwise push
// hundreds of MiB into memory within the time-out).
struct ManifestFetchSettings {
  std::chrono::milliseconds timeout{5000};
  std::string ca_file;  // tests: the test CA; empty: the system roots
};

Result<LocalUpdateManifest> parse_fetched_manifest(long status, std::string_view body);
boost::asio::awaitable<Result<LocalUpdateManifest>> fetch_update_manifest(std::string url,
                                                                         ManifestFetchSettings settings = {});

struct ManifestSearchResult {
  std::optional<LocalUpdateManifest> manifest;
  std::optional<std::string> source_url;  // none for the update folder and when nothing was found
  bool server_tried = false;              // a network source was asked
};

// "http://<ip>:<updatePort>/version.json"
std::string lan_peer_manifest_url(const lan::LanDiscoveredPeer& peer);

// Asks, one after another, the release server, the configured host, the LAN peers
// of `peers` (one snapshot, in its order, those with updatePort 0 skipped) and last
// the update folder; the first manifest wins. Never fails.
boost::asio::awaitable<ManifestSearchResult> find_update_manifest(UpdaterConfig config,
                                                                 std::vector<lan::LanDiscoveredPeer> peers,
                                                                 ManifestFetchSettings settings = {});

// What the update check reports besides the search.
struct UpdateCheckContext {
  std::string current_version;  // the program's
  bool is_portable = false;
};

// The UpdateCheck reply (14 keys in order) for settings and a search result.
OrderedJson update_check_reply(const UpdaterConfig& config, const UpdateCheckContext& context,
                               const ManifestSearchResult& search);

// Command check_local_updates: loads the settings, searches and answers.
boost::asio::awaitable<Result<OrderedJson>> check_local_updates(UpdaterPlaces places,
                                                                std::vector<lan::LanDiscoveredPeer> peers,
                                                                UpdateCheckContext context,
                                                                ManifestFetchSettings settings = {});

}  // namespace pexolan::system
