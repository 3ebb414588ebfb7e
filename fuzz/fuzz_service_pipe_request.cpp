// The status pipe's request decoding: any bytes a local client writes.
#include "common/white_space.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "system/windows_service.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  using pexolan::fuzzing::check;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string request = system::decode_service_pipe_request(bytes);
  // Valid UTF-8, already trimmed, and no longer than 256 bytes each replaced by U+FFFD.
  check(is_valid_utf8(request));
  check(trim_unicode_white_space(request) == request);
  check(request.size() <= 3 * system::kServicePipeRequestLimit);
  // The decision never depends on what follows the first 256 bytes.
  check(system::decode_service_pipe_request(bytes.substr(0, system::kServicePipeRequestLimit)) == request);
  bool attached = false;
  const std::string reply = system::service_pipe_reply(request, [&] { return attached = true; });
  check(reply == "PONG PexolanService\n" || reply == "OK ATTACH=true\n" ||
        reply == std::string("OK PexolanService RUNNING v") + PEXOLAN_VERSION + "\n");
  check(attached == (request == "ATTACH_INPUT_DESKTOP"));
  return 0;
}
