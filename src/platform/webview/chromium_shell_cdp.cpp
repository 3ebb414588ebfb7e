/*
 * Speaks the DevTools protocol over two pipe descriptors and matches numbered replies to the calls
 * waiting for them. A call gets an id, an entry in pending_ and a place in outbox_; read_more()
 * collects the browser's bytes, cuts them at NUL bytes and has handle() finish the waiting call or
 * pass an event on. sweep() fails calls whose deadline has passed, and close() fails the rest.
 * Nothing here is locked, so calls, callbacks and asio handlers must share the one thread that
 * drives the io_context.
 */
#include "platform/webview/chromium_shell_cdp.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <nlohmann/json.hpp>

namespace pexolan::webview {

namespace asio = boost::asio;

namespace {
constexpr const char* kGoneText = "the browser engine has gone away";
}

CdpPipe::CdpPipe(asio::io_context& io, UniqueFd to_browser, UniqueFd from_browser,
                 std::chrono::milliseconds call_timeout)
    : out_(io), in_(io), sweeper_(io), call_timeout_(call_timeout) {
  // Asio owns descriptors of its own; the given ones close with their owners.
  boost::system::error_code ec;
  // Duplicated with close-on-exec, so that a child exec'd later does not inherit the pipe and hold
  // its ends open.
  const int out_fd = ::fcntl(to_browser.get(), F_DUPFD_CLOEXEC, 0);
  const int in_fd = ::fcntl(from_browser.get(), F_DUPFD_CLOEXEC, 0);
  if (out_fd >= 0) out_.assign(out_fd, ec);
  if (in_fd >= 0) in_.assign(in_fd, ec);
  // Without both ends the pipe starts out closed, and call() fails at once instead of queueing.
  if (out_fd < 0 || in_fd < 0) closed_ = true;
}

CdpPipe::~CdpPipe() {
  // Pending callbacks are dropped, not called: their owners are being torn down too.
  pending_.clear();
  closed_ = true;
  boost::system::error_code ec;
  out_.close(ec);
  in_.close(ec);
  sweeper_.cancel();
}

void CdpPipe::start(EventHandler on_event, std::function<void()> on_closed) {
  on_event_ = std::move(on_event);
  on_closed_ = std::move(on_closed);
  read_more();
  sweep();
}

void CdpPipe::close() {
  boost::system::error_code ec;
  out_.close(ec);
  in_.close(ec);
  sweeper_.cancel();
  // Marked closed before the callbacks run, so a call made from one of them fails at once rather
  // than joining pending_. Running on_closed_ is left to read_more() and write_more(), which do it
  // when they find the pipe broken.
  if (!closed_) {
    closed_ = true;
    fail_all(kGoneText);
  }
}

void CdpPipe::fail_all(const std::string& text) {
  // Moved out first: a callback may re-enter and must not change the map being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, call] : pending) {
    if (call.done) call.done(fail(text));
  }
}

void CdpPipe::read_more() {
  in_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == asio::error::operation_aborted && closed_) return;
      const bool was_open = !closed_;
      close();
      if (was_open && on_closed_) on_closed_();
      return;
    }
    inbox_.append(chunk_.data(), n);
    std::size_t start = 0;
    // One read can end in the middle of a message: from {a}NUL{b the loop handles {a} and leaves
    // {b for the next read to complete.
    for (std::size_t end; (end = inbox_.find('\0', start)) != std::string::npos; start = end + 1) {
      handle(std::string_view(inbox_).substr(start, end - start));
      if (closed_) return;
    }
    inbox_.erase(0, start);
    read_more();
  });
}

void CdpPipe::handle(std::string_view message) {
  Json j = Json::parse(message, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  if (auto id = j.find("id"); id != j.end() && id->is_number_unsigned()) {
    auto found = pending_.find(id->get<std::uint64_t>());
    // A reply that comes after sweep() gave up on its call finds no entry and is dropped.
    if (found == pending_.end()) return;
    auto done = std::move(found->second.done);
    pending_.erase(found);
    if (!done) return;
    if (auto error = j.find("error"); error != j.end()) {
      std::string text = error->is_object() && error->contains("message") && (*error)["message"].is_string()
                             ? (*error)["message"].get<std::string>()
                             : std::string("protocol error");
      done(fail(std::move(text)));
      return;
    }
    auto result = j.find("result");
    done(result == j.end() ? Json::object() : std::move(*result));
    return;
  }
  auto method = j.find("method");
  if (method == j.end() || !method->is_string() || !on_event_) return;
  static const Json kEmpty = Json::object();
  auto params = j.find("params");
  auto session = j.find("sessionId");
  on_event_(method->get<std::string>(), params == j.end() ? kEmpty : *params,
            session != j.end() && session->is_string() ? session->get<std::string>() : std::string());
}

void CdpPipe::call(std::string_view method, Json params, std::string_view session_id,
                   std::function<void(Result<Json>)> done) {
  if (closed_) {
    if (done) done(fail(kGoneText));
    return;
  }
  const std::uint64_t id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  pending_.emplace(id, Pending{std::string(method), std::chrono::steady_clock::now() + call_timeout_, std::move(done)});
  // JSON escapes a NUL inside a string, so the raw one added below can only mean the end of the
  // message. Invalid UTF-8 is replaced instead of throwing.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\0');
  outbox_.push_back(std::move(text));
  write_more();
}

asio::awaitable<Result<Json>> CdpPipe::call(std::string method, Json params, std::string session_id) {
  auto initiation = [this, method = std::move(method), params = std::move(params),
                     session_id = std::move(session_id)](auto handler) mutable {
    // std::function needs a copyable callable and the coroutine's handler can only be moved, hence
    // the shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    call(method, std::move(params), session_id, [shared](Result<Json> result) {
      auto executor = asio::get_associated_executor(*shared);
      // Posted so that the coroutine resumes from the event loop, not in the middle of handle(),
      // sweep() or fail_all().
      asio::post(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Json>)>(std::move(initiation),
                                                                                              asio::use_awaitable);
}

void CdpPipe::write_more() {
  // One write at a time keeps messages whole. The front string stays put until its write ends,
  // since push_back on a deque does not move it.
  if (writing_ || outbox_.empty() || closed_) return;
  writing_ = true;
  asio::async_write(out_, asio::buffer(outbox_.front()), [this](boost::system::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      if (closed_) return;
      close();
      if (on_closed_) on_closed_();
      return;
    }
    outbox_.pop_front();
    write_more();
  });
}

void CdpPipe::sweep() {
  sweeper_.expires_after(std::chrono::milliseconds(250));
  sweeper_.async_wait([this](boost::system::error_code ec) {
    if (ec || closed_) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Checked about every 250 ms, so a 10000 ms timeout is reported roughly 10000 to 10250 ms
      // after the call.
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      auto done = std::move(it->second.done);
      std::string method = std::move(it->second.method);
      it = pending_.erase(it);
      if (done) done(fail(fmt::format("the browser engine did not answer {}", method)));
    }
    sweep();
  });
}

}  // namespace pexolan::webview
