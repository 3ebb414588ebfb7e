/*
 * Serves the native end of the page connections: it registers each one, turns its frames into
 * commands, focus changes and drag events, and sends replies and events back. A parsed invocation
 * goes from on_page_message through dispatch to the UI thread, where a plugin command or the
 * application's handler answers it, and the answer is posted back through link to the connection.
 * Listening pages are recorded in pages under the connection id, and send_event reads that record.
 * A file drop takes a longer way, since its paths are fetched from the page over DevTools before
 * the event is sent.
 */
#include <algorithm>

#include "common/token.h"
#include "platform/webview/chromium_shell_engine_impl.h"
#include "platform/webview/shell_plugins.h"

namespace pexolan::webview {

using namespace std::chrono_literals;

namespace {

// The DevTools requests that read the paths of dropped files from the page.
constexpr const char* kDropGroup = "shell-drop";
// For batch 3 the expression is window.__SHELL__.__takeDrop(3). Taking a batch also removes it
// from the page, so a second request for the same number gets an empty array. The request does not
// ask for the result by value, so the answer is a handle to the array of File objects.
Json drop_request(std::uint32_t batch) {
  return Json{{"expression", fmt::format("window.__SHELL__.__takeDrop({})", batch)}, {"objectGroup", kDropGroup}};
}
Json properties_request(const std::string& object) { return Json{{"objectId", object}, {"ownProperties", true}}; }
Json file_info_request(const std::string& object) { return Json{{"objectId", object}}; }
Json release_request() { return Json{{"objectGroup", kDropGroup}}; }
// Gives one id or none; an empty result tells dropped_paths to skip the property and file
// requests.
std::vector<std::string> object_id_of(const Json& evaluated) {
  const Json& result = evaluated.value("result", Json::object());
  if (!result.contains("objectId") || !result["objectId"].is_string()) return {};
  return {result["objectId"].get<std::string>()};
}
// The File objects of the array's index properties, in index order.
std::vector<std::string> file_objects(const Json& properties) {
  std::vector<std::pair<long, std::string>> files;
  const Json& list = properties.value("result", Json::array());
  if (!list.is_array()) return {};
  for (const Json& p : list) {
    const std::string name = p.value("name", "");
    // An array's own properties include "length" as well as the indexes, so only names made of
    // digits are kept. The limit of 9 digits keeps std::stol in range even where long has 32 bits:
    // 999999999 is below 2147483647.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (!p.contains("value") || !p["value"].contains("objectId") || !p["value"]["objectId"].is_string()) continue;
    files.emplace_back(std::stol(name), p["value"]["objectId"].get<std::string>());
  }
  // The indexes are sorted as numbers, which puts 2 before 10; as text, "10" would come first and
  // the files would change order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(std::move(f.second));
  return out;
}

}  // namespace

// The token has to belong to the window named by the label; an unknown label or a window no longer
// alive is refused before the tokens are compared.
bool ChromiumEngine::Impl::authorize(std::string_view label, std::string_view token) {
  auto found = windows.find(std::string(label));
  if (found == windows.end() || !found->second->alive) return false;
  return constant_time_equal(token, found->second->token);
}

IpcConnection::Handlers ChromiumEngine::Impl::connected(const std::shared_ptr<IpcConnection>& connection) {
  const std::uint64_t id = connection->id();
  // The entry starts without subscriptions, because a new document has to call listen again for
  // itself.
  pages[id] = Page{connection, {}};
  if (auto w = windows.find(connection->label()); w != windows.end()) {
    // Each document of the page opens one connection: a later one is a new document
    // (a reload, or the recovery after a crash), and what the old one opened has no
    // owner any more.
    if (w->second->page_connected) {
      WindowEvent reloaded;
      reloaded.kind = WindowEventKind::Reloaded;
      post_window_event(w->second->config.label, reloaded);
    }
    w->second->page_connected = true;
    // Sent on each connection, since the script of a new document starts with its shortcut flag
    // off.
    if (w->second->shortcuts_disabled) connection->send_text(frames::shell_setting("disable-shortcuts"));
  }
  // The handlers hold the connection weakly, so they do not keep it alive, and a frame that
  // arrives after it is gone is dropped.
  std::weak_ptr<IpcConnection> weak = connection;
  IpcConnection::Handlers handlers;
  handlers.text = [this, weak](std::string text) {
    if (auto c = weak.lock()) on_page_message(c, frames::parse_text(text));
  };
  handlers.binary = [this, weak](std::vector<std::uint8_t> bytes) {
    if (auto c = weak.lock()) on_page_message(c, frames::parse_binary(bytes));
  };
  // Erasing by connection id, not by label, lets an old document close late without removing the
  // entry of the document that replaced it.
  handlers.closed = [this, id] { pages.erase(id); };
  return handlers;
}

void ChromiumEngine::Impl::on_page_message(const std::shared_ptr<IpcConnection>& connection,
                                           std::variant<frames::PageMessage, frames::FrameError> parsed) {
  if (auto* error = std::get_if<frames::FrameError>(&parsed)) {
    // A bad frame without a usable id cannot be matched to a call, so it is dropped without an
    // answer.
    if (error->id) connection->send_text(frames::reply_error(*error->id, error->text));
    return;
  }
  auto& message = std::get<frames::PageMessage>(parsed);
  if (auto* invoke = std::get_if<frames::InvokeFrame>(&message)) {
    dispatch(connection, std::move(*invoke));
  } else if (auto* focus = std::get_if<frames::FocusNotice>(&message)) {
    auto w = find(connection->label());
    // The script can report the same state twice, once when the socket opens and again on a focus
    // event; only a change is passed on.
    if (!w || w->focused == focus->focused) return;
    w->focused = focus->focused;
    WindowEvent event;
    event.kind = focus->focused ? WindowEventKind::Focused : WindowEventKind::Unfocused;
    post_window_event(w->config.label, event);
  } else if (auto* drag = std::get_if<frames::DragNotice>(&message)) {
    on_drag(connection->label(), *drag);
  }
}

void ChromiumEngine::Impl::dispatch(const std::shared_ptr<IpcConnection>& connection, frames::InvokeFrame frame) {
  std::weak_ptr<IpcConnection> weak = connection;
  const std::uint32_t call_id = frame.id;
  const std::uint64_t page_id = connection->id();
  Invocation inv;
  inv.command = std::move(frame.command);
  inv.window_label = connection->label();
  inv.args = std::move(frame.args);
  inv.raw_body = std::move(frame.body);
  inv.headers = std::move(frame.headers);
  // The reply captures link, the weak connection and the call id but not the engine, so it can be
  // answered long after dispatch has returned. If the page has gone by then, the answer is
  // dropped.
  inv.reply = std::make_shared<OnceReply>([link = link, weak, call_id](ReplyAnswer answer) {
    link->post([weak, call_id, answer = std::move(answer)]() mutable {
      auto c = weak.lock();
      if (!c) return;
      if (auto* value = std::get_if<OrderedJson>(&answer)) {
        c->send_text(frames::reply_value(call_id, *value));
      } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&answer)) {
        // A bytes answer has 5 bytes in front, the tag and the id: 4 bytes for call 7 make a
        // 9-byte frame.
        c->send_binary(frames::reply_bytes(call_id, *bytes));
      } else {
        c->send_text(frames::reply_error(call_id, std::get<InvokeError>(answer).text));
      }
    });
  });
  // The lookup gets its own copy of the arguments, because inv is moved into the UI task below.
  inv.channel = channel_lookup(inv.command, std::make_shared<const Json>(inv.args), inv.raw_body.has_value(),
                               [link = link, weak](std::uint64_t id) -> std::shared_ptr<Channel> {
                                 return std::make_shared<PageChannel>(link, weak, static_cast<std::uint32_t>(id));
                               });
  auto handler = hooks.command_handler ? hooks.command_handler() : nullptr;
  // On the UI thread; a refused step drops the reply, which answers "channel closed".
  to_ui([self = shared_from_this(), inv = std::move(inv), handler, page_id]() mutable {
    // Plugin commands are tested first, so the application's handler does not see them.
    if (is_plugin_command(inv.command)) {
      self->serve_plugin(std::move(inv), page_id);
    } else if (handler && *handler) {
      (*handler)(std::move(inv));
    } else if (inv.reply) {
      inv.reply->reject(command_not_found_text(inv.command));
    }
  });
}

void ChromiumEngine::Impl::serve_plugin(Invocation inv, std::uint64_t page_id) {
  PluginHost host;
  host.shell = hooks.shell;
  host.launcher = hooks.opener;
  // Reads the event name and the handler id from a call. When the script's third handler listens
  // to "saved", the arguments hold event "saved" and handler 3, and the result is that pair.
  // Arguments that are not an object, as in a raw-body call, are read as null and end in an error
  // text.
  auto subscription = [](const Invocation& call, const char* id_key) -> Result<std::pair<std::string, std::uint64_t>> {
    Json event = call.args.is_object() ? call.args.value("event", Json()) : Json();
    auto id = json_id(call.args.is_object() ? call.args.value(id_key, Json()) : Json());
    if (!event.is_string() || event.get_ref<const std::string&>().empty()) {
      return fail(fmt::format("invalid args `event` for command `{}`: command {} missing required key event",
                              call.command, call.command));
    }
    if (!id) {
      return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", id_key,
                              call.command, call.command, id_key));
    }
    return std::pair{event.get<std::string>(), *id};
  };
  host.listen = [this, page_id, subscription](const Invocation& call) -> Result<Json> {
    auto s = subscription(call, "handler");
    if (!s) return s.error();
    // Queued before the reply, so no event emitted after the answer is missed.
    link->post([self = shared_from_this(), page_id, s = *s] {
      // The page may have closed since the call, so it is looked up again by id when the posted
      // task runs.
      auto page = self->pages.find(page_id);
      if (page != self->pages.end()) page->second.subscriptions[s.first].insert(s.second);
    });
    return Json(s->second);
  };
  host.unlisten = [this, page_id, subscription](const Invocation& call) -> Result<Json> {
    auto s = subscription(call, "eventId");
    if (!s) return s.error();
    link->post([self = shared_from_this(), page_id, s = *s] {
      auto page = self->pages.find(page_id);
      if (page == self->pages.end()) return;
      auto event = page->second.subscriptions.find(s.first);
      if (event == page->second.subscriptions.end()) return;
      event->second.erase(s.second);
      // An empty set must not stay behind: send_event tests only whether the event's key exists,
      // and would go on sending to a page with no handler left.
      if (event->second.empty()) page->second.subscriptions.erase(event);
    });
    return Json();
  };
  serve_plugin_command(config.plugin_permissions, host, std::move(inv));
}

// Without a label the frame goes to every page subscribed to the event. A page gets it once
// however many handlers it has, as the script passes it on to each of them.
void ChromiumEngine::Impl::send_event(const std::optional<std::string>& label, const std::string& event,
                                      const std::string& frame) {
  for (auto& [id, page] : pages) {
    if (label && page.connection->label() != *label) continue;
    if (page.subscriptions.find(event) == page.subscriptions.end()) continue;
    page.connection->send_text(frame);
  }
}

void ChromiumEngine::Impl::on_drag(const std::string& label, const frames::DragNotice& drag) {
  const OrderedJson position = {{"x", drag.x}, {"y", drag.y}};
  switch (drag.phase) {
    case frames::DragPhase::Enter: {
      // The paths are read at the drop, so the list is empty here.
      OrderedJson payload = {{"paths", OrderedJson::array()}, {"position", position}};
      send_event(label, std::string(kDragEnterEvent), frames::event(kDragEnterEvent, payload));
      break;
    }
    case frames::DragPhase::Over:
      send_event(label, std::string(kDragOverEvent), frames::event(kDragOverEvent, {{"position", position}}));
      break;
    case frames::DragPhase::Leave:
      send_event(label, std::string(kDragLeaveEvent), frames::event(kDragLeaveEvent, nullptr));
      break;
    case frames::DragPhase::Drop:
      // Reading the paths takes several DevTools round trips, so the drop event leaves later than
      // this call. If they fail, it is still sent, with the paths that were found or none.
      asio::co_spawn(
          io,
          [this, label, batch = drag.drop, position]() -> asio::awaitable<void> {
            auto paths = co_await dropped_paths(label, batch);
            OrderedJson payload = {{"paths", paths}, {"position", position}};
            send_event(label, std::string(kDragDropEvent), frames::event(kDragDropEvent, payload));
          },
          asio::detached);
      break;
  }
}

// Goes from the batch number to the array's handle, from there to one handle per file, and then
// asks for each file's path.
asio::awaitable<std::vector<std::string>> ChromiumEngine::Impl::dropped_paths(std::string label, std::uint32_t batch) {
  std::vector<std::string> paths;
  auto w = find(label);
  if (!w) co_return paths;
  const std::string session = w->session_id;
  Json take = drop_request(batch);
  auto list = co_await call("Runtime.evaluate", std::move(take), session);
  std::vector<std::string> objects;
  if (list) objects = object_id_of(*list);
  if (!objects.empty()) {
    Json listing = properties_request(objects.front());
    auto properties = co_await call("Runtime.getProperties", std::move(listing), session);
    std::vector<std::string> files = properties ? file_objects(*properties) : std::vector<std::string>{};
    for (const std::string& object : files) {
      Json request = file_info_request(object);
      auto info = co_await call("DOM.getFileInfo", std::move(request), session);
      // A file whose path cannot be read is left out, so the result can be shorter than the list
      // of dropped files.
      if (info && info->contains("path") && (*info)["path"].is_string()) {
        paths.push_back((*info)["path"].get<std::string>());
      }
    }
  }
  // Reached whether or not the steps above succeeded, because the handles would otherwise keep the
  // page's File objects in memory.
  Json release = release_request();
  (void)co_await call("Runtime.releaseObjectGroup", std::move(release), session);
  co_return paths;
}

}  // namespace pexolan::webview
