// Release manifests and the version order of the updater, the folder manifest, the
// update-server address form, and the two small file and digest helpers the package
// steps share.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::system {

// The port of the LAN update server, and the default one of a configured host.
inline constexpr std::uint16_t kUpdateServerPort = 49156;
// Most bytes of a manifest, fetched or read from the update folder.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// Most bytes of an update package read whole.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

// The newest release of a source. Empty texts are fields not given. Written in
// this order, always all nine keys, never `notes`.
struct LocalUpdateManifest {
  std::string version;
  std::string changelog;
  std::string published_at;
  std::string installer_url;
  std::string portable_url;
  std::string installer_sha256;
  std::string portable_sha256;
  std::string exe_path;
  std::string sha256;
  bool operator==(const LocalUpdateManifest&) const = default;
};

// Strict reading: one object (a byte-order mark refused, only white space after
// it), `version` required, every present field a string (null refused), `notes`
// another name of `changelog` (both, or either twice, refused, as any repeated key),
// unknown keys skipped; or an array of one to nine strings in field order. The
// error is the JSON reader's text.
Result<LocalUpdateManifest> parse_update_manifest(std::string_view text);
// The object form, keys in field order (compact when dumped without indent).
OrderedJson to_json(const LocalUpdateManifest& manifest);
// The indented form the LAN update server sends: two spaces per level.
std::string manifest_indented_text(const LocalUpdateManifest& manifest);

// (major, minor, patch) of a version text: trimmed, leading lower-case "v"s
// removed, split at ".", "-" and "+"; a piece that is missing, empty, not all
// decimal digits or over 64 bits reads 0. Never fails.
struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const AppVersion&) const = default;
};
AppVersion parse_app_version(std::string_view text);
// Whether `candidate` is a newer release than `current` (greater triple).
bool is_newer_version(std::string_view candidate, std::string_view current);

// The whole file, tried `attempts` times with `pause` between failures (the calling
// thread sleeps); the last failure's system text, "Falha de I/O" with no attempt.
Result<std::string> read_file_with_retries(int attempts, std::chrono::milliseconds pause,
                                           const std::filesystem::path& path, std::size_t max_bytes = kMaxPackageBytes);

// The manifest of an update folder: "version.json", else "latest.json"; a missing,
// unreadable, non-UTF-8, oversized or invalid file is skipped. Read afresh each call.
std::optional<LocalUpdateManifest> read_local_update_manifest(const std::filesystem::path& folder);

// The manifest URL of a configured address: trimmed, trailing "/" removed; nothing
// when empty; "http://" put before a text without scheme (with ":49156" when it
// names no port); "/version.json" appended unless it ends in ".json".
std::optional<std::string> normalize_update_url(std::string_view address);

}  // namespace pexolan::system
