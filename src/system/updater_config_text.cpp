/*
 * Converts updater settings to and from their JSON text, without touching the disk. Writing goes
 * through to_json, and parsing accepts what it produces, so the key names in both must stay the
 * same.
 */
#include "system/updater_config.h"

#include "common/json_record.h"

#include <nlohmann/json.hpp>

namespace pexolan::system {

std::string default_release_manifest_url() {
  return std::string("https://") + PEXOLAN_RELEASE_HOST + "/pexolan-releases/version.json";
}

OrderedJson to_json(const UpdaterConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["updateDir"] = config.update_dir;
  out["hostUrl"] = config.host_url;
  out["externalUrl"] = config.external_url;
  out["hostServerEnabled"] = config.host_server_enabled;
  out["autoCheck"] = config.auto_check;
  out["autoInstall"] = config.auto_install;
  return out;
}

Result<UpdaterConfig> parse_updater_config(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return document.error();
  UpdaterConfig config;
  // Absent URLs must come out empty; the load, not the parser, puts the default URL in place of a
  // blank one.
  config.host_url.clear();
  config.external_url.clear();
  RecordReader reader(*document, "UpdaterConfig",
                      RecordOptions{.accept_array = true, .position = JsonErrorPosition::Append});
  reader.required("updateDir", config.update_dir)
      .defaulted("hostUrl", config.host_url)
      .defaulted("externalUrl", config.external_url)
      .defaulted("hostServerEnabled", config.host_server_enabled)
      .required("autoCheck", config.auto_check)
      .required("autoInstall", config.auto_install);
  // Field errors surface here, after the whole chain has run, so `config` must not be used before
  // this check.
  if (auto r = reader.finish(); !r) return r.error();
  return config;
}

std::string updater_config_text(const UpdaterConfig& config) {
  // With the replace handler, invalid UTF-8 in a path or URL becomes U+FFFD; the library's default
  // handler would throw and abort the save.
  return to_json(config).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace pexolan::system
