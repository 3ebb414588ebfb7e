// A DevTools protocol client on the browser's --remote-debugging-pipe: JSON messages
// separated by NUL bytes, written to the browser's fd 3 and read from its fd 4.
// Used from the one thread that runs its io_context.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace pexolan::webview {

class CdpPipe {
 public:
  using EventHandler =
      std::function<void(const std::string& method, const Json& params, const std::string& session_id)>;

  // `to_browser` is the write end the browser reads as fd 3, `from_browser` the read
  // end of its fd 4. A call unanswered after `call_timeout` fails.
  CdpPipe(boost::asio::io_context& io, UniqueFd to_browser, UniqueFd from_browser,
          std::chrono::milliseconds call_timeout);
  ~CdpPipe();
  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;

  // Starts reading; `on_closed` runs once when the browser's end closes.
  void start(EventHandler on_event, std::function<void()> on_closed);

  // Sends a command (to the browser, or to the attached target `session_id`); `done`
  // gets the result object, or the protocol's error message, or "the browser engine
  // has gone away" / "the browser engine did not answer <method>".
  void call(std::string_view method, Json params, std::string_view session_id, std::function<void(Result<Json>)> done);
  boost::asio::awaitable<Result<Json>> call(std::string method, Json params = {}, std::string session_id = {});

  bool closed() const { return closed_; }
  void close();

 private:
  struct Pending {
    std::string method;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Result<Json>)> done;
  };
  void read_more();
  void handle(std::string_view message);
  void write_more();
  void sweep();
  void fail_all(const std::string& text);

  boost::asio::posix::stream_descriptor out_;
  boost::asio::posix::stream_descriptor in_;
  boost::asio::steady_timer sweeper_;
  std::chrono::milliseconds call_timeout_;
  EventHandler on_event_;
  std::function<void()> on_closed_;
  std::string inbox_;
  std::array<char, 65536> chunk_{};
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Pending> pending_;
};

}  // namespace pexolan::webview
