/*
 * Reads release manifests from JSON, writes them back, compares version texts and completes
 * update-server addresses. parse_update_manifest looks at the root of the document and decodes an
 * array by position or an object by key, and the folder lookup goes through the same parser. The
 * array decoder and the writer share one key table and one list of field pointers, which must keep
 * the same order. Manifest errors come back as results, while a version piece that cannot be read
 * counts as 0.
 */
#include "system/update_manifest.h"

#include "common/file_replace.h"
#include "common/json_record.h"
#include "common/utf8.h"
#include "common/white_space.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <thread>
#include <utility>

namespace pexolan::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestRecord = "LocalUpdateManifest";

// The fields in their order, for the array form and the writers.
constexpr std::array<std::string_view, 9> kManifestKeys = {
    "version",         "changelog",       "publishedAt", "installerUrl", "portableUrl",
    "installerSha256", "portableSha256",  "exePath",     "sha256"};

// Entry i must be the field of kManifestKeys[i]. All nine are strings, so a swapped pair would
// compile and silently exchange two values. The pointers lead into m and are valid as long as it
// is.
std::array<std::string*, 9> fields_of(LocalUpdateManifest& m) {
  return {&m.version,          &m.changelog,       &m.published_at, &m.installer_url, &m.portable_url,
          &m.installer_sha256, &m.portable_sha256, &m.exe_path,     &m.sha256};
}

Result<LocalUpdateManifest> manifest_from_array(const JsonNode::Array& items) {
  // An empty array lacks the version, and a tenth item would have no field to go to.
  if (items.empty() || items.size() > kManifestKeys.size()) {
    return fail("invalid length " + std::to_string(items.size()) + ", expected struct LocalUpdateManifest with 1 to 9 elements");
  }
  LocalUpdateManifest manifest;
  auto fields = fields_of(manifest);
  // Fields without an item keep their empty text: ["1.2.0", "Fixes"] sets version and changelog
  // and leaves the other seven empty.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto r = decode_json(items[i], *fields[i], JsonErrorPosition::Append); !r) return r.error();
  }
  return manifest;
}

// The node must be an object, since the loop dereferences if_object() untested;
// parse_update_manifest checks that before calling.
Result<LocalUpdateManifest> manifest_from_object(const JsonNode& node) {
  // `notes` and `changelog` fill one field: together they are a repeated key.
  int release_notes = 0;
  for (const JsonMember& member : *node.if_object()) {
    // The first hit raises the count to 1 and passes. The second, under either name, raises it to
    // 2 and is reported at its own position.
    if ((member.name == "changelog" || member.name == "notes") && ++release_notes > 1) {
      return json_error("duplicate field `changelog`", member.name_position, JsonErrorPosition::Append);
    }
  }
  LocalUpdateManifest manifest;
  std::string notes;
  RecordReader reader(node, kManifestRecord, RecordOptions{.position = JsonErrorPosition::Append});
  reader.required("version", manifest.version)
      .defaulted("changelog", manifest.changelog)
      .defaulted("notes", notes)
      .defaulted("publishedAt", manifest.published_at)
      .defaulted("installerUrl", manifest.installer_url)
      .defaulted("portableUrl", manifest.portable_url)
      .defaulted("installerSha256", manifest.installer_sha256)
      .defaulted("portableSha256", manifest.portable_sha256)
      .defaulted("exePath", manifest.exe_path)
      .defaulted("sha256", manifest.sha256);
  if (auto r = reader.finish(); !r) return r.error();
  // Presence decides, not content, so an empty "notes" counts as well. The loop above has ruled
  // out a "changelog" beside it, so no text is overwritten.
  if (node.find("notes") != nullptr) manifest.changelog = std::move(notes);
  return manifest;
}

// One piece of a version: all decimal digits within 64 bits, else 0.
std::uint64_t version_piece(std::string_view piece) {
  std::uint64_t value = 0;
  if (piece.empty()) return 0;
  for (char c : piece) {
    // from_chars stops at the first character that is no digit and would read "12a" as 12; this
    // test makes the whole piece 0.
    if (c < '0' || c > '9') return 0;
  }
  const auto parsed = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A number such as 18446744073709551616, one above the 64-bit maximum, is reported as out of
  // range and becomes 0.
  if (parsed.ec != std::errc() || parsed.ptr != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

Result<LocalUpdateManifest> parse_update_manifest(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return document.error();
  if (const JsonNode::Array* items = document->if_array()) return manifest_from_array(*items);
  if (document->if_object() == nullptr) {
    return json_error("invalid type: " + json_unexpected(*document) + ", expected struct LocalUpdateManifest",
                      document->start_position(), JsonErrorPosition::Append);
  }
  return manifest_from_object(*document);
}

OrderedJson to_json(const LocalUpdateManifest& manifest) {
  // fields_of hands out pointers to mutable strings, so the const manifest is copied first.
  LocalUpdateManifest copy = manifest;
  const auto fields = fields_of(copy);
  OrderedJson out = OrderedJson::object();
  for (std::size_t i = 0; i < kManifestKeys.size(); ++i) out[std::string(kManifestKeys[i])] = *fields[i];
  return out;
}

std::string manifest_indented_text(const LocalUpdateManifest& manifest) {
  // With its default handler dump throws on invalid UTF-8; the replace handler writes the
  // replacement character instead.
  return to_json(manifest).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

AppVersion parse_app_version(std::string_view text) {
  std::string_view rest = trim_unicode_white_space(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  std::array<std::uint64_t, 3> parts{0, 0, 0};
  // "v1.12.3-beta" gives 1, 12 and 3. The loop ends after three pieces, so the suffix plays no
  // part and the version equals 1.12.3. "2.1" ends early and keeps 0 as its patch.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t end = rest.find_first_of(".-+");
    parts[i] = version_piece(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return AppVersion{parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  // Numbers are compared, not text, so 1.10.0 is newer than 1.9.9. An unreadable candidate is
  // 0.0.0 and newer than nothing.
  return parse_app_version(candidate) > parse_app_version(current);
}

Result<std::string> read_file_with_retries(int attempts, std::chrono::milliseconds pause, const fs::path& path,
                                           std::size_t max_bytes) {
  std::string last_error = "Falha de I/O";
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The pause falls between attempts, not before the first or after the last: three failing
    // attempts sleep twice.
    if (attempt > 0) std::this_thread::sleep_for(pause);
    auto bytes = read_regular_file(path, max_bytes);
    if (bytes) return std::move(*bytes);
    last_error = bytes.error().text();
  }
  return fail(last_error);
}

std::optional<LocalUpdateManifest> read_local_update_manifest(const fs::path& folder) {
  for (const char* name : {"version.json", "latest.json"}) {
    auto bytes = read_regular_file(folder / name, kMaxManifestBytes);
    if (!bytes || !is_valid_utf8(*bytes)) continue;
    if (auto manifest = parse_update_manifest(*bytes)) return std::move(*manifest);
  }
  return std::nullopt;
}

std::optional<std::string> normalize_update_url(std::string_view address) {
  std::string_view text = trim_unicode_white_space(address);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string url;
  // "host" gains the scheme, port 49156 and "/version.json". "host:8080/" loses its slash, keeps
  // its own port and gains the rest. A text that already has a scheme gets no default port.
  if (text.starts_with("http://") || text.starts_with("https://")) {
    url = text;
  } else if (text.find(':') != std::string_view::npos) {
    url = "http://" + std::string(text);
  } else {
    url = "http://" + std::string(text) + ":" + std::to_string(kUpdateServerPort);
  }
  if (!url.ends_with(".json")) url += "/version.json";
  return url;
}

}  // namespace pexolan::system
