// The LAN update server's HTTP part without any I/O: reading a request, the
// routes, and the response heads byte for byte.
#pragma once

#include "system/update_manifest.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pexolan::system {

inline constexpr std::size_t kUpdateRequestBytes = 4096;

// ---- Requests -----------------------------------------------------------------------

// The request as the server reads it: the bytes as UTF-8 (invalid sequences
// replaced), the first line (a CR before its LF dropped), its first white-space
// separated word the method (empty when none) and its second the target ("/" when
// none); the Host value by find_host_header.
struct UpdateRequest {
  std::string method;
  std::string target;
  std::optional<std::string> host;
};
UpdateRequest parse_update_request(std::string_view bytes);

// The lines after the first: the first one holding a ":" whose name (before the
// first ":", trimmed) is "host" in any ASCII case gives the value behind it,
// trimmed. Lines without ":" are skipped; the empty line does not end the search.
std::optional<std::string> find_host_header(std::string_view text);

// The name behind "/" or "\" in a package reference (the whole text without either).
std::string reference_file_name(std::string_view reference);
// Names a download may not have: empty, or holding "..", "/", "\", ":" or NUL.
bool is_bad_download_name(std::string_view name);
// The file names the manifest gives (of installerUrl, portableUrl and exePath); the
// only ones the download route serves.
std::set<std::string> manifest_file_names(const LocalUpdateManifest& manifest);
// The manifest as served to `host`: references that are not empty and do not begin
// with "http" become "http://<host>/downloads/<file name>"; an empty portableUrl
// takes exePath's when that is given.
LocalUpdateManifest manifest_for_lan(LocalUpdateManifest manifest, std::string_view host);

// ---- Responses ----------------------------------------------------------------------

enum class UpdateResponseKind { Manifest, File, BadName, NotFound, BadMethod };
// The head, CR LF ended lines and the empty line.
std::string update_response_head(UpdateResponseKind kind, std::uint64_t content_length = 0);

// What the server answers to a request, before any file is opened: the kind, the
// manifest body or the file to send.
struct UpdateRoute {
  UpdateResponseKind kind = UpdateResponseKind::NotFound;
  std::string body;                  // the manifest's JSON
  std::filesystem::path file;        // the download's file
  std::uint64_t file_size = 0;
  bool head_only = false;
};
// `default_host` stands for an absent Host header ("127.0.0.1:<port>").
UpdateRoute route_update_request(const UpdateRequest& request, const std::filesystem::path& update_dir,
                                 std::string_view default_host);

}  // namespace pexolan::system
