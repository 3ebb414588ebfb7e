// Native window work of a command runs as a step posted to the shell's UI thread
// that answers through a one-shot reply. A step the shell drops unanswered (it no
// longer runs, or it ended with the step still queued) gives "channel closed".
#pragma once

#include "common/oneshot.h"
#include "common/result.h"
#include "common/runtime.h"
#include "platform/webview/shell.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace pexolan::webview {

namespace ui_step_detail {

// A step's answer as the one-shot carries it. Built only with the tag, so that it is
// not constructible from an error and Result<Answer> converts unambiguously.
template <class T>
struct Answer {
  Answer(std::in_place_t, Result<T> r) : result(std::move(r)) {}
  Result<T> result;
};

// The UI-thread side: runs the step and sends its answer; dropped unrun, the
// sender closes the channel.
template <class T>
std::function<void()> answering(std::function<Result<T>()> step, oneshot::Sender<Answer<T>> reply) {
  auto sender = std::make_shared<oneshot::Sender<Answer<T>>>(std::move(reply));
  return [sender, step = std::move(step)] { sender->send(Answer<T>(std::in_place, step())); };
}

template <class T>
Result<T> flatten(Result<Answer<T>> got) {
  if (!got) return got.error();
  return std::move(got->result);
}

}  // namespace ui_step_detail

// From a task of the runtime: waits for the answer without blocking a thread.
template <class T>
boost::asio::awaitable<Result<T>> run_ui_step(Shell& shell, std::function<Result<T>()> step) {
  auto [tx, rx] = oneshot::channel<ui_step_detail::Answer<T>>();
  (void)shell.post(ui_step_detail::answering<T>(std::move(step), std::move(tx)));
  Result<ui_step_detail::Answer<T>> got = co_await async_recv(rx);
  co_return ui_step_detail::flatten<T>(std::move(got));
}

// From a plain thread: blocks until the answer comes; on the UI thread itself the
// step runs at once (posting it there and waiting would never end).
template <class T>
Result<T> run_ui_step_blocking(Shell& shell, std::function<Result<T>()> step) {
  if (shell.on_ui_thread()) return step();
  auto [tx, rx] = oneshot::channel<ui_step_detail::Answer<T>>();
  (void)shell.post(ui_step_detail::answering<T>(std::move(step), std::move(tx)));
  return ui_step_detail::flatten<T>(rx.recv());
}

}  // namespace pexolan::webview
