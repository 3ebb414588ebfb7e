// A WebRTC viewer in headless Chromium for tests: a page of the test's own, served
// by a small HTTP server on 127.0.0.1 of the test's network namespace, that answers
// an offer with RTCPeerConnection, trades candidates through the server and reports
// its state and getStats figures back.
//
// WebRTC in Chromium gathers no candidates on loopback alone, so every test binary
// that uses it runs inside one private namespace (ViewerNamespace, a GoogleTest
// environment entered before any WebRTC object exists, so every thread of the stack
// lives in it).
#pragma once

#include "common/result.h"
#include "fixtures.h"
#include "netns_fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::testing {

using nlohmann::json;

// The private network of a test binary: namespace 0 of a LanNetwork, entered by the
// main thread for the whole run.
class ViewerNamespace : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // Null when namespaces cannot be made here.
  static LanNetwork* network();
  static std::optional<std::string> unavailable();
};

struct ViewerOptions {
  json ice_servers = json::array();
  bool relay_only = false;
  // Channel labels on which the page sends "hello <label>" and 300 pattern bytes once open.
  bool greet_on_channels = true;
  // Channels the page creates itself as pre-negotiated: [{label, id, ordered, maxRetransmits?}].
  json negotiated_channels = json::array();
};

class BrowserViewer {
 public:
  // Starts the server and Chromium; fails when Chromium is missing.
  static Result<std::unique_ptr<BrowserViewer>> start(ViewerOptions options = {});
  ~BrowserViewer();
  BrowserViewer(const BrowserViewer&) = delete;
  BrowserViewer& operator=(const BrowserViewer&) = delete;

  // Hands the offer to the page.
  void offer(std::string sdp);
  // The page's answer, once it made one.
  std::optional<std::string> wait_answer(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Candidates the page gathered (RTCIceCandidateInit objects), from index `from`.
  std::vector<json> page_candidates(std::size_t from = 0);
  // A candidate of the native side for the page.
  void add_candidate(json candidate);
  // The latest report of the page, waiting until `accept` holds for one.
  std::optional<json> wait_report(const std::function<bool(const json&)>& accept,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  json last_report();
  // Asks the page to send `text` (or, when binary, its bytes) on the channel `label`.
  void send_on_channel(const std::string& label, const std::string& text, bool binary);
  void send_bytes_on_channel(const std::string& label, const std::vector<std::uint8_t>& bytes);
  // How the page records a binary message it received.
  static std::uint32_t page_checksum(const std::vector<std::uint8_t>& bytes);
  // Closes the page's peer connection.
  void close_peer();
  std::string browser_output() const;

 private:
  BrowserViewer() = default;
  void serve();
  std::string handle(const std::string& method, const std::string& path, const std::string& body);

  ViewerOptions options_;
  TempDir profile_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
  std::optional<BackgroundProcess> browser_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> offer_;
  std::optional<std::string> answer_;
  std::vector<json> page_candidates_;
  std::vector<json> native_candidates_;
  std::vector<json> commands_;
  json report_;
};

}  // namespace pexolan::testing
