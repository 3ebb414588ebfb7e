// The embedded web UI: the table of files built from the web UI's build output
// (each stored as one brotli stream), the content-security hash sources of its
// scripts, and the resolver the shell's asset origin serves requests through.
#pragma once

#include "common/result.h"
#include "platform/webview/shell.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::ui {

// One embedded file: its key (path below the front-end folder, with a leading "/"),
// its bytes as one brotli stream, and the size of the decompressed file.
struct EmbeddedFile {
  std::string_view key;
  std::string_view stored;
  std::size_t plain_size = 0;
};

// The hash sources ("'sha256-<base64>'") of one HTML file's inline scripts.
struct PageScriptHashes {
  std::string_view page;  // the HTML file's key
  std::span<const std::string_view> hashes;
};

// A read-only view of an asset table; the built-in one lives in static storage.
struct AssetTable {
  std::span<const EmbeddedFile> files;  // sorted by key
  // One hash source per script file of the table (SHA-256 of its plain bytes).
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> inline_script_hashes;

  const EmbeddedFile* find(std::string_view key) const;
  // The inline script hashes of an HTML file (empty when it has none).
  std::span<const std::string_view> inline_hashes_for(std::string_view key) const;
};

// The table built into this program from the web UI's build output.
AssetTable embedded_assets();

// The file's plain bytes; fails when the stream is damaged or its size is not the
// recorded one.
Result<std::vector<std::uint8_t>> decompress(const EmbeddedFile& file);

// The content type served for a path, from its extension (ASCII case ignored).
std::string content_type_for(std::string_view path);

// The policy sent with an HTML page: the configured policy with its script-src
// directive extended by the given hash sources; unchanged otherwise (and when there
// are none). A policy without script-src gets one holding only the hashes.
std::string extend_script_src(std::string_view policy, std::span<const std::string_view> global_hashes,
                              std::span<const std::string_view> page_hashes);

// Where the resolver reports: level ("DEBUG", "ERROR") and message.
using AssetLog = std::function<void(std::string_view level, std::string_view message)>;

// Resolves one request path of the asset origin:
//  1. the query and fragment are dropped, one leading "/" is stripped, and an empty
//     path becomes "index.html";
//  2. the path is looked up, then path + ".html", then path + "/index.html", then
//     "index.html" itself (each miss logged at DEBUG; no "index.html" logs an ERROR
//     and gives nothing);
//  3. the stored stream is decompressed and typed by extension;
//  4. an HTML answer carries the configured policy extended by the table's script
//     hashes and that page's inline hashes.
class AssetServer {
 public:
  AssetServer(AssetTable table, std::string content_security_policy, AssetLog log = {});

  std::optional<webview::Asset> resolve(std::string_view request_path) const;
  // The key a request path resolves to, without decompressing (nothing when even
  // "index.html" is missing).
  std::optional<std::string> resolve_key(std::string_view request_path) const;

 private:
  void report(std::string_view level, std::string_view message) const;

  AssetTable table_;
  std::string policy_;
  AssetLog log_;
};

// The shell's resolver callable over `server` (shared by copies of the callable).
webview::AssetResolver make_asset_resolver(AssetServer server);

}  // namespace pexolan::ui
