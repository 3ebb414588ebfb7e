/*
 * Decodes the start of a service pipe message into a trimmed request string and picks the one-line
 * reply, running the attach callback only for an exact ATTACH_INPUT_DESKTOP.
 */
#include "common/white_space.h"
#include "common/utf8.h"
#include "system/windows_service.h"

#include <fmt/format.h>

namespace pexolan::system {

std::string decode_service_pipe_request(std::string_view bytes) {
  // The cut counts bytes and comes before decoding, so a character split at the limit goes through
  // the lossy conversion.
  return std::string(trim_unicode_white_space(utf8_lossy(bytes.substr(0, kServicePipeRequestLimit))));
}

std::string service_pipe_reply(std::string_view request, const std::function<bool()>& attach) {
  if (request == "ATTACH_INPUT_DESKTOP") return fmt::format("OK ATTACH={}\n", attach() ? "true" : "false");
  if (request == "PING") return "PONG PexolanService\n";
  return fmt::format("OK PexolanService RUNNING v{}\n", PEXOLAN_VERSION);
}

}  // namespace pexolan::system
