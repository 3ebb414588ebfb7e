// HTTP client: one GET per call, on libcurl's multi interface driven by the shared
// Asio runtime (socket readiness and curl's timer are Asio waits; no thread blocks
// while a transfer runs, curl resolves names on its own resolver thread).
//
// Every call builds a fresh easy handle (and a multi handle of its own), so two
// fetches share no connection, cookie or state. Redirects are followed by the client
// itself, one fresh handle per hop, so that every hop is checked before it is asked:
// its scheme against `redirect_protocols`, the hop count against `max_redirects`, and,
// with `refuse_https_downgrade`, an "http" hop after an "https" one anywhere in the
// chain. With `max_redirects` 0 a 3xx answer is returned as the response.
//
// The body cap holds for every body, whatever the server declares: a Content-Length
// over the cap is refused as its header arrives, and the running total is checked as
// the bytes arrive (chunked bodies, bodies without a length, lying lengths). Either
// way the error text is curl's own for CURLE_FILESIZE_EXCEEDED ("Maximum file size
// exceeded") and its kind ErrorKind::SizeLimitExceeded. Bodies of redirects that are followed are read and dropped (capped as
// well). The total time-out covers the whole chain: connection, request, every hop
// and the body.
//
// Errors are one text: curl's detailed message when it gave one (for example
// "Operation timed out after 5000 milliseconds with 0 bytes received"), else curl's
// text for the code; "Redirect to a protocol that is not allowed: <scheme>",
// "Redirect from https to http refused" and curl's "Number of redirects hit maximum
// amount" for the redirect rules. A status outside 2xx is no error here: callers
// decide by `status`.
//
// Cancelling the awaiting task (Asio's cancellation slot, e.g. a parallel group or
// a cancelled co_spawn) aborts the transfer; the call then ends with
// asio::error::operation_aborted thrown, as Asio's own operations do.
//
// Shapes of the callers, as a reference:
//   manifest:  {.total_timeout = 5s, .max_redirects = 0, .headers = {cache headers},
//               .body_cap = 1 MiB}, then status 2xx only.
//   GIF fetch: {.total_timeout = 15s, .max_redirects = 3, .body_cap = <cap>}.
//   package:   {.total_timeout = 60s, .max_redirects = 5, .refuse_https_downgrade = true,
//               .body_cap = 512 MiB, .on_body = <write to the temporary file>}.
#pragma once

#include "common/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::http {

inline constexpr std::size_t kDefaultBodyCap = std::size_t{1} << 20;

struct FetchOptions {
  // The whole fetch, every redirect hop included.
  std::chrono::milliseconds total_timeout{5000};
  // Redirects followed at most; 0: a 3xx answer is the response.
  int max_redirects = 0;
  // Schemes of the first URL and of redirect targets, as curl's comma lists
  // ("http,https"); a first URL of another scheme fails with curl's
  // "Protocol ... not supported or disabled in libcurl" text.
  std::string protocols = "http,https";
  std::string redirect_protocols = "http,https";
  // Once a hop was https, a later hop to http is refused before it is asked.
  bool refuse_https_downgrade = false;
  // Extra request headers, each "Name: value".
  std::vector<std::string> headers;
  // PEM bundle trusted instead of the system roots (tests); empty: the system roots.
  std::string ca_file;
  // Whether the http_proxy/https_proxy/no_proxy environment applies; off, every
  // request goes straight to its host (LAN peers are never reached through a proxy).
  bool use_environment_proxy = false;
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // Most body bytes accepted; larger bodies fail the fetch.
  std::size_t body_cap = kDefaultBodyCap;
  // When set, the final response's body goes here chunk by chunk instead of into
  // FetchResponse::body; an error from it ends the fetch with that error's text.
  // Runs on the fetch's strand; it should not block for long.
  std::function<Result<void>(std::span<const char> chunk)> on_body;
};

struct FetchResponse {
  long status = 0;           // of the final response
  std::string final_url;     // the URL the final response came from
  std::string body;          // empty when on_body took the bytes
  std::size_t body_bytes = 0;  // bytes of the final body (also with on_body)
};

// GET `url`. The transfer runs on a strand of the awaiting task's executor (the
// shared runtime's, usually).
boost::asio::awaitable<Result<FetchResponse>> fetch(std::string url, FetchOptions options);

// A status code with its standard reason phrase ("404 Not Found"), or
// "<code> <unknown status code>".
std::string status_text(long code);

// The scheme of a URL in lower case ("https" for "HTTPS://x"), empty when none.
std::string url_scheme(std::string_view url);

}  // namespace pexolan::http
