/*
 * Answers the web view's requests from the embedded files. AssetServer::resolve maps the request
 * path to a table key, decompresses that file, sets its content type and, for HTML, adds a content
 * security policy extended with the script hashes. Nothing is cached, so each request decompresses
 * its file again. Lookups bisect, so the table must be sorted by key. make_asset_resolver wraps a
 * server in the function the shell calls.
 */
#include "ui/assets.h"

#include "common/ascii.h"
#include "common/log.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <span>
#include <utility>

namespace pexolan::ui {

namespace {

constexpr std::string_view kLogTarget = "ui.assets";
constexpr std::string_view kIndexPage = "index.html";

// The extension of the last path segment, lower case, without the dot.
std::string extension_of(std::string_view path) {
  // Cutting at the last slash first keeps dots in folder names out of it: "/v1.2/readme" has no
  // extension.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(name.substr(dot + 1));
}

bool is_html(std::string_view path) {
  std::string ext = extension_of(path);
  return ext == "html" || ext == "htm";
}

// Global hashes come first, with one space between entries. Two empty lists give an empty string,
// which extend_script_src takes as nothing to add.
std::string join_hashes(std::span<const std::string_view> global_hashes,
                        std::span<const std::string_view> page_hashes) {
  std::string joined;
  for (auto list : {global_hashes, page_hashes}) {
    for (std::string_view hash : list) {
      if (!joined.empty()) joined += ' ';
      joined += hash;
    }
  }
  return joined;
}

}  // namespace

// Needs `files` in ascending key order. Keys are compared exactly, including case and the leading
// "/"; the result points into the table's files, or is null when the key is absent.
const EmbeddedFile* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const EmbeddedFile& file, std::string_view k) { return file.key < k; });
  // lower_bound stops at the first key not below the wanted one, which may be a different key.
  if (it == files.end() || it->key != key) return nullptr;
  return &*it;
}

// A page that is not listed gives an empty span, the same as a page without inline scripts.
std::span<const std::string_view> AssetTable::inline_hashes_for(std::string_view key) const {
  for (const PageScriptHashes& page : inline_script_hashes) {
    if (page.page == key) return page.hashes;
  }
  return {};
}

Result<std::vector<std::uint8_t>> decompress(const EmbeddedFile& file) {
  std::vector<std::uint8_t> plain(file.plain_size);
  std::uint8_t spare = 0;  // the decoder wants a writable buffer even for an empty file
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t decoded = plain.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(
      file.stored.size(), reinterpret_cast<const std::uint8_t*>(file.stored.data()), &decoded,
      plain.empty() ? &spare : plain.data());
  // Data longer than the recorded size fails here, since the buffer has no room for it; shorter
  // data is caught by the size check below.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail(fmt::format("embedded asset {} cannot be decompressed", file.key));
  }
  if (decoded != file.plain_size) {
    return fail(fmt::format("embedded asset {} decompressed to {} bytes instead of {}", file.key, decoded,
                            file.plain_size));
  }
  return plain;
}

std::string content_type_for(std::string_view path) {
  // The 21 must match the number of rows. With a larger number the spare rows would be empty
  // pairs, and a path without an extension would match one and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  std::string ext = extension_of(path);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return "application/octet-stream";
}

std::string extend_script_src(std::string_view policy, std::span<const std::string_view> global_hashes,
                              std::span<const std::string_view> page_hashes) {
  std::string hashes = join_hashes(global_hashes, page_hashes);
  // Without hashes the policy is returned unchanged, even if it has no script-src.
  if (hashes.empty()) return std::string(policy);
  // Find the directive whose name is exactly "script-src" and append the hashes to
  // its sources, leaving every other character of the policy as configured.
  std::size_t start = 0;
  // Steps through the parts between semicolons. After the last one `start` becomes size + 1, which
  // ends the loop.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    std::string_view body = trim_ascii_space(directive);
    // min turns npos into the full length for a directive without a value. Comparing the whole
    // name keeps "script-src-elem" from matching.
    std::string_view name = body.substr(0, std::min(body.find_first_of(" \t\r\n\f"), body.size()));
    if (ascii_lower(name) == "script-src") {
      // Inserts after the last source and before the semicolon: "script-src 'self'; img-src *"
      // becomes "script-src 'self' 'sha256-...'; img-src *".
      std::size_t value_end = start + (directive.find_last_not_of(" \t\r\n\f") + 1);
      std::string extended(policy.substr(0, value_end));
      extended += ' ';
      extended += hashes;
      extended += policy.substr(value_end);
      // Stopping at the first match is enough, as browsers ignore a repeated directive.
      return extended;
    }
    start = end + 1;
  }
  // No script-src was found, so one is added at the end. Trailing semicolons go first, so "img-src
  // *;" becomes "img-src *; script-src 'sha256-...'".
  std::string extended(trim_ascii_space(policy));
  while (!extended.empty() && extended.back() == ';') extended.pop_back();
  if (!extended.empty()) extended += "; ";
  extended += "script-src ";
  extended += hashes;
  return extended;
}

AssetServer::AssetServer(AssetTable table, std::string content_security_policy, AssetLog log)
    : table_(table), policy_(std::move(content_security_policy)), log_(std::move(log)) {}

// An empty `log_` sends the message to the common log under kLogTarget.
void AssetServer::report(std::string_view level, std::string_view message) const {
  if (log_) {
    log_(level, message);
  } else {
    log_line(level, kLogTarget, message);
  }
}

// Tries the exact file, then a page of that name, then a folder's index, then the main page.
// "/settings?tab=1" looks for "/settings", "/settings.html", "/settings/index.html" and at last
// "/index.html".
std::optional<std::string> AssetServer::resolve_key(std::string_view request_path) const {
  // The query and fragment are cut off first, as table keys hold only paths.
  std::string_view path = request_path.substr(0, std::min(request_path.find_first_of("?#"), request_path.size()));
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = kIndexPage;

  std::string key = fmt::format("/{}", path);
  if (table_.find(key)) return key;
  std::string html = fmt::format("{}.html", path);
  report("DEBUG", fmt::format("asset `{}` not found; trying `{}`", path, html));
  if (table_.find("/" + html)) return "/" + html;
  std::string nested = fmt::format("{}/index.html", path);
  report("DEBUG", fmt::format("asset `{}` not found; trying `{}`", html, nested));
  if (table_.find("/" + nested)) return "/" + nested;
  report("DEBUG", fmt::format("asset `{}` not found; serving `{}` instead", nested, kIndexPage));
  // An unknown path gets the main page, not an error; only a table without that page gives no
  // result.
  std::string index = fmt::format("/{}", kIndexPage);
  if (table_.find(index)) return index;
  report("ERROR", fmt::format("asset `{}` cannot be served: `{}` is missing from the embedded assets", path,
                              kIndexPage));
  return std::nullopt;
}

std::optional<webview::Asset> AssetServer::resolve(std::string_view request_path) const {
  std::optional<std::string> key = resolve_key(request_path);
  if (!key) return std::nullopt;
  // resolve_key returns only keys it has found in this table, so the pointer is not null.
  const EmbeddedFile* file = table_.find(*key);
  auto plain = decompress(*file);
  if (!plain) {
    report("ERROR", plain.error().text());
    return std::nullopt;
  }
  webview::Asset asset;
  // Type and policy follow the key found, not the path asked for: "/settings" served from
  // "/index.html" is sent as text/html with a policy.
  asset.mime_type = content_type_for(*key);
  asset.bytes = std::move(*plain);
  if (is_html(*key)) {
    asset.content_security_policy =
        extend_script_src(policy_, table_.global_script_hashes, table_.inline_hashes_for(*key));
  }
  return asset;
}

webview::AssetResolver make_asset_resolver(AssetServer server) {
  // Copies of the returned function share this one server, which lives as long as the last of
  // them.
  auto shared = std::make_shared<const AssetServer>(std::move(server));
  return [shared](std::string_view path) { return shared->resolve(path); };
}

}  // namespace pexolan::ui
