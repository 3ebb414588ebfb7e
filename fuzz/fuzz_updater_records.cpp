// Any bytes as "updater.json" and as a release manifest: what reads is written back
// to the same record, and the version and address rules keep their shapes.
#include "common/utf8.h"
#include "fuzz_check.h"
#include "system/update_manifest.h"
#include "system/updater_config.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  using namespace pexolan::system;
  using pexolan::fuzzing::check;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto config = parse_updater_config(bytes)) {
    check(is_valid_utf8(config->update_dir) && is_valid_utf8(config->host_url));
    // The round trip is judged on records and not on text, so the input may be spaced or ordered
    // differently from what updater_config_text writes.
    auto again = parse_updater_config(updater_config_text(*config));
    check(again && *again == *config);
    // A text that has just parsed must be refused once a UTF-8 byte order mark stands in front of
    // it.
    check(!parse_updater_config("\xEF\xBB\xBF" + std::string(bytes)));
  }

  if (auto manifest = parse_update_manifest(bytes)) {
    auto indented = parse_update_manifest(manifest_indented_text(*manifest));
    check(indented && *indented == *manifest);
    auto compact = parse_update_manifest(to_json(*manifest).dump());
    check(compact && *compact == *manifest);
    // The same manifest followed by " x" must fail, so the parser has to read to the end and not
    // stop after the first complete value.
    check(!parse_update_manifest(std::string(bytes) + " x"));
  }

  const AppVersion version = parse_app_version(bytes);
  // A version is not newer than itself, even where the bytes are no version at all.
  check(!is_newer_version(bytes, bytes));
  check(parse_app_version(" " + std::string(bytes) + " ") == version);

  if (auto url = normalize_update_url(bytes)) {
    check(url->starts_with("http://") || url->starts_with("https://"));
    check(url->ends_with(".json"));
  }
  return 0;
}
