// UPnP gateway discovery and port mapping against a scripted gateway: on
// 127.0.0.1 with the search sent to the gateway's own port, and once over real
// SSDP multicast between two network namespaces.
#include "common/runtime.h"
#include "lan/upnp.h"
#include "netns_fixture.h"
#include "requirements.h"
#include "upnp_test_gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace pexolan::lan {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::igd_description;

// Every record the module reported, as "LEVEL message".
class LogLines {
 public:
  // The returned closure captures this, so the object must outlive every state that holds the
  // sink. Levels besides Info and Debug become "OTHER", which makes an exact comparison of lines
  // fail on an unexpected level.
  UpnpLogSink sink() {
    return [this](LogLevel level, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back((level == LogLevel::Info ? "INFO " : level == LogLevel::Debug ? "DEBUG " : "OTHER ") +
                       message);
    };
  }
  // Returns a copy taken under the lock, so a test can read it while the sink goes on appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// ---- Pieces ------------------------------------------------------------------------

TEST(SsdpSearch, IsTheExactDatagram) {
  // The function gets an address and no port, so HOST does not follow the port a datagram is
  // really sent to. The loopback tests search on the fake gateway's own port and still expect the
  // text built from the address alone.
  const std::string request = ssdp_search_request(asio::ip::make_address_v4("239.255.255.250"));
  EXPECT_EQ(request,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
  // The five header lines with their CRLFs make 21 + 28 + 57 + 22 + 7 = 135 bytes; the blank line
  // that ends the request adds the last two.
  EXPECT_EQ(request.size(), 137u);
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores. For location, nullopt means that no such header line was
// found, while an empty string means the line was there without a value.
struct LocationCase {
  const char* name;
  std::string datagram;
  std::optional<std::string> location;
};

class SsdpLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(SsdpLocation, FirstLocationLineInAnyCase) {
  EXPECT_EQ(ssdp_location(GetParam().datagram), GetParam().location);
}

// The name must start its line and be followed directly by a colon, so the indented row,
// "Locations:" and a bare "Location" give nothing. Trimming follows Unicode: the row with C2 A0,
// E3 80 80 and E2 80 A8 loses a no-break space, an ideographic space and a line separator, while a
// blank inside the value stays. The byte FF is not valid UTF-8 and comes back as U+FFFD, the bytes
// EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Table, SsdpLocation,
    ::testing::Values(
        LocationCase{"upper_case", "HTTP/1.1 200 OK\r\nLOCATION: http://a/x\r\n\r\n", "http://a/x"},
        LocationCase{"capitalised_no_blank", "HTTP/1.1 200 OK\r\nLocation:http://a/x\r\n", "http://a/x"},
        LocationCase{"lower_case_first_line", "location: http://a/x", "http://a/x"},
        LocationCase{"any_status_line", "NOTIFY * HTTP/1.1\nST: x\nlOcAtIoN:  http://a/y  \n", "http://a/y"},
        LocationCase{"first_of_two", "Location: http://a/1\r\nLocation: http://a/2\r\n", "http://a/1"},
        LocationCase{"unicode_white_space_trimmed", "LOCATION:\xC2\xA0\xE3\x80\x80http://a/z\xE2\x80\xA8\r\n", "http://a/z"},
        LocationCase{"inner_blank_kept", "LOCATION: http://a/ b\r\n", "http://a/ b"},
        LocationCase{"empty_value", "LOCATION:\r\n", ""},
        LocationCase{"invalid_utf8_replaced", "LOCATION: http://a/\xFF\r\n", "http://a/\xEF\xBF\xBD"},
        LocationCase{"no_location", "HTTP/1.1 200 OK\r\nST: x\r\nUSN: y\r\n\r\n", std::nullopt},
        LocationCase{"indented_header", "HTTP/1.1 200 OK\r\n LOCATION: http://a/\r\n", std::nullopt},
        LocationCase{"other_header_name", "Locations: http://a/\r\n", std::nullopt},
        LocationCase{"too_short", "Location", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IgdDescription, TheIpServiceWinsWhateverTheOrder) {
  // PPP is listed first on purpose: taking the first service in document order would choose "/ppp"
  // and fail here.
  const std::string both = igd_description({{std::string(kWanPppService), "/ppp"}, {std::string(kWanIpService), "/ip"}});
  EXPECT_EQ(choose_service_type(both), kWanIpService);
  EXPECT_EQ(extract_control_url(both, kWanIpService), "/ip");
  const std::string ppp = igd_description({{std::string(kWanPppService), "/ppp"}});
  EXPECT_EQ(choose_service_type(ppp), kWanPppService);
  EXPECT_EQ(extract_control_url(ppp, kWanPppService), "/ppp");
  // Differs from the accepted type only in its final digit, so a match on the name without the
  // version would wrongly accept it.
  EXPECT_EQ(choose_service_type(igd_description({{"urn:schemas-upnp-org:service:WANIPConnection:2", "/v2"}})),
            std::nullopt);
}

TEST(IgdDescription, ControlUrlIsTheOneAfterTheServiceTrimmed) {
  const std::string type(kWanIpService);
  // The search for the tag begins after the service type, which is why "/before" is passed over
  // although it comes first in the text.
  EXPECT_EQ(extract_control_url("<controlURL>/before</controlURL>" + type + "<controlURL> \r\n\t/ctl \n</controlURL>", type),
            "/ctl");
  // An empty element is a found value, "", whereas a missing closing tag, a tag in another case or
  // an absent service type gives nullopt. Callers need the difference, because an empty control
  // URL still resolves to the description's own address.
  EXPECT_EQ(extract_control_url(type + "<controlURL></controlURL>", type), "");
  EXPECT_EQ(extract_control_url(type + "<controlURL>/open", type), std::nullopt);
  EXPECT_EQ(extract_control_url(type + "<controlurl>/x</controlurl>", type), std::nullopt);
  EXPECT_EQ(extract_control_url("<controlURL>/x</controlURL>", type), std::nullopt);
}

TEST(LocalAddress, TowardLoopbackIsLoopback) {
  EXPECT_EQ(local_ipv4_toward(asio::ip::make_address_v4("127.0.0.1")), asio::ip::make_address_v4("127.0.0.1"));
}

TEST(LocalAddress, NothingWhereNoRouteLeads) {
  std::optional<asio::ip::address_v4> found = asio::ip::address_v4::any();
  std::string problem;
  // A network namespace belongs to a thread, so the switch happens on a throwaway one and the
  // test's own thread stays where it was. A failure is carried out as text, because a skip must be
  // decided in the test body and not inside the lambda.
  std::thread isolated([&] {
    auto scope = pexolan::testing::enter_new_namespace();
    if (!scope) {
      problem = scope.error().text();
      return;
    }
    found = local_ipv4_toward(asio::ip::make_address_v4("10.1.2.3"));
  });
  // Both captured variables are read only after this join, so they need no lock.
  isolated.join();
  if (!problem.empty()) {
    PEXOLAN_SKIP_OR_FAIL("network namespaces cannot be made here: " << problem);
  }
  EXPECT_EQ(found, std::nullopt);
}

TEST(SoapBodies, AddAndDeleteAreExact) {
  // Compared as a whole, so indentation, CRLFs and the missing line end after the envelope all
  // count. The single port argument fills both the external and the internal port, and the lease
  // is in seconds: 7200 is two hours.
  EXPECT_EQ(add_port_mapping_body(kWanIpService, 5000, "UDP", asio::ip::make_address_v4("192.168.1.20")),
            "<?xml version=\"1.0\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
            "<s:Body>\r\n"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
            "  <NewRemoteHost></NewRemoteHost>\r\n"
            "  <NewExternalPort>5000</NewExternalPort>\r\n"
            "  <NewProtocol>UDP</NewProtocol>\r\n"
            "  <NewInternalPort>5000</NewInternalPort>\r\n"
            "  <NewInternalClient>192.168.1.20</NewInternalClient>\r\n"
            "  <NewEnabled>1</NewEnabled>\r\n"
            "  <NewPortMappingDescription>Kimbrask</NewPortMappingDescription>\r\n"
            "  <NewLeaseDuration>7200</NewLeaseDuration>\r\n"
            "</u:AddPortMapping>\r\n"
            "</s:Body>\r\n"
            "</s:Envelope>");
  // The namespace on the action element follows the service type passed in, here PPP. A deletion
  // names the mapping by remote host, external port and protocol, so it takes no client address.
  EXPECT_EQ(delete_port_mapping_body(kWanPppService, 65535, "TCP"),
            "<?xml version=\"1.0\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
            "<s:Body>\r\n"
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">\r\n"
            "  <NewRemoteHost></NewRemoteHost>\r\n"
            "  <NewExternalPort>65535</NewExternalPort>\r\n"
            "  <NewProtocol>TCP</NewProtocol>\r\n"
            "</u:DeletePortMapping>\r\n"
            "</s:Body>\r\n"
            "</s:Envelope>");
}

TEST(SoapBodies, TheProtocolTextIsEscaped) {
  // The text tries to close its own element and open another. Escaping all five XML special
  // characters keeps it as plain content; unescaped, it would change the structure of the request.
  const std::string body = add_port_mapping_body(kWanIpService, 1, "</NEWPROTOCOL><X>&\"'", asio::ip::address_v4::loopback());
  EXPECT_NE(body.find("<NewProtocol>&lt;/NEWPROTOCOL&gt;&lt;X&gt;&amp;&quot;&apos;</NewProtocol>"), std::string::npos)
      << body;
}

// ---- Discovery on loopback -----------------------------------------------------------

class UpnpLoopback : public ::testing::Test {
 protected:
  // Sends the search straight to the fake gateway's port on loopback instead of to the multicast
  // group, with short limits so that the cases that must time out end quickly. The sink points
  // into log_, so a state made here must not be used after the fixture is gone.
  UpnpState state_for(const FakeGateway& gateway, std::chrono::nanoseconds wait = 500ms) {
    UpnpSettings settings;
    settings.ssdp_target = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), gateway.ssdp_port());
    settings.ssdp_wait = wait;
    settings.http_timeout = 500ms;
    settings.log = log_.sink();
    return UpnpState(std::move(settings));
  }
  // Runs the search that returns its error, for tests that check the text; discover_upnp_gateway
  // is instead judged by the state and the log. The state goes in by value, but copies share one
  // record, so the caller's handle sees what was found.
  Result<std::string> search(UpnpState state) { return runtime_.block_on(search_upnp_gateway(std::move(state))); }

  Runtime runtime_{2, 1};
  LogLines log_;
};

TEST_F(UpnpLoopback, FindsTheGatewayAndRecordsItOnce) {
  FakeGateway gateway({});
  UpnpState state = state_for(gateway);
  runtime_.block_on(discover_upnp_gateway(state));
  const UpnpRecord record = state.snapshot();
  EXPECT_TRUE(record.available);
  EXPECT_EQ(record.control_url, gateway.base() + "/ctl/IPConn");
  EXPECT_EQ(record.service_type, std::string(kWanIpService));
  EXPECT_EQ(record.local_ip, asio::ip::make_address_v4("127.0.0.1"));
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO [UPnP] Discovered IGD gateway control URL: " + gateway.base() +
                                                    "/ctl/IPConn"});
  // One datagram and one GET are the entire exchange. The size is asserted before indexing,
  // because a plain EXPECT would go on to read element 0 of an empty vector.
  ASSERT_EQ(gateway.searches().size(), 1u);
  EXPECT_EQ(gateway.searches()[0], ssdp_search_request(asio::ip::make_address_v4("127.0.0.1")));
  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(gateway.requests()[0].method, "GET");
  EXPECT_EQ(gateway.requests()[0].target, "/desc/root.xml");
  // A copy of the handle sees the same record.
  const UpnpState copy = state;
  EXPECT_TRUE(copy.snapshot().available);
}

struct ControlCase {
  const char* name;
  std::string control;
  std::string expected_suffix;  // after the gateway's base URL, or a whole URL
};

// Takes the gateway helpers from the fixture and only the parameter interface from gtest;
// TestWithParam would bring in a second Test base.
class ControlUrlResolution : public UpnpLoopback, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlUrlResolution, AgainstTheLocation) {
  FakeGateway::Options options;
  options.description = igd_description({{std::string(kWanIpService), GetParam().control}});
  FakeGateway gateway(options);
  const auto found = search(state_for(gateway));
  ASSERT_TRUE(found) << found.error().text();
  // A suffix starting with "http" is taken as the complete URL; anything else is appended to the
  // gateway's base, so it has to begin with a slash.
  const std::string expected =
      GetParam().expected_suffix.starts_with("http") ? GetParam().expected_suffix : gateway.base() + GetParam().expected_suffix;
  EXPECT_EQ(*found, expected);
}

// The description lives at /desc/root.xml and serves as the base: "ctl/IPConn" replaces its last
// segment and gives /desc/ctl/IPConn, "/ctl/IPConn" replaces the whole path, and an empty
// reference resolves to the description's address itself.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlUrlResolution,
    ::testing::Values(ControlCase{"absolute_path", "/ctl/IPConn", "/ctl/IPConn"},
                      ControlCase{"relative_path", "ctl/IPConn", "/desc/ctl/IPConn"},
                      ControlCase{"absolute_url", "http://10.0.0.1:1780/ctl", "http://10.0.0.1:1780/ctl"},
                      ControlCase{"blanks_and_line_breaks", "\r\n   /ctl/x \t\r\n", "/ctl/x"},
                      ControlCase{"empty_is_the_location", "", "/desc/root.xml"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpnpLoopback, APppOnlyGatewayIsUsedAndA404DescriptionIsStillSearched) {
  FakeGateway::Options options;
  // The body decides, not the status: a 404 whose body names a usable service counts as a gateway.
  options.description_status = 404;
  options.description = igd_description({{std::string(kWanPppService), "/ctl/PPP"}});
  FakeGateway gateway(options);
  UpnpState state = state_for(gateway);
  ASSERT_TRUE(search(state));
  EXPECT_EQ(state.snapshot().service_type, std::string(kWanPppService));
}

TEST_F(UpnpLoopback, DatagramsWithoutLocationAreSkippedWithinTheWait) {
  FakeGateway::Options options;
  // Only the third reply has a Location line, so success shows that the first two, one of them not
  // even valid UTF-8, neither end the wait nor fail the search.
  options.ssdp_replies = {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", "garbage \xFF\xFE",
                          "HTTP/1.1 200 OK\r\nlocation:{location}\r\n\r\n"};
  FakeGateway gateway(options);
  const auto found = search(state_for(gateway));
  ASSERT_TRUE(found) << found.error().text();
}

// Setup changes a default set of options that would otherwise lead to a successful discovery, so
// each row breaks one thing.
struct FailureCase {
  const char* name;
  std::function<void(FakeGateway::Options&)> setup;
  std::string error;  // exact, or a prefix ending in "*"
};

class DiscoveryFailure : public UpnpLoopback, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DiscoveryFailure, LeavesTheStateEmptyAndLogsOneDebugLine) {
  FakeGateway::Options options;
  GetParam().setup(options);
  FakeGateway gateway(options);
  UpnpState state = state_for(gateway, 200ms);
  // The failure is run twice: here for its error text, and below through discover_upnp_gateway for
  // the state and the log. The single line expected after both runs also shows that this first
  // call logs nothing when it fails.
  const auto found = search(state);
  ASSERT_FALSE(found);
  const std::string& error = GetParam().error;
  if (error.ends_with('*')) {
    // Drops the star and compares the start only, for messages that end in text from the operating
    // system.
    EXPECT_TRUE(found.error().text().starts_with(error.substr(0, error.size() - 1))) << found.error().text();
  } else {
    EXPECT_EQ(found.error().text(), error);
  }
  runtime_.block_on(discover_upnp_gateway(state));
  const UpnpRecord record = state.snapshot();
  EXPECT_FALSE(record.available);
  EXPECT_EQ(record.control_url, std::nullopt);
  EXPECT_EQ(record.service_type, std::nullopt);
  EXPECT_EQ(record.local_ip, std::nullopt);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"DEBUG [UPnP] No UPnP IGD gateway discovered on local network"});
  EXPECT_EQ(runtime_.block_on(get_upnp_status(state))->dump(), R"({"available":false,"gateway":null,"mapped_ports":[]})");
}

// The rows follow the steps of a search: waiting for a reply, fetching the description, choosing a
// service, resolving its control URL. An empty Location differs from a missing one: the missing
// line is skipped until the wait runs out, while the empty value is accepted and then fails as a
// URL.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryFailure,
    ::testing::Values(
        FailureCase{"no_answer", [](auto& o) { o.ssdp_replies = {}; }, "SSDP discovery timed out"},
        FailureCase{"no_location_line", [](auto& o) { o.ssdp_replies = {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n"}; },
                    "SSDP discovery timed out"},
        FailureCase{"version_2_only",
                    [](auto& o) { o.description = igd_description({{"urn:schemas-upnp-org:service:WANIPConnection:2", "/c"}}); },
                    "No compatible WAN IP/PPP service found in IGD description"},
        FailureCase{"404_without_service",
                    [](auto& o) {
                      // The expected error is about the missing service and not the status,
                      // matching the test above where a 404 with a usable body succeeds.
                      o.description_status = 404;
                      o.description = "<html>Not Found</html>";
                    },
                    "No compatible WAN IP/PPP service found in IGD description"},
        FailureCase{"no_control_url",
                    [](auto& o) { o.description = std::string(kWanIpService) + "<controlURL>/never closed"; },
                    "Failed to extract controlURL from XML"},
        FailureCase{"empty_location", [](auto& o) { o.ssdp_replies = {"HTTP/1.1 200 OK\r\nLOCATION: \r\n\r\n"}; },
                    "relative URL without a base"},
        FailureCase{"https_location",
                    [](auto& o) { o.ssdp_replies = {"HTTP/1.1 200 OK\r\nLOCATION: https://127.0.0.1:1/x\r\n\r\n"}; },
                    "URL scheme is not supported: https"},
        FailureCase{"location_refused",
                    [](auto& o) { o.ssdp_replies = {"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:1/x\r\n\r\n"}; },
                    "error sending request for url (http://127.0.0.1:1/x): *"},
        FailureCase{"bad_control_url",
                    [](auto& o) { o.description = igd_description({{std::string(kWanIpService), "http://[::1/"}}); },
                    "invalid IPv6 address"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Port mapping ----------------------------------------------------------------------

class UpnpMapping : public UpnpLoopback {
 protected:
  // The gateway comes first because the state needs its port, and the search fills the state so
  // that each test starts with a known control URL. A failed assertion here keeps the test body
  // from running.
  void SetUp() override {
    gateway_ = std::make_unique<FakeGateway>(FakeGateway::Options{});
    state_.emplace(state_for(*gateway_));
    ASSERT_TRUE(search(*state_));
  }
  // Separates two outcomes: a refused mapping is a normal JSON false, while an error result also
  // fails the test. The && keeps an error from being dereferenced.
  bool request(std::uint16_t port, const std::string& protocol) {
    const auto answer = runtime_.block_on(request_upnp_port(*state_, port, protocol));
    EXPECT_TRUE(answer);
    return answer && answer->get<bool>();
  }
  // The gateway has also recorded the GET for its description made during SetUp, so counts of SOAP
  // calls must leave that out.
  std::vector<FakeGateway::Request> posts() {
    std::vector<FakeGateway::Request> out;
    for (auto& r : gateway_->requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<FakeGateway> gateway_;
  std::optional<UpnpState> state_;
};

TEST_F(UpnpMapping, AcceptedMappingSendsTheSoapCallAndRecordsTheUpperCasedPair) {
  EXPECT_TRUE(request(5000, "udp"));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/ctl/IPConn");
  // The CRLFs on both sides make this match a complete header line, including the spelling of the
  // name and the quotes around the value.
  EXPECT_NE(sent[0].head.find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"),
            std::string::npos)
      << sent[0].head;
  EXPECT_NE(sent[0].head.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos) << sent[0].head;
  EXPECT_NE(sent[0].head.find("\r\nHost: 127.0.0.1:" + std::to_string(gateway_->http_port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(sent[0].body, add_port_mapping_body(kWanIpService, 5000, "UDP", asio::ip::address_v4::loopback()));
  EXPECT_EQ(state_->snapshot().mapped, (std::set<std::pair<std::uint16_t, std::string>>{{5000, "UDP"}}));
  // The log keeps the protocol as the caller wrote it, "udp", while the record and the SOAP body
  // hold "UDP".
  EXPECT_EQ(log_.lines().back(), "INFO [UPnP] Successfully mapped external port 5000/udp to local IP 127.0.0.1");
}

TEST_F(UpnpMapping, PairsAreRecordedOnceAndPortsListedPerProtocol) {
  EXPECT_TRUE(request(5000, "TCP"));
  EXPECT_TRUE(request(5000, "Tcp"));
  // A pair that is already recorded is still sent again: two calls reach the gateway, but "TCP"
  // and "Tcp" leave one entry in the set.
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(state_->snapshot().mapped.size(), 1u);
  EXPECT_TRUE(request(5000, "udp"));
  // The list has one port for each recorded pair, so 5000 appears twice, once for TCP and once for
  // UDP.
  EXPECT_EQ(runtime_.block_on(get_upnp_status(*state_))->dump(),
            R"({"available":true,"gateway":")" + gateway_->base() + R"(/ctl/IPConn","mapped_ports":[5000,5000]})");
}

TEST_F(UpnpMapping, AFaultOrAnUnknownProtocolGivesFalseAndNoPair) {
  gateway_->set_soap_status(500);
  EXPECT_FALSE(request(5000, "TCP"));
  EXPECT_FALSE(request(5000, "sctp"));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // The protocol is not checked locally: even "sctp" goes out, and the false result comes from the
  // gateway's 500.
  EXPECT_NE(sent[1].body.find("<NewProtocol>SCTP</NewProtocol>"), std::string::npos);
  EXPECT_TRUE(state_->snapshot().mapped.empty());
}

TEST_F(UpnpMapping, ProtocolIsUpperCasedByUnicodeRulesAndEscapedOnTheWire) {
  // Bytes C3 9F are the sharp s, whose upper case is the two letters SS. The literal is split
  // there because the following "e" is a hex digit and would be read as part of the escape. The
  // wire carries the escaped text, the record the plain one.
  EXPECT_TRUE(request(7, "stra\xC3\x9F" "e<&>"));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("<NewProtocol>STRASSE&lt;&amp;&gt;</NewProtocol>"), std::string::npos) << sent[0].body;
  EXPECT_EQ(state_->snapshot().mapped, (std::set<std::pair<std::uint16_t, std::string>>{{7, "STRASSE<&>"}}));
}

TEST_F(UpnpMapping, RemovalForgetsThePairAndAlwaysAsksTheGateway) {
  ASSERT_TRUE(request(6000, "tcp"));
  // Set after the mapping succeeded, so only the deletions are refused; the pair must be forgotten
  // all the same.
  gateway_->set_soap_status(500);
  runtime_.block_on(remove_port_mapping(*state_, 6000, "tcp"));
  EXPECT_TRUE(state_->snapshot().mapped.empty());
  runtime_.block_on(remove_port_mapping(*state_, 6001, "udp"));  // never recorded
  const auto sent = posts();
  // One addition and two deletions: the pair that was never recorded is sent to the gateway too.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].head.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\""),
            std::string::npos);
  EXPECT_EQ(sent[1].body, delete_port_mapping_body(kWanIpService, 6000, "TCP"));
  EXPECT_EQ(sent[2].body, delete_port_mapping_body(kWanIpService, 6001, "UDP"));
}

TEST_F(UpnpLoopback, BeforeDiscoveryNothingIsSentAndLaterCallsSucceed) {
  FakeGateway gateway({});
  UpnpState state = state_for(gateway);
  // Without a control URL there is nowhere to send the call, so the answer is a plain false
  // instead of an error. The early calls leave nothing behind: the same state works once the
  // search below has filled it.
  EXPECT_EQ(runtime_.block_on(request_upnp_port(state, 5000, "TCP"))->dump(), "false");
  runtime_.block_on(remove_port_mapping(state, 5000, "TCP"));
  EXPECT_TRUE(gateway.requests().empty());
  EXPECT_EQ(upnp_status(state).dump(), R"({"available":false,"gateway":null,"mapped_ports":[]})");
  ASSERT_TRUE(search(state));
  EXPECT_EQ(runtime_.block_on(request_upnp_port(state, 5000, "TCP"))->dump(), "true");
}

TEST_F(UpnpLoopback, ASilentGatewayTimesOut) {
  FakeGateway::Options options;
  options.soap_silent = true;
  FakeGateway gateway(options);
  UpnpState state = state_for(gateway);
  ASSERT_TRUE(search(state));
  // Only the SOAP call goes unanswered, as the search before it succeeds. The 500 ms http_timeout
  // from state_for ends the wait.
  EXPECT_EQ(runtime_.block_on(request_upnp_port(state, 5000, "TCP"))->dump(), "false");
  EXPECT_TRUE(state.snapshot().mapped.empty());
}

TEST_F(UpnpLoopback, AGatewayThatWentAwayGivesFalse) {
  // The gateway is destroyed when the lambda returns, while the state keeps its control URL. The
  // lambda uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  UpnpState state = [&] {
    FakeGateway gateway({});
    UpnpState found = state_for(gateway);
    EXPECT_TRUE(search(found));
    return found;
  }();
  EXPECT_EQ(runtime_.block_on(request_upnp_port(state, 5000, "TCP"))->dump(), "false");
}

// ---- Real SSDP multicast between two namespaces ----------------------------------------

class UpnpNetwork : public pexolan::testing::LanNetworkTest {
 protected:
  // Two namespaces are enough: index 1 holds the gateway and index 0 the side that searches.
  pexolan::testing::LanNetworkOptions network_options() const override { return {2, 9}; }
};

TEST_F(UpnpNetwork, DiscoveryOverMulticastThenMapping) {
  std::unique_ptr<FakeGateway> gateway;
  {
    // A socket stays in the namespace where it was opened, so the gateway built here keeps serving
    // namespace 1 after the scope has ended.
    auto scope = net().enter(1);
    ASSERT_TRUE(scope) << scope.error().text();
    FakeGateway::Options options;
    options.ip = net().address(1);
    options.multicast = true;
    gateway = std::make_unique<FakeGateway>(options);
    ASSERT_TRUE(gateway->ready());
  }
  std::unique_ptr<Runtime> runtime;
  {
    // New threads inherit the network namespace of the thread that starts them. The runtime is
    // therefore built inside namespace 0; built outside, its threads would search the host's
    // network and miss the gateway.
    auto scope = net().enter(0);
    ASSERT_TRUE(scope) << scope.error().text();
    runtime = std::make_unique<Runtime>(2, 1);
  }
  LogLines log;
  UpnpSettings settings;  // the real SSDP group and port
  settings.log = log.sink();
  UpnpState state(std::move(settings));
  runtime->block_on(discover_upnp_gateway(state));
  const UpnpRecord record = state.snapshot();
  ASSERT_TRUE(record.available) << (log.lines().empty() ? "" : log.lines()[0]);
  EXPECT_EQ(record.control_url, gateway->base() + "/ctl/IPConn");
  // The recorded address is namespace 0's own, which shows that the search left from there and not
  // from the host.
  EXPECT_EQ(record.local_ip, asio::ip::make_address_v4(net().address(0)));
  ASSERT_EQ(gateway->searches().size(), 1u);
  EXPECT_EQ(gateway->searches()[0], ssdp_search_request(asio::ip::make_address_v4("239.255.255.250")));

  EXPECT_EQ(runtime->block_on(request_upnp_port(state, 5000, "tcp"))->dump(), "true");
  const auto requests = gateway->requests();
  // The first request is the GET for the description and the second the mapping, which must name
  // namespace 0's address as the client to forward to.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("<NewInternalClient>" + net().address(0) + "</NewInternalClient>"), std::string::npos);
  // Locals are destroyed in reverse order, so log and state would go before the runtime. Resetting
  // it here ends it while the log behind the sink still exists.
  runtime.reset();
}

}  // namespace
}  // namespace pexolan::lan
