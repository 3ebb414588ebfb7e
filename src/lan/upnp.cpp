/*
 * Finds the router's UPnP port mapping service and asks it to open and close ports. A search
 * multicasts or broadcasts an SSDP query, takes the description address from the first usable
 * answer, fetches that XML and picks the control URL out of it. The result goes into the record
 * shared by the copies of an UpnpState, where add_port_mapping and remove_port_mapping read it to
 * send their SOAP calls. Adding a mapping therefore fails until a search has succeeded. The XML is
 * searched as plain text, not parsed.
 */
#include "lan/upnp.h"

#include "common/ascii.h"
#include "common/file_replace.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "lan/lan_signaling_async.h"
#include "lan/upnp_http.h"
#include "common/web_url.h"
#include "common/unicode_case.h"

#include <arpa/inet.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <source_location>
#include <vector>

namespace pexolan::lan {

namespace {

namespace ip = boost::asio::ip;
using udp = ip::udp;

constexpr std::string_view kTimedOutText = "SSDP discovery timed out";
constexpr std::string_view kNoServiceText = "No compatible WAN IP/PPP service found in IGD description";
constexpr std::string_view kNoControlUrlText = "Failed to extract controlURL from XML";
constexpr std::string_view kSoapEnvelope =
    R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)";
constexpr std::string_view kSoapContentType = R"(text/xml; charset="utf-8")";
constexpr std::string_view kMappingDescription = "Kimbrask";
// Two hours, after which the router may drop the mapping unless it is requested again.
constexpr int kLeaseSeconds = 7200;

// The code point starting at `text[i]` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  // The shift leaves the payload bits of the lead byte: five, four or three for lengths two, three
  // and four. For E3 80 80 the mask is 0x0f, giving 3, then 0xC0, then 0x3000, the ideographic
  // space.
  char32_t code = b & (0x3f >> (length - 1));
  for (std::size_t k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3f);
  return {code, length};
}

// Trims code points with the Unicode White_Space property from both ends of valid
// UTF-8, cutting only between code points.
std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto [code, length] = decode_at(text, start);
    if (!is_unicode_white_space(code)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so the last code point is
    // decoded whole. `start` bounds the walk, and text made up of white space ends up empty.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
    if (!is_unicode_white_space(decode_at(text, begin).first)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// Escapes one byte at a time, so an ampersand it has just written is not escaped again. The bytes
// of multi-byte UTF-8 characters match no case and pass through.
void append_xml_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
}

// Leaves the Envelope, Body and action elements open; the caller appends the arguments and closes
// the three in reverse order. Both arguments go in unescaped, so they must not contain XML special
// characters.
std::string soap_head(std::string_view action, std::string_view service_type) {
  return fmt::format("<?xml version=\"1.0\"?>\r\n{}\r\n<s:Body>\r\n<u:{} xmlns:u=\"{}\">\r\n", kSoapEnvelope, action,
                     service_type);
}

asio::awaitable<Result<UpnpHttpResponse>> soap_call(asio::any_io_executor executor, UpnpState state,
                                                    std::string control_url, std::string service_type,
                                                    std::string action, std::string body) {
  UpnpHttpRequest request;
  request.method = "POST";
  request.url = std::move(control_url);
  // The header value is the service type and action joined by "#", with the double quotes as part
  // of the value.
  request.headers = {{"SOAPAction", fmt::format("\"{}#{}\"", service_type, action)},
                     {"Content-Type", std::string(kSoapContentType)}};
  request.body = std::move(body);
  // Callers judge the call by its status alone, so the answer's body is not needed.
  request.read_body = false;
  co_return co_await upnp_http_request(std::move(executor), std::move(request), state.settings().http_timeout);
}

// Runs the whole search and returns the control URL. It must run on `strand`, which the socket and
// its deadline share. The record is written only at the very end, so a failed search leaves the
// result of an earlier one in place.
asio::awaitable<Result<std::string>> search_on_strand(asio::any_io_executor strand, UpnpState state) {
  const UpnpSettings& settings = state.settings();
  udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
  // Sending to a broadcast address is refused without this option; a multicast target does not
  // need it. Each step is skipped once `ec` is set, so the first failure is the one reported.
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return fail(os_error_text(ec.value()));

  const std::string search = ssdp_search_request(settings.ssdp_target.address().to_v4());
  auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(search), settings.ssdp_target, kNoThrow);
  (void)sent;
  if (send_error) co_return fail(os_error_text(send_error.value()));

  std::vector<char> buffer(kSsdpReceiveBuffer, '\0');
  std::optional<SsdpAnswer> answer;
  {
    Deadline deadline(strand, socket, settings.ssdp_wait);
    answer = co_await await_ssdp_location(socket, buffer);
    // An answer that came in as the deadline fired still counts as a timeout.
    if (deadline.expired()) answer.reset();
  }
  socket.close(ec);
  if (!answer) co_return fail(std::string(kTimedOutText));

  UpnpHttpRequest get;
  get.url = answer->location;
  auto response = co_await upnp_http_request(strand, std::move(get), settings.http_timeout);
  if (!response) co_return response.error();
  // The trimming of the control URL needs valid UTF-8, which a device's answer need not be.
  const std::string description = utf8_lossy(response->body);

  const auto service_type = choose_service_type(description);
  if (!service_type) co_return fail(std::string(kNoServiceText));
  const auto control_path = extract_control_url(description, *service_type);
  if (!control_path) co_return fail(std::string(kNoControlUrlText));
  const auto location = parse_web_url(answer->location);
  if (!location) co_return location.error();
  // The control URL may be relative and is then resolved against the description's address: with
  // the description at /igd/desc.xml, "ctl/ip" becomes /igd/ctl/ip on the same host and port. An
  // absolute one stands by itself.
  const auto control = parse_web_url(*control_path, &*location);
  if (!control) co_return control.error();
  std::string control_url = control->serialize();

  const ip::address_v4 local_ip = local_ipv4_toward(answer->sender).value_or(ip::address_v4::loopback());
  // All four fields change in one call, so no reader sees the URL of one gateway with the service
  // type of another.
  state.with_record([&](UpnpRecord& record) {
    record.control_url = control_url;
    record.service_type = std::string(*service_type);
    record.local_ip = local_ip;
    record.available = true;
  });
  co_return control_url;
}

}  // namespace

UpnpState::UpnpState(UpnpSettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}

UpnpRecord UpnpState::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record;
}

// A log function in the settings receives messages of every level; the level filter applies only
// to the library log used in its absence.
void UpnpState::log(LogLevel level, const std::string& message) const {
  if (shared_->settings.log) {
    shared_->settings.log(level, message);
    return;
  }
  if (!library_log_enabled(level)) return;
  const auto here = std::source_location::current();
  library_log(LibraryRecord{level, std::string(kUpnpLogTarget), message, here.file_name(), here.line()});
}

// MX lets devices spread their answers over up to two seconds, so a shorter wait can miss some.
// The empty line at the end closes the request.
std::string ssdp_search_request(const ip::address_v4& group) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:1900\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "MAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n",
      group.to_string());
}

// Returns the value of the first "location:" header in any letter case, or nothing. Lines may end
// in CRLF or a bare LF. The status line is not checked; it just fails to match like any other
// line.
std::optional<std::string> ssdp_location(std::span<const char> datagram) {
  const std::string text = utf8_lossy(std::string_view(datagram.data(), datagram.size()));
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view key = "location:";
    // Keeps the comparison below from reading past a short line.
    if (line.size() < key.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < key.size(); ++i) matches = matches && ascii_lower(line[i]) == key[i];
    if (matches) return std::string(trim_unicode(line.substr(key.size())));
  }
  return std::nullopt;
}

// Keeps receiving until a datagram names a location. Other datagrams, IPv6 senders and passing
// receive errors are skipped, so the wait has no end of its own: the caller must close the socket
// or cancel the receive to stop it.
asio::awaitable<std::optional<SsdpAnswer>> await_ssdp_location(udp::socket& socket, std::span<char> buffer) {
  for (;;) {
    udp::endpoint sender;
    auto [ec, received] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender, kNoThrow);
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return std::nullopt;
    if (ec || !sender.address().is_v4()) continue;
    if (auto location = ssdp_location(buffer.first(received))) {
      co_return SsdpAnswer{std::move(*location), sender.address().to_v4()};
    }
  }
}

// The IP service wins when a description lists both, wherever each stands in the text. The result
// is one of the two constants, not a slice of `description`, so it may outlive it.
std::optional<std::string_view> choose_service_type(std::string_view description) {
  if (description.find(kWanIpService) != std::string_view::npos) return kWanIpService;
  if (description.find(kWanPppService) != std::string_view::npos) return kWanPppService;
  return std::nullopt;
}

// Looks for the control URL after the first mention of the service type, which passes over the
// URLs of services listed earlier. Each find starts where the last one ended, so the closing tag
// taken is the one that follows this opening tag.
std::optional<std::string> extract_control_url(std::string_view description, std::string_view service_type) {
  constexpr std::string_view open_tag = "<controlURL>";
  constexpr std::string_view close_tag = "</controlURL>";
  const std::size_t service = description.find(service_type);
  if (service == std::string_view::npos) return std::nullopt;
  const std::size_t open = description.find(open_tag, service);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + open_tag.size();
  const std::size_t close = description.find(close_tag, start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode(description.substr(start, close - start)));
}

// Connecting a UDP socket sends nothing; it makes the kernel choose a route, and getsockname then
// tells the local address that route uses. On a host with several interfaces this gives the one
// facing the gateway. The port has no effect on the result.
std::optional<ip::address_v4> local_ipv4_toward(const ip::address_v4& gateway) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  target.sin_addr.s_addr = htonl(gateway.to_uint());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
  return ip::address_v4(ntohl(local.sin_addr.s_addr));
}

asio::awaitable<Result<std::string>> search_upnp_gateway(UpnpState state) {
  const auto executor = co_await asio::this_coro::executor;
  // The strand keeps the receive and its deadline from running at the same time on an executor
  // with several threads.
  asio::any_io_executor strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, search_on_strand(strand, std::move(state)), asio::use_awaitable);
}

asio::awaitable<void> discover_upnp_gateway(UpnpState state) {
  // The search gets a copy of `state`, because logging still needs it afterwards. The reason for a
  // failure is dropped, as having no such gateway is ordinary.
  const Result<std::string> found = co_await search_upnp_gateway(state);
  if (found) {
    state.log(LogLevel::Info, "[UPnP] Discovered IGD gateway control URL: " + *found);
  } else {
    state.log(LogLevel::Debug, "[UPnP] No UPnP IGD gateway discovered on local network");
  }
}

// Uses the same port number outside and inside. The empty remote host admits any sender. The
// protocol is the one argument escaped here, as it is free text from the caller.
std::string add_port_mapping_body(std::string_view service_type, std::uint16_t port, std::string_view protocol,
                                  const ip::address_v4& local_ip) {
  std::string body = soap_head("AddPortMapping", service_type);
  body += "  <NewRemoteHost></NewRemoteHost>\r\n";
  body += fmt::format("  <NewExternalPort>{}</NewExternalPort>\r\n", port);
  body += "  <NewProtocol>";
  append_xml_escaped(body, protocol);
  body += "</NewProtocol>\r\n";
  body += fmt::format("  <NewInternalPort>{}</NewInternalPort>\r\n", port);
  body += fmt::format("  <NewInternalClient>{}</NewInternalClient>\r\n", local_ip.to_string());
  body += "  <NewEnabled>1</NewEnabled>\r\n";
  body += fmt::format("  <NewPortMappingDescription>{}</NewPortMappingDescription>\r\n", kMappingDescription);
  body += fmt::format("  <NewLeaseDuration>{}</NewLeaseDuration>\r\n", kLeaseSeconds);
  body += "</u:AddPortMapping>\r\n</s:Body>\r\n</s:Envelope>";
  return body;
}

std::string delete_port_mapping_body(std::string_view service_type, std::uint16_t port, std::string_view protocol) {
  std::string body = soap_head("DeletePortMapping", service_type);
  body += "  <NewRemoteHost></NewRemoteHost>\r\n";
  body += fmt::format("  <NewExternalPort>{}</NewExternalPort>\r\n", port);
  body += "  <NewProtocol>";
  append_xml_escaped(body, protocol);
  body += "</NewProtocol>\r\n";
  body += "</u:DeletePortMapping>\r\n</s:Body>\r\n</s:Envelope>";
  return body;
}

// Returns true once the gateway has answered with a 2xx status, and only then records the mapping.
// No discovered gateway, a failed request and a refusal all give false.
asio::awaitable<bool> add_port_mapping(UpnpState state, std::uint16_t port, std::string protocol) {
  struct Gateway {
    std::string control_url;
    std::string service_type;
    ip::address_v4 local_ip;
  };
  // Copies the three values out in one step, so the request uses a matching set and holds no
  // reference into the record across the co_await, during which a new search may change it.
  const auto gateway = state.with_record([](const UpnpRecord& record) -> std::optional<Gateway> {
    if (!record.control_url || !record.service_type || !record.local_ip) return std::nullopt;
    return Gateway{*record.control_url, *record.service_type, *record.local_ip};
  });
  if (!gateway) co_return false;
  // The request and the record share the upper-case form, so "tcp" and "TCP" name the same mapping
  // when it is removed.
  const std::string upper = unicode_upper(protocol);
  const auto executor = co_await asio::this_coro::executor;
  const auto response =
      co_await soap_call(executor, state, gateway->control_url, gateway->service_type, "AddPortMapping",
                         add_port_mapping_body(gateway->service_type, port, upper, gateway->local_ip));
  if (!response || response->status < 200 || response->status > 299) co_return false;
  state.with_record([&](UpnpRecord& record) {
    record.mapped.emplace(port, upper);
    state.log(LogLevel::Info, fmt::format("[UPnP] Successfully mapped external port {}/{} to local IP {}", port,
                                              protocol, gateway->local_ip.to_string()));
  });
  co_return true;
}

asio::awaitable<void> remove_port_mapping(UpnpState state, std::uint16_t port, std::string protocol) {
  const std::string upper = unicode_upper(protocol);
  const auto gateway = state.with_record([&](UpnpRecord& record) -> std::optional<std::pair<std::string, std::string>> {
    // The entry goes first, so it is gone even when no gateway is known or the request below
    // fails; its result is ignored.
    record.mapped.erase({port, upper});
    if (!record.control_url || !record.service_type) return std::nullopt;
    return std::pair{*record.control_url, *record.service_type};
  });
  if (!gateway) co_return;
  const auto executor = co_await asio::this_coro::executor;
  (void)co_await soap_call(executor, state, gateway->first, gateway->second, "DeletePortMapping",
                           delete_port_mapping_body(gateway->second, port, upper));
}

OrderedJson upnp_status(const UpnpState& state) {
  // Works on a copy, so the JSON is built from one consistent state.
  const UpnpRecord record = state.snapshot();
  OrderedJson status = OrderedJson::object();
  status["available"] = record.available;
  status["gateway"] = record.control_url ? OrderedJson(*record.control_url) : OrderedJson(nullptr);
  OrderedJson ports = OrderedJson::array();
  // Lists ports without their protocols, so a port mapped for both TCP and UDP appears twice.
  for (const auto& [port, protocol] : record.mapped) ports.push_back(port);
  status["mapped_ports"] = std::move(ports);
  return status;
}

asio::awaitable<Result<Json>> request_upnp_port(UpnpState state, std::uint16_t port, std::string protocol) {
  const bool mapped = co_await add_port_mapping(std::move(state), port, std::move(protocol));
  // A failed mapping is reported as the value false, not as an error.
  co_return Json(mapped);
}

asio::awaitable<Result<OrderedJson>> get_upnp_status(UpnpState state) { co_return upnp_status(state); }

}  // namespace pexolan::lan
