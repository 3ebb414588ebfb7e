// A scripted Internet Gateway Device for the UPnP tests: an SSDP responder that
// answers each search with the datagrams it is given, and an HTTP server for the
// device description and the SOAP control endpoint that records every request.
// Plain POSIX sockets and threads, independent of the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::lan::testing {

// A description offering `services` (service type, control URL) in that order.
inline std::string igd_description(const std::vector<std::pair<std::string, std::string>>& services) {
  // The Layer3Forwarding service is written first whatever the caller passes, so a reader of the
  // description must step over a service it did not ask for. An empty `services` still gives a
  // complete document holding that one entry. Texts go in unescaped, so they must already be valid
  // XML.
  std::string xml =
      "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n<device>\r\n"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\r\n<serviceList>\r\n"
      "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
      "<controlURL>/ctl/L3F</controlURL></service>\r\n";
  for (const auto& [type, control] : services) {
    xml += "<service>\r\n  <serviceType>" + type + "</serviceType>\r\n  <serviceId>urn:upnp-org:serviceId:x</serviceId>\r\n"
           "  <controlURL>" + control + "</controlURL>\r\n  <eventSubURL>/evt</eventSubURL>\r\n</service>\r\n";
  }
  xml += "</serviceList>\r\n</device>\r\n</root>\r\n";
  return xml;
}

// Two threads serve the sockets that the constructor opened, one for searches and one for HTTP.
// After construction `options_` is only read; what changes while the threads run is either atomic
// or guarded by `mutex_`, except `held_`, which belongs to the HTTP thread.
class FakeGateway {
 public:
  struct Options {
    std::string ip = "127.0.0.1";
    // Receive searches on the SSDP group 239.255.255.250:1900 (inside a namespace)
    // instead of on a port of `ip`.
    bool multicast = false;
    // Datagrams sent back to each search, in order; "{location}" becomes location().
    std::vector<std::string> ssdp_replies = {
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "USN: uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: {location}\r\n\r\n"};
    // The description body is sent along with any status, so an error status still carries a full
    // document.
    unsigned description_status = 200;
    std::string description =
        igd_description({{"urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn"}});
    // Only the starting value: it is copied into `soap_status_`, which set_soap_status() can
    // change later.
    unsigned soap_status = 200;
    bool soap_silent = false;  // take the request, never answer
  };

  // `head` holds the request line, the headers and the closing blank line; `body` holds the bytes
  // that arrived after it.
  struct Request {
    std::string method;
    std::string target;
    std::string head;
    std::string body;
  };

  // Sockets are created on the calling thread, so they belong to the network namespace that thread
  // is in at the time.
  explicit FakeGateway(Options options) : options_(std::move(options)) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (options_.multicast) {
      const int yes = 1;
      ::setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      address.sin_port = htons(1900);
      // On Linux a socket bound to one unicast address would not receive datagrams addressed to
      // the group, so this binds to any address and lets the membership below pick the interface
      // by `options_.ip`.
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ip_mreq group{};
      ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
      ::inet_pton(AF_INET, options_.ip.c_str(), &group.imr_interface);
      // The join fails if no interface can be found for that address; ready() then returns false
      // and a test can stop early.
      joined_ = ::setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    } else {
      ::inet_pton(AF_INET, options_.ip.c_str(), &address.sin_addr);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      joined_ = true;
    }
    // Outside multicast mode the port was left at 0, so the kernel chose a free one and it has to
    // be read back.
    ssdp_port_ = local_port(udp_);

    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in http{};
    http.sin_family = AF_INET;
    ::inet_pton(AF_INET, options_.ip.c_str(), &http.sin_addr);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&http), sizeof http);
    ::listen(tcp_, 16);
    http_port_ = local_port(tcp_);

    // The threads start last because they use both sockets and `http_port_`, which location() puts
    // into the search replies. The TCP socket already listens, so an early client waits in the
    // backlog.
    ssdp_thread_ = std::thread([this] { serve_ssdp(); });
    http_thread_ = std::thread([this] { serve_http(); });
  }

  ~FakeGateway() {
    // The order matters: the flag ends both loops, the joins wait for them, and only then are
    // descriptors closed. Closing earlier could leave a thread polling a number that has been
    // reused. An idle loop sees the flag within about 20 ms, a half-read request can take longer.
    stop_ = true;
    ssdp_thread_.join();
    http_thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(udp_);
    ::close(tcp_);
  }

  bool ready() const { return joined_; }
  std::uint16_t ssdp_port() const { return ssdp_port_; }
  std::uint16_t http_port() const { return http_port_; }
  std::string base() const { return "http://" + options_.ip + ":" + std::to_string(http_port_); }
  // The path must stay equal to the one serve_http() compares with, or the description is answered
  // with 404.
  std::string location() const { return base() + "/desc/root.xml"; }

  std::vector<std::string> searches() {
    // Returns a copy made under the lock, so a test can inspect it while the SSDP thread keeps
    // appending.
    std::lock_guard lock(mutex_);
    return searches_;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Applies to POST requests whose answer has not been chosen yet, which lets a test change the
  // outcome between two calls.
  void set_soap_status(unsigned status) { soap_status_ = status; }

 private:
  static std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  static bool readable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    // Errors and hang-ups also make poll() return a positive count, so true means that the next
    // call will not wait, not that data is there. A timeout gives false.
    return ::poll(&entry, 1, ms) > 0;
  }

  void serve_ssdp() {
    while (!stop_) {
      if (!readable(udp_, 20)) continue;
      char datagram[4096];
      sockaddr_in sender{};
      socklen_t size = sizeof sender;
      const ssize_t got = ::recvfrom(udp_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&sender), &size);
      if (got <= 0) continue;
      {
        // Recorded before any reply goes out, so a client that has its answer can already find its
        // search in searches().
        std::lock_guard lock(mutex_);
        searches_.emplace_back(datagram, static_cast<std::size_t>(got));
      }
      // Each reply is copied because the replacement below edits it, and the template must survive
      // for the next search. With an empty list the search is recorded but gets no answer.
      for (std::string reply : options_.ssdp_replies) {
        const std::size_t at = reply.find("{location}");
        // 10 is the length of "{location}". Only the first occurrence is replaced, and a reply
        // without it is sent as it stands.
        if (at != std::string::npos) reply.replace(at, 10, location());
        ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), size);
      }
    }
  }

  void serve_http() {
    // Connections are handled one after another with one request each, so a slow client delays the
    // next.
    while (!stop_) {
      if (!readable(tcp_, 20)) continue;
      const int fd = ::accept(tcp_, nullptr, nullptr);
      if (fd < 0) continue;
      Request request;
      std::string data;
      // The head may arrive in several pieces. Reading ends at the blank line, when the peer
      // closes, or after 2 s without data; the last piece may already contain part of the body.
      while (data.find("\r\n\r\n") == std::string::npos && readable(fd, 2000)) {
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        data.append(chunk, static_cast<std::size_t>(got));
      }
      const std::size_t end = data.find("\r\n\r\n");
      // A connection that never completes its head is closed without an answer and does not appear
      // in requests().
      if (end == std::string::npos) {
        ::close(fd);
        continue;
      }
      request.head = data.substr(0, end + 4);
      request.body = data.substr(end + 4);
      request.method = request.head.substr(0, request.head.find(' '));
      const std::size_t target_start = request.method.size() + 1;
      // For "GET /desc/root.xml HTTP/1.1" the method has 3 characters, the target starts at 4 and
      // the next space is at 18, which leaves the 14 characters of the path.
      request.target = request.head.substr(target_start, request.head.find(' ', target_start) - target_start);
      std::size_t length = 0;
      // The header is matched with exactly this spelling, 16 characters including the space.
      // Without it `length` stays 0 and the body is just what came along with the head.
      if (const std::size_t at = request.head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(request.head.substr(at + 16));
      }
      while (request.body.size() < length && readable(fd, 2000)) {
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.body.append(chunk, static_cast<std::size_t>(got));
      }
      {
        // Stored before the answer and before the silent branch, so requests() also shows calls
        // that never get a reply.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (request.method == "POST" && options_.soap_silent) {
        // Keeping the descriptor open means the client sees neither data nor a close and has to
        // run into its own timeout. The destructor closes it.
        held_.push_back(fd);
        continue;
      }
      unsigned status = 404;
      std::string body;
      if (request.method == "GET" && request.target == "/desc/root.xml") {
        status = options_.description_status;
        body = options_.description;
      } else if (request.method == "POST") {
        // Any POST target is accepted; a test checks the control URL through `Request::target`.
        // The atomic is read once, so the status line and the body agree.
        status = soap_status_;
        body = status == 200 ? "<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>"
                             : "<s:Envelope><s:Body><s:Fault><faultstring>UPnPError</faultstring></s:Fault></s:Body></s:Envelope>";
      }
      // MSG_NOSIGNAL turns a client that has already gone into a send error instead of a SIGPIPE
      // that would end the test process.
      const std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  Options options_;
  int udp_ = -1;
  int tcp_ = -1;
  bool joined_ = false;
  std::uint16_t ssdp_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::atomic<bool> stop_{false};
  // Initialised from `options_`, which therefore has to be declared before it.
  std::atomic<unsigned> soap_status_{options_.soap_status};
  std::mutex mutex_;
  std::vector<std::string> searches_;
  std::vector<Request> requests_;
  // Used without the mutex: the HTTP thread fills it, and the destructor reads it after joining
  // that thread.
  std::vector<int> held_;
  std::thread ssdp_thread_;
  std::thread http_thread_;
};

}  // namespace pexolan::lan::testing
