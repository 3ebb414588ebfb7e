// Any bytes as the first read of an update-server connection: the request line, the
// Host search and the routes against an update folder that does not exist.
#include "common/utf8.h"
#include "fuzz_check.h"
#include "system/update_http.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan;
  using namespace pexolan::system;
  using pexolan::fuzzing::check;
  if (size > kUpdateRequestBytes) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const UpdateRequest request = parse_update_request(bytes);
  check(is_valid_utf8(request.method) && is_valid_utf8(request.target));
  // Holds for an empty input too, so the parser must supply a target even when no request line is
  // there.
  check(!request.target.empty());
  check(request.method.find_first_of(" \t\r\n") == std::string::npos);
  if (request.host) {
    check(request.host->find('\n') == std::string::npos);
    check(is_valid_utf8(*request.host));
  }
  // The search alone, on the text with invalid bytes replaced, must agree with the parser, also
  // when neither finds a host.
  check(find_host_header(utf8_lossy(bytes)) == request.host);

  if (!is_bad_download_name(bytes)) {
    check(!bytes.empty());
    // The explicit length of 4 keeps the NUL in the set; a plain literal would end before it.
    check(bytes.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos);
    check(bytes.find("..") == std::string_view::npos);
  }

  // With no such folder no file can be served, which leaves only the three refusals checked below.
  const UpdateRoute route = route_update_request(request, "/nonexistent/pexolan-fuzz/updates", "127.0.0.1:49156");
  const bool allowed = request.method == "GET" || request.method == "HEAD";
  // The method outranks the name: DELETE gives BadMethod whatever its target, and GET never does.
  // Case counts, so "get" is refused.
  check(allowed == (route.kind != UpdateResponseKind::BadMethod));
  check(route.kind == UpdateResponseKind::BadMethod || route.kind == UpdateResponseKind::BadName ||
        route.kind == UpdateResponseKind::NotFound);
  check(update_response_head(route.kind).ends_with("\r\n\r\n"));
  return 0;
}
