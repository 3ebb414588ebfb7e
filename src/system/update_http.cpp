/*
 * Reads the text of an update request, decides what answers it and writes the response heads,
 * without opening the file to be sent. Parsing turns raw bytes into a method, a target and an
 * optional host; routing checks them in turn and reports a kind with either a manifest body or a
 * file path and size. The names rewritten into the served manifest and the names the download
 * route accepts both come from reference_file_name, so a change there affects both.
 */
#include "system/update_http.h"

#include "common/ascii.h"
#include "common/utf8.h"
#include "common/white_space.h"

#include <system_error>
#include <utility>
#include <vector>

namespace pexolan::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadsPrefix = "/downloads/";

// The first two words of a line, words parted by Unicode white space.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  // The returned views point into the given line and last only as long as its text. In "GET
  // /version.json HTTP/1.1" the second blank completes the second word and the loop ends before
  // the protocol is read.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < line.size() && words.size() < 2) {
    const Utf8Sequence sequence = decode_utf8_sequence(line, at);
    const bool blank = sequence.valid && is_unicode_white_space(sequence.code_point);
    if (blank && start != std::string_view::npos) {
      words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
    at += sequence.length;
  }
  // A word that runs to the end of the line has no blank to close it, as the target in "GET /x".
  if (words.size() < 2 && start != std::string_view::npos) words.push_back(line.substr(start, at - start));
  return {words.size() > 0 ? words[0] : std::string_view(), words.size() > 1 ? words[1] : std::string_view("/")};
}

// A line without its LF, and without one CR before it.
std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string download_url(std::string_view host, std::string_view reference) {
  return "http://" + std::string(host) + std::string(kDownloadsPrefix) + reference_file_name(reference);
}

}  // namespace

// ---- Requests -----------------------------------------------------------------------

std::optional<std::string> find_host_header(std::string_view text) {
  // Starting at the first LF skips the request line, whose target may itself hold a colon.
  std::size_t line_start = text.find('\n');
  while (line_start != std::string_view::npos) {
    ++line_start;
    const std::size_t line_end = text.find('\n', line_start);
    // On a last line without LF, line_end is npos; the oversized count is cut to the rest of the
    // text, and the loop then ends.
    const std::string_view line = strip_line_end(text.substr(line_start, line_end - line_start));
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (ascii_iequals(trim_unicode_white_space(line.substr(0, colon)), "host")) {
        return std::string(trim_unicode_white_space(line.substr(colon + 1)));
      }
    }
    line_start = line_end;
  }
  return std::nullopt;
}

UpdateRequest parse_update_request(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  const std::string_view view(text);
  const std::string_view line = strip_line_end(view.substr(0, view.find('\n')));
  const auto [method, target] = first_two_words(line);
  // The words are views into the local text, so they are copied into strings before it goes away.
  return UpdateRequest{std::string(method), std::string(target), find_host_header(view)};
}

std::string reference_file_name(std::string_view reference) {
  // Both separators count, so "C:\pkg\app.exe" and "pkg/app.exe" each give "app.exe". A reference
  // ending in a separator gives an empty name, which is_bad_download_name rejects.
  const std::size_t last = reference.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? reference : reference.substr(last + 1));
}

bool is_bad_download_name(std::string_view name) {
  // The length 4 is given explicitly because the set ends in a NUL, at which a plain literal would
  // be cut short.
  return name.empty() || name.find("..") != std::string_view::npos ||
         name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

std::set<std::string> manifest_file_names(const LocalUpdateManifest& manifest) {
  std::set<std::string> names;
  for (const std::string* reference : {&manifest.installer_url, &manifest.portable_url, &manifest.exe_path}) {
    if (reference->empty()) continue;
    std::string name = reference_file_name(*reference);
    if (!is_bad_download_name(name)) names.insert(std::move(name));
  }
  return names;
}

LocalUpdateManifest manifest_for_lan(LocalUpdateManifest manifest, std::string_view host) {
  const auto rewrite = [host](std::string& reference) {
    if (!reference.empty() && !reference.starts_with("http")) reference = download_url(host, reference);
  };
  rewrite(manifest.installer_url);
  rewrite(manifest.portable_url);
  // A portable reference that was given is still non-empty after the rewrite, so exePath never
  // replaces it.
  if (manifest.portable_url.empty() && !manifest.exe_path.empty()) {
    manifest.portable_url = download_url(host, manifest.exe_path);
  }
  return manifest;
}

// ---- Responses ----------------------------------------------------------------------

std::string update_response_head(UpdateResponseKind kind, std::uint64_t content_length) {
  // Only the two 200 heads use content_length; the error heads have a fixed length of 0 and no
  // body.
  switch (kind) {
    case UpdateResponseKind::Manifest:
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
    case UpdateResponseKind::File:
      return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
    case UpdateResponseKind::BadName:
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case UpdateResponseKind::NotFound:
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case UpdateResponseKind::BadMethod:
      return "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return {};
}

UpdateRoute route_update_request(const UpdateRequest& request, const fs::path& update_dir,
                                 std::string_view default_host) {
  // The kind starts as NotFound, so each bare return below answers 404.
  UpdateRoute route;
  if (request.method != "GET" && request.method != "HEAD") {
    route.kind = UpdateResponseKind::BadMethod;
    return route;
  }
  // HEAD takes the same route as GET, with body or file size filled in, so that its head can state
  // the same length.
  route.head_only = request.method == "HEAD";
  const std::string_view host = request.host ? std::string_view(*request.host) : default_host;
  const std::string_view target = request.target;
  if (target == "/version.json" || target == "/latest.json") {
    auto manifest = read_local_update_manifest(update_dir);
    if (!manifest) return route;
    route.kind = UpdateResponseKind::Manifest;
    route.body = manifest_indented_text(manifest_for_lan(std::move(*manifest), host));
    return route;
  }
  if (!target.starts_with(kDownloadsPrefix)) return route;
  std::string_view name = target.substr(kDownloadsPrefix.size());
  // A query is cut off before the name is checked: "app.exe?v=2" asks for "app.exe".
  name = name.substr(0, name.find('?'));
  // Tested before the manifest is read, so a malformed name gets 400 whether or not a manifest
  // exists.
  if (is_bad_download_name(name)) {
    route.kind = UpdateResponseKind::BadName;
    return route;
  }
  // Only what the folder's manifest names is published.
  const auto manifest = read_local_update_manifest(update_dir);
  if (!manifest || !manifest_file_names(*manifest).contains(std::string(name))) return route;
  std::error_code ec;
  const fs::path file = update_dir / std::string(name);
  // A link is not served, wherever it points: the folder's own files only.
  const fs::file_status status = fs::symlink_status(file, ec);
  // symlink_status describes the link itself rather than its target, so a link fails this test, as
  // do folders and missing files.
  if (ec || !fs::is_regular_file(status)) return route;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return route;
  route.kind = UpdateResponseKind::File;
  route.file = file;
  route.file_size = size;
  return route;
}

}  // namespace pexolan::system
