/*
 * Looks for an update manifest over the network and in the update folder, and turns the outcome
 * into the reply for the page. The check loads the settings once, awaits the search, which tries
 * its sources strictly in turn, and builds the reply from the same settings. A source that fails
 * is passed over without an error, so the reply only tells whether a manifest was found, where,
 * and whether a network source was asked.
 */
#include "system/update_check.h"

#include "common/http_client.h"
#include "common/utf8.h"
#include "common/white_space.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace pexolan::system {

namespace fs = std::filesystem;

Result<LocalUpdateManifest> parse_fetched_manifest(long status, std::string_view body) {
  // The status is tested before the body is parsed, so an error page holding valid JSON is never
  // taken for a manifest.
  if (status < 200 || status > 299) return fail("HTTP status " + std::to_string(status));
  // The body is read as text first: invalid UTF-8 becomes U+FFFD, as a text read does.
  return parse_update_manifest(utf8_lossy(body));
}

boost::asio::awaitable<Result<LocalUpdateManifest>> fetch_update_manifest(std::string url,
                                                                         ManifestFetchSettings settings) {
  http::FetchOptions options;
  options.total_timeout = settings.timeout;
  options.max_redirects = 0;
  options.protocols = "http,https";
  options.headers = {"Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache"};
  options.ca_file = std::move(settings.ca_file);
  options.body_cap = kMaxManifestBytes;
  auto request = http::fetch(std::move(url), std::move(options));
  auto response = co_await std::move(request);
  if (!response) co_return response.error();
  co_return parse_fetched_manifest(response->status, response->body);
}

std::string lan_peer_manifest_url(const lan::LanDiscoveredPeer& peer) {
  return "http://" + peer.ip + ":" + std::to_string(peer.update_port) + "/version.json";
}

// The parameters are taken by value because the coroutine suspends at each fetch: its frame must
// own them until the search ends.
boost::asio::awaitable<ManifestSearchResult> find_update_manifest(UpdaterConfig config,
                                                                 std::vector<lan::LanDiscoveredPeer> peers,
                                                                 ManifestFetchSettings settings) {
  ManifestSearchResult result;
  std::vector<std::string> urls;
  // A setting of spaces only counts as unset and selects the default release address. A filled one
  // that normalize_update_url rejects is simply left out, without falling back to the default.
  const bool blank_external = trim_unicode_white_space(config.external_url).empty();
  if (auto release = normalize_update_url(blank_external ? default_release_manifest_url() : config.external_url)) {
    urls.push_back(std::move(*release));
  }
  if (auto host = normalize_update_url(config.host_url)) urls.push_back(std::move(*host));
  for (const lan::LanDiscoveredPeer& peer : peers) {
    if (peer.update_port != 0) urls.push_back(lan_peer_manifest_url(peer));
  }
  // The order of the list is the order of preference. Each fetch has its own time-out, so at the
  // default 5 s a release server, a host and two peers that all hang take 4 x 5 = 20 s.
  for (std::string& url : urls) {
    // Set inside the loop, so it stays false when there was no address to ask.
    result.server_tried = true;
    // Both arguments are copied: the settings serve the next source too, and the address becomes
    // source_url on success.
    auto fetch = fetch_update_manifest(url, settings);
    auto manifest = co_await std::move(fetch);
    if (manifest) {
      result.manifest = std::move(*manifest);
      result.source_url = std::move(url);
      co_return result;
    }
  }
  // source_url stays empty here, which is how the reply tells a manifest from the folder apart.
  result.manifest = read_local_update_manifest(config.update_dir);
  co_return result;
}

OrderedJson update_check_reply(const UpdaterConfig& config, const UpdateCheckContext& context,
                               const ManifestSearchResult& search) {
  std::error_code ec;
  // A folder that cannot be examined counts as missing.
  const bool folder_exists = fs::exists(fs::path(config.update_dir), ec) && !ec;
  const bool available = search.manifest && is_newer_version(search.manifest->version, context.current_version);
  std::string message;
  if (available) {
    message = "Atualização disponível (v" + search.manifest->version + ")";
  } else if (!search.manifest && search.server_tried) {
    message = "Servidor de atualização offline";
  } else {
    message = "Você já está na última versão";
  }
  OrderedJson reply = OrderedJson::object();
  reply["currentVersion"] = context.current_version;
  reply["isPortable"] = context.is_portable;
  reply["updateDir"] = config.update_dir;
  reply["hostUrl"] = config.host_url;
  reply["externalUrl"] = config.external_url;
  reply["hostServerEnabled"] = config.host_server_enabled;
  // The port is 0 when the server is switched off or its folder is missing.
  reply["hostServerPort"] = config.host_server_enabled && folder_exists ? kUpdateServerPort : 0;
  reply["autoCheck"] = config.auto_check;
  reply["autoInstall"] = config.auto_install;
  reply["updateAvailable"] = available;
  reply["serverOffline"] = !search.manifest && search.server_tried;
  reply["sourceUrl"] = search.manifest && search.source_url ? OrderedJson(*search.source_url) : OrderedJson(nullptr);
  reply["latest"] = search.manifest ? to_json(*search.manifest) : OrderedJson(nullptr);
  reply["message"] = message;
  return reply;
}

boost::asio::awaitable<Result<OrderedJson>> check_local_updates(UpdaterPlaces places,
                                                                std::vector<lan::LanDiscoveredPeer> peers,
                                                                UpdateCheckContext context,
                                                                ManifestFetchSettings settings) {
  const UpdaterConfig config = load_updater_config(places);
  auto search_task = find_update_manifest(config, std::move(peers), std::move(settings));
  const ManifestSearchResult search = co_await std::move(search_task);
  co_return update_check_reply(config, context, search);
}

}  // namespace pexolan::system
