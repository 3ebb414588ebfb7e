// The HTTP client of the UPnP module: one plain-HTTP request per call with a total
// time limit covering name resolution, connection, request and response. No
// redirects are followed, no proxy is used, no header is added beyond Host (and
// Content-Length when there is a body).
#pragma once

#include "common/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pexolan::lan {

// Largest response body read (a device description is a few kilobytes).
inline constexpr std::size_t kUpnpMaxBodyBytes = 4 * 1024 * 1024;

struct UpnpHttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // False: the call answers once the response head has arrived.
  bool read_body = true;
};

struct UpnpHttpResponse {
  unsigned status = 0;
  std::string body;  // the raw bytes, when read
};

// Errors: the URL parser's text, "URL scheme is not supported: <scheme>", "request
// timed out", or "error sending request for url (<url>): <reason>".
boost::asio::awaitable<Result<UpnpHttpResponse>> upnp_http_request(boost::asio::any_io_executor executor,
                                                                   UpnpHttpRequest request,
                                                                   std::chrono::nanoseconds limit);

}  // namespace pexolan::lan
