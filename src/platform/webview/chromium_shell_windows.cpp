/*
 * Opens, changes and closes the browser's windows over two channels: DevTools commands sent
 * through call, and X11 requests made through x, which is unset when the browser runs headless.
 * do_open registers a Window and takes it through open_steps; the other do_ methods look it up by
 * label and fail if it is gone. The browser and the window manager apply changes late, so the code
 * polls against deadlines, and remember turns the reported bounds into the last state and the
 * rectangle to restore to. Coroutines hold a Window by shared pointer and check alive after
 * waiting.
 */
#include <algorithm>
#include <cmath>

#include "common/token.h"
#include "platform/webview/chromium_shell_engine_impl.h"
#include "platform/webview/chromium_shell_page_script.h"

// g++ 12 misreads Asio's coroutine frame allocation in the long coroutines below as a
// mismatched new/delete (a known false positive of that compiler).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pexolan::webview {

using namespace std::chrono_literals;

namespace {

// Text that is not one of the three names counts as Normal.
WindowState state_of(const std::string& text) {
  if (text == "minimized") return WindowState::Minimized;
  if (text == "maximized") return WindowState::Maximized;
  if (text == "fullscreen") return WindowState::Fullscreen;
  return WindowState::Normal;
}

// The label goes unescaped into URLs and the boot title, so only characters that need no escaping
// are allowed. The limit of 100 is below the 128 the boot page accepts, so a label that passes
// here passes there as well.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 100) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// "#ff8000" gives r 255, g 128, b 0 with an alpha of 1. Short forms such as "#fff" are refused by
// the length check.
std::optional<Json> parse_color(const std::string& hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  // Reads two hex digits from the given offset, "80" as 8 * 16 + 0 = 128. A bad digit gives -1,
  // which no valid pair can produce.
  auto byte = [&](int at) -> int {
    int v = 0;
    for (int i = 0; i < 2; ++i) {
      char c = hex[at + i];
      v *= 16;
      if (c >= '0' && c <= '9') {
        v += c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v += c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v += c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  };
  int r = byte(1), g = byte(3), b = byte(5);
  if (r < 0 || g < 0 || b < 0) return std::nullopt;
  return Json{{"r", r}, {"g", g}, {"b", b}, {"a", 1}};
}

// A missing or non-numeric field becomes 0, so a size of 0 means unknown; fit_viewport and
// remember skip such rectangles.
Bounds bounds_of(const Json& j) {
  Bounds b;
  auto number = [&](const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<int>() : 0; };
  b.rect = WindowRect{number("left"), number("top"), number("width"), number("height")};
  if (j.contains("windowState") && j["windowState"].is_string()) b.state = j["windowState"].get<std::string>();
  return b;
}

}  // namespace

// Puts the wanted title back when the X window shows another one, and sends no request when it is
// already right.
void ChromiumEngine::Impl::keep_title(const Window& w) {
  if (x && w.xid != 0 && x->title(w.xid) != w.title) x->set_title(w.xid, w.title);
}

// Merges bursts of change notices. The first call starts a polling coroutine; calls made while it
// runs only push the end of polling to 400 ms from now and ask for another read.
void ChromiumEngine::Impl::query_bounds(const std::shared_ptr<Window>& w) {
  w->settle_until = Clock::now() + 400ms;
  if (w->querying) {
    w->requery = true;
    return;
  }
  w->querying = true;
  asio::co_spawn(
      io,
      [this, w]() -> asio::awaitable<void> {
        do {
          if (!w->requery) co_await sleep(50ms);
          // Cleared before the read, so a call that arrives while read_bounds is suspended causes
          // another round without the 50 ms pause.
          w->requery = false;
          auto b = co_await read_bounds(w);
          if (!b || !w->alive) break;
          // Copied first, because remember overwrites w->last, and the comparisons below need the
          // old values.
          const Bounds before = w->last;
          remember(w, *b);
          if (b->rect.x != before.rect.x || b->rect.y != before.rect.y) {
            WindowEvent moved;
            moved.kind = WindowEventKind::Moved;
            moved.x = b->rect.x;
            moved.y = b->rect.y;
            post_window_event(w->config.label, moved);
          }
          // A change of state alone is also posted as a resize, even if the size stayed the same.
          if (b->rect.width != before.rect.width || b->rect.height != before.rect.height || b->state != before.state) {
            WindowEvent resized;
            resized.kind = WindowEventKind::Resized;
            resized.width = b->rect.width;
            resized.height = b->rect.height;
            post_window_event(w->config.label, resized);
          }
        } while ((w->requery || Clock::now() < w->settle_until) && w->alive && !stopping);
        w->querying = false;
      },
      asio::detached);
}

// Reads the bounds from the browser and, as a side effect, fits the page's viewport to them. It
// does not store them: callers that want the window's record updated call remember themselves.
asio::awaitable<Result<Bounds>> ChromiumEngine::Impl::read_bounds(std::shared_ptr<Window> w) {
  Json params = {{"windowId", w->window_id}};
  auto b = co_await call("Browser.getWindowBounds", std::move(params));
  if (!b) co_return b.error();
  Bounds bounds = bounds_of((*b)["bounds"]);
  co_await fit_viewport(w, bounds.rect);
  co_return bounds;
}

asio::awaitable<void> ChromiumEngine::Impl::fit_viewport(std::shared_ptr<Window> w, const WindowRect& rect) {
  // Only windows opened as headless targets are tabbed; the others return here.
  if (!w->tabbed || rect.width <= 0 || rect.height <= 0) co_return;
  const std::pair<int, int> size{rect.width, rect.height};
  if (w->viewport == size) co_return;
  Json params = {{"width", rect.width}, {"height", rect.height}, {"deviceScaleFactor", 0}, {"mobile", false}};
  // The size is noted only when the command succeeded, so a failed one is tried again at the next
  // read.
  if (co_await call("Emulation.setDeviceMetricsOverride", std::move(params), w->session_id)) w->viewport = size;
}

// Updates the window's record from one report: whether a minimized window should come back
// maximized, which rectangle is the normal one, and the last report itself. It compares with the
// previous report, so it must see the reports in order.
void ChromiumEngine::Impl::remember(const std::shared_ptr<Window>& w, const Bounds& b) {
  if (b.state == "minimized") {
    // Only the step from maximized to minimized sets the flag. Further minimized reports leave it
    // alone, and fullscreen does not touch it.
    if (w->last.state == "maximized") w->restore_to_maximized = true;
  } else if (b.state == "normal" || b.state == "maximized") {
    w->restore_to_maximized = false;
  }
  if (b.state == "maximized" || b.state == "fullscreen") {
    // After a restore the browser may say "normal" while still giving the large rectangle. With
    // 800x600 enlarged to 1920x1080, large_rect keeps 1920x1080 from being recorded as the normal
    // size until the window has settled.
    w->large_rect = b.rect;
  } else if (b.state == "normal" && w->large_rect) {
    // Settled once back at the known normal rectangle, or twice the same elsewhere.
    const bool stable = w->last.state == "normal" && b.rect == w->last.rect && b.rect != *w->large_rect;
    // Back at 800x600 the report equals w->normal and the hold ends at once. If the window manager
    // picks 820x600 instead, the first such report is only stored in w->last; a second equal one
    // counts as stable, and 820x600 becomes the normal rectangle.
    if (b.rect == w->normal || stable) w->large_rect.reset();
  }
  if (b.state == "normal" && !w->large_rect && b.rect.width > 0 && b.rect.height > 0) w->normal = b.rect;
  w->last = b;
}

// Success means that the browser accepted the request, not that the window has changed yet;
// callers that need the result read the bounds back.
asio::awaitable<Result<void>> ChromiumEngine::Impl::set_bounds(std::shared_ptr<Window> w, Json bounds) {
  Json params = {{"windowId", w->window_id}, {"bounds", std::move(bounds)}};
  auto r = co_await call("Browser.setWindowBounds", std::move(params));
  if (!r) co_return r.error();
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::set_state(std::shared_ptr<Window> w, std::string state) {
  co_return co_await request_state(std::move(w), std::move(state), false);
}

// Sends the request, then reads the bounds every 20 ms until the state is reached or kStateWait
// has passed. With any_restored, any state other than minimized will do, because a window may come
// back maximized.
asio::awaitable<Result<void>> ChromiumEngine::Impl::request_state(std::shared_ptr<Window> w, std::string state,
                                                                  bool any_restored) {
  Json wanted = {{"windowState", state}};
  if (auto r = co_await set_bounds(w, std::move(wanted)); !r) co_return r;
  const auto deadline = Clock::now() + kStateWait;
  for (;;) {
    auto b = co_await read_bounds(w);
    if (!b) co_return b.error();
    remember(w, *b);
    // Back to normal counts once the rectangle has settled; a window manager that
    // keeps another rectangle is accepted at the deadline.
    const bool settled = b->state != "normal" || !w->large_rect || Clock::now() >= deadline;
    if ((any_restored ? b->state != "minimized" : b->state == state) && settled) {
      if (Clock::now() >= deadline) {
        // Time is up, so the present rectangle has to be taken as it is. With large_rect still
        // set, remember would not record it as the normal one, hence the reset and the second
        // call.
        w->large_rect.reset();
        remember(w, *b);
      }
      co_return ok();
    }
    if (Clock::now() >= deadline) {
      co_return fail(fmt::format("the window manager did not make the window {}", state));
    }
    co_await sleep(20ms);
  }
}

// A window whose state can no longer be read counts as done, so a vanished window does not use up
// the whole wait. A true result therefore does not prove that the window is mapped.
asio::awaitable<bool> ChromiumEngine::Impl::wait_map_state(std::shared_ptr<Window> w, bool mapped) {
  const auto deadline = Clock::now() + kStateWait;
  auto reached = [&] {
    auto state = x->map_state(w->xid);
    return !state || (mapped ? *state == x11::MapState::Viewable : *state == x11::MapState::Unmapped);
  };
  co_return co_await wait_until(reached, deadline);
}

// Being unmapped is not enough, as a minimized window can be unmapped too. The window manager has
// let go of the window only once WM_STATE is missing or 0, the withdrawn state.
asio::awaitable<bool> ChromiumEngine::Impl::wait_withdrawn(std::shared_ptr<Window> w) {
  const auto deadline = Clock::now() + kStateWait;
  auto done = [&] {
    auto state = x->map_state(w->xid);
    auto wm = x->wm_state(w->xid);
    return !state || (*state == x11::MapState::Unmapped && (!wm || *wm == 0));
  };
  co_return co_await wait_until(done, deadline);
}

// Checks after mapping that the window manager took over the states, and asks again for those it
// did not. It waits for them to appear, but running out of time is not an error.
asio::awaitable<void> ChromiumEngine::Impl::ensure_states(std::shared_ptr<Window> w) {
  std::vector<std::string_view> wanted;
  if (w->always_on_top) wanted.push_back(x11::kStateAbove);
  if (w->config.skip_taskbar) wanted.push_back(x11::kStateSkipTaskbar);
  auto missing = [&] {
    std::vector<std::string_view> out;
    auto have = x->net_wm_states(w->xid);
    for (std::string_view s : wanted) {
      if (std::find(have.begin(), have.end(), s) == have.end()) out.push_back(s);
    }
    return out;
  };
  auto lacking = missing();
  if (lacking.empty()) co_return;
  for (std::string_view s : lacking) x->change_net_wm_state(w->xid, s, true);
  auto complete = [&] { return missing().empty(); };
  co_await wait_until(complete, Clock::now() + kStateWait);
}

// The full list for a window that is not mapped, which the window manager reads when it maps it.
// Maximized takes two entries, because X11 treats the vertical and the horizontal direction
// separately.
std::vector<std::string_view> ChromiumEngine::Impl::wm_states(const Window& w) const {
  std::vector<std::string_view> states;
  if (w.always_on_top) states.push_back(x11::kStateAbove);
  if (w.config.skip_taskbar) states.push_back(x11::kStateSkipTaskbar);
  if (w.last.state == "maximized") {
    states.push_back(x11::kStateMaximizedVert);
    states.push_back(x11::kStateMaximizedHorz);
  }
  return states;
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_open(WindowConfig cfg) {
  if (!valid_label(cfg.label)) co_return fail(fmt::format("invalid window label `{}`", cfg.label));
  if (windows.count(cfg.label) != 0) {
    co_return fail(fmt::format("a window with the label `{}` already exists", cfg.label));
  }
  auto token = random_token_hex();
  auto nonce = random_token_hex();
  if (!token || !nonce) co_return fail((!token ? token.error() : nonce.error()).text());
  auto w = std::make_shared<Window>();
  w->config = cfg;
  w->token = *token;
  // The shortened nonce appears in the window title and the boot URL; the token is separate and
  // goes only into the WebSocket URL.
  w->nonce = nonce->substr(0, 16);
  w->title = cfg.title;
  w->visible = cfg.visible;
  w->always_on_top = cfg.always_on_top;
  w->ignore_cursor = cfg.ignore_cursor;
  w->boot_url = fmt::format("{}{}?label={}&nonce={}", server->origin(), kBootPath, cfg.label, w->nonce);
  // Registered before the steps run: they suspend while waiting for target_id and page_connected
  // to be filled in on this object, and a second open with the same label must be refused in the
  // meantime.
  windows[cfg.label] = w;
  order.push_back(cfg.label);
  auto result = co_await open_steps(w);
  if (!result) {
    // Undoes the registration. The target is closed without waiting for the answer, and clearing
    // alive ends the waits of other coroutines that still hold this window.
    if (!w->target_id.empty() && cdp) cdp->call("Target.closeTarget", Json{{"targetId", w->target_id}}, "", nullptr);
    w->alive = false;
    by_session.erase(w->session_id);
    windows.erase(cfg.label);
    order.erase(std::remove(order.begin(), order.end(), cfg.label), order.end());
    publish_labels();
    co_return fail(fmt::format("cannot open the window {}: {}", cfg.label, result.error().text()));
  }
  w->created = true;
  keep_title(*w);
  publish_labels();
  co_return ok();
}

// Takes a registered window from nothing to a connected page. One deadline covers the waits for
// the target, both page loads, the X window and the connection. An early return leaves the cleanup
// to do_open.
asio::awaitable<Result<void>> ChromiumEngine::Impl::open_steps(std::shared_ptr<Window> w) {
  const WindowConfig& cfg = w->config;
  const auto deadline = Clock::now() + options.window_timeout;
  // 1. A page on the boot URL: the browser's first window, a launcher that hands
  //    its command line to the running browser, or (headless) a new target.
  if (!browser) {
    if (auto launched = launch_browser(w->boot_url); !launched) co_return launched;
  } else if (!headless) {
    auto launcher = ChildProcess::spawn(
        options.browser,
        browser_command_line(BrowserOptions{options.profile_dir, false, ::geteuid() == 0, config.browser_arguments},
                             w->boot_url, false),
        browser_environment(display), options.profile_dir / "browser.log", nullptr);
    if (!launcher) co_return launcher.error();
    // Kept in the list because destroying a ChildProcess kills its process, and this one may not
    // have handed over its command line yet.
    launchers.push_back(std::move(*launcher));
  } else {
    Json params = {{"url", w->boot_url}, {"newWindow", true}};
    auto created = co_await call("Target.createTarget", std::move(params));
    if (!created) co_return created.error();
    w->tabbed = true;
  }
  // The wait also ends when the window dies, so alive has to be tested again afterwards.
  auto target_seen = [&] { return !w->target_id.empty() || !w->alive; };
  if (!co_await wait_until(target_seen, deadline) || !w->alive) {
    co_return fail("the browser opened no window for it");
  }
  // 2. Attach, inject the page script, size and place the window.
  Json attach = {{"targetId", w->target_id}, {"flatten", true}};
  auto attached = co_await call("Target.attachToTarget", std::move(attach));
  if (!attached) co_return attached.error();
  w->session_id = (*attached).value("sessionId", "");
  by_session[w->session_id] = cfg.label;
  const std::string& s = w->session_id;
  if (auto r = co_await call("Page.enable", Json::object(), s); !r) co_return r.error();
  (void)co_await call("Inspector.enable", Json::object(), s);
  const std::string ipc_url =
      fmt::format("ws://{}{}?label={}&token={}", server->origin().substr(7), kIpcPath, cfg.label, w->token);
  Json inject = {{"source", page_script({cfg.label, server->origin(), ipc_url})}};
  // The script runs only in documents created after this call, so it must be registered before the
  // navigation in step 5.
  auto script = co_await call("Page.addScriptToEvaluateOnNewDocument", std::move(inject), s);
  if (!script) co_return script.error();
  if (cfg.background_color) {
    // A colour that cannot be parsed is skipped, and the window opens without it.
    if (auto color = parse_color(*cfg.background_color)) {
      Json params = {{"color", *color}};
      (void)co_await call("Emulation.setDefaultBackgroundColorOverride", std::move(params), s);
    }
  }
  Json for_target = {{"targetId", w->target_id}};
  auto window = co_await call("Browser.getWindowForTarget", std::move(for_target));
  if (!window) co_return window.error();
  w->window_id = (*window).value("windowId", std::int64_t{0});
  Json bounds = {{"width", std::lround(cfg.width)}, {"height", std::lround(cfg.height)}};
  // A position counts only if both coordinates are given; otherwise the window may be centred. On
  // a 1920x1080 screen an 800x600 window gets left (1920 - 800) / 2 = 560 and top (1080 - 600) / 2
  // = 240.
  if (cfg.x && cfg.y) {
    bounds["left"] = std::lround(*cfg.x);
    bounds["top"] = std::lround(*cfg.y);
  } else if (cfg.center && x) {
    auto [sw, sh] = x->screen_size();
    bounds["left"] = (sw - std::lround(cfg.width)) / 2;
    bounds["top"] = (sh - std::lround(cfg.height)) / 2;
  }
  if (auto r = co_await set_bounds(w, bounds); !r) co_return r;
  // Called for its side effect: the read fits the viewport to the new size before a page is
  // loaded.
  if (w->tabbed) {
    if (auto b = co_await read_bounds(w); !b) co_return b.error();
  }
  // 3. Navigating during the browser's own first navigation loses both: wait for the
  //    boot page to have loaded.
  bool loaded = false;
  for (;;) {
    loaded = co_await document_complete(s);
    if (loaded || Clock::now() >= deadline || stopping) break;
    co_await sleep(10ms);
  }
  if (!loaded) co_return fail("its first page did not load");
  // 4. The X attributes, on the withdrawn window so the window manager reads them.
  if (x) {
    // The nonce in the title tells this window from others, even from an earlier one with the same
    // label.
    const std::string wanted = boot_title(cfg.label, w->nonce);
    std::optional<x11::WindowId> xid;
    auto found = [&] {
      xid = x->find_window_by_title(wanted);
      return xid.has_value();
    };
    if (!co_await wait_until(found, deadline)) {
      co_return fail("its X window did not appear");
    }
    w->xid = *xid;
    x->watch(w->xid);
    x->withdraw(w->xid);
    // The result is ignored: after a timeout the attributes are set anyway.
    co_await wait_withdrawn(w);
    if (!cfg.decorations) x->set_decorations(w->xid, false);
    if (cfg.ignore_cursor) x->set_input_passthrough(w->xid, true);
    // If only one limit is given, the other becomes 1 pixel, which leaves that direction
    // practically free.
    if (cfg.min_width || cfg.min_height) {
      x->set_min_size(w->xid, static_cast<int>(std::lround(cfg.min_width.value_or(1))),
                      static_cast<int>(std::lround(cfg.min_height.value_or(1))));
    }
    // The real title may replace the boot title only now, since the search above depends on the
    // boot title.
    x->set_title(w->xid, w->title);
    x->set_net_wm_states(w->xid, wm_states(*w));
    if (cfg.visible) {
      // The order matters: map, wait until the window is viewable, confirm its states, and only
      // then ask for focus.
      x->map_raised(w->xid);
      co_await wait_map_state(w, true);
      co_await ensure_states(w);
      if (cfg.focus) x->activate(w->xid);
    }
    drain_x();
  }
  // Fullscreen wins if both are set. A window manager that refuses the state does not make the
  // opening fail.
  if (cfg.fullscreen) {
    (void)co_await set_state(w, "fullscreen");
  } else if (cfg.maximized) {
    (void)co_await set_state(w, "maximized");
  }
  // Gives the record a first state and normal rectangle, which later changes are compared with.
  if (auto b = co_await read_bounds(w)) remember(w, *b);
  // 5. The application's page; the window exists once that page has connected.
  std::string url = cfg.url;
  // "index.html" becomes "/index.html" and an empty URL becomes "/", so the result always stays on
  // the server's origin.
  if (!url.starts_with('/')) url.insert(url.begin(), '/');
  Json navigate = {{"url", server->origin() + url}};
  auto navigated = co_await call("Page.navigate", std::move(navigate), s);
  if (!navigated) co_return navigated.error();
  // The command itself succeeds even when the page cannot be fetched; the reason is then in
  // errorText.
  if (navigated->contains("errorText")) co_return fail((*navigated)["errorText"].get<std::string>());
  auto page_seen = [&] { return w->page_connected || !w->alive; };
  if (!co_await wait_until(page_seen, deadline) || !w->alive) {
    co_return fail("its page did not connect");
  }
  // Loaded too: a close asked of a document that is still loading is not asked of
  // the page (nor of the handler), and callers expect a whole page.
  for (;;) {
    if (co_await document_complete(s)) break;
    if (Clock::now() >= deadline || stopping || !w->alive) co_return fail("its page did not load");
    co_await sleep(10ms);
  }
  // Chromium asks before closing only a document that had a user activation; the
  // window's first document gets it before the window counts as created (later
  // documents on their load event).
  Json gesture = {{"expression", "0"}, {"userGesture", true}};
  // The expression does nothing; the call is made for its userGesture flag.
  if (auto r = co_await call("Runtime.evaluate", std::move(gesture), s); !r) co_return r.error();
  if (cfg.visible && cfg.focus) {
    Json activate = {{"targetId", w->target_id}};
    (void)co_await call("Target.activateTarget", std::move(activate));
  }
  co_return ok();
}

// A failed call counts as not complete, so the loops in open_steps simply ask again until their
// deadline.
asio::awaitable<bool> ChromiumEngine::Impl::document_complete(std::string session) {
  Json params = {{"expression", "document.readyState"}, {"returnByValue", true}};
  auto state = co_await call("Runtime.evaluate", std::move(params), session);
  if (!state) co_return false;
  const Json& result = (*state)["result"];
  co_return result.value("value", "") == "complete";
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_show(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  if (x) {
    const bool was_hidden = !w->visible;
    // A withdrawn window loses its state list to the window manager, so the list is written again
    // before mapping. A window that is already visible is only raised.
    if (was_hidden) x->set_net_wm_states(w->xid, wm_states(*w));
    x->map_raised(w->xid);
    co_await wait_map_state(w, true);
    if (was_hidden) co_await ensure_states(w);
    drain_x();
  }
  w->visible = true;
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_hide(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  // Withdrawn, not closed: the browser ends when its last window closes.
  w->visible = false;
  // visible is already false at this point, so code that runs while this coroutine waits sees the
  // window as hidden.
  if (x) {
    x->withdraw(w->xid);
    co_await wait_withdrawn(w);
    drain_x();
  }
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_minimize(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  auto b = co_await read_bounds(w);
  if (!b) co_return b.error();
  // remember sets restore_to_maximized only when the previous report said maximized, so the
  // present state has to be recorded before minimizing.
  remember(w, *b);
  if (b->state == "minimized") co_return ok();
  co_return co_await set_state(w, "minimized");
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_unminimize(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  auto b = co_await read_bounds(w);
  if (!b) co_return b.error();
  if (b->state != "minimized") co_return ok();
  // Copied first: request_state calls remember, which clears the flag as soon as the window
  // reports normal or maximized.
  const bool to_maximized = w->restore_to_maximized;
  // Restored, the browser may bring back the maximized state by itself.
  if (auto r = co_await request_state(w, "normal", true); !r) co_return r;
  // The window may have come back in either state, so one more step is taken only if it differs
  // from the one wanted.
  if (to_maximized && w->last.state != "maximized") co_return co_await set_state(w, "maximized");
  if (!to_maximized && w->last.state != "normal") co_return co_await set_state(w, "normal");
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_maximize(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  auto b = co_await read_bounds(w);
  if (!b) co_return b.error();
  remember(w, *b);
  if (b->state == "maximized") co_return ok();
  // A minimized or fullscreen window is restored to normal first, because the browser does not go
  // from one special state straight to another.
  if (b->state != "normal") {
    if (auto r = co_await set_state(w, "normal"); !r) co_return r;
  }
  co_return co_await set_state(w, "maximized");
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_unmaximize(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  auto b = co_await read_bounds(w);
  if (!b) co_return b.error();
  if (b->state == "minimized") {
    // The window stays minimized; clearing the flag makes do_unminimize bring it back normal
    // instead of maximized.
    w->restore_to_maximized = false;
    co_return ok();
  }
  if (b->state != "maximized") co_return ok();
  co_return co_await set_state(w, "normal");
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_set_focus(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  Json params = {{"targetId", w->target_id}};
  auto r = co_await call("Target.activateTarget", std::move(params));
  // The X request is made even if the browser refused, and only then is the browser's error
  // returned.
  if (x) x->activate(w->xid);
  if (!r) co_return r.error();
  co_return ok();
}

// Success means that the page was asked to close, not that the window is gone.
asio::awaitable<Result<void>> ChromiumEngine::Impl::do_close(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  // The page's beforeunload turns this into a close request the handler answers on
  // the UI thread. The browser may answer Page.close only after that, so nobody
  // waits for its answer (the caller may be the UI thread itself).
  if (!cdp) co_return fail("the browser engine is not running");
  cdp->call("Page.close", Json::object(), w->session_id, nullptr);
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_destroy(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  Json params = {{"targetId", w->target_id}};
  auto r = co_await call("Target.closeTarget", std::move(params));
  if (!r) co_return r.error();
  // Waits until the window is marked dead, so that callers normally find it gone; running out of
  // time is not reported as an error.
  auto gone = [&] { return !w->alive; };
  co_await wait_until(gone, Clock::now() + kStateWait);
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_start_dragging(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  if (x) x->start_move(w->xid);
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_set_always_on_top(std::string label, bool on) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  w->always_on_top = on;
  if (x) {
    // A mapped window is changed by a request to the window manager. For a hidden one the whole
    // list is rewritten, to be read at the next mapping.
    if (w->visible) {
      x->change_net_wm_state(w->xid, x11::kStateAbove, on);
    } else {
      x->set_net_wm_states(w->xid, wm_states(*w));
    }
  }
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_set_ignore_cursor(std::string label, bool ignore) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  w->ignore_cursor = ignore;
  if (x) x->set_input_passthrough(w->xid, ignore);
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_set_content_protected(std::string label, bool on) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  w->content_protected = on;
  co_return ok();
}

// Reads the bounds and records them, so w->normal and restore_to_maximized are up to date when
// do_placement uses them.
asio::awaitable<Result<Bounds>> ChromiumEngine::Impl::current(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  auto b = co_await read_bounds(w);
  if (!b) co_return b.error();
  remember(w, *b);
  co_return *b;
}

asio::awaitable<Result<WindowPlacement>> ChromiumEngine::Impl::do_placement(std::string label) {
  auto b = co_await current(label);
  if (!b) co_return b.error();
  // Looked up again because the window may have been closed while the read was suspended.
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  const WindowState state = state_of(b->state);
  // Reports the rectangle to restore to, not the present one: a window of 800x600 that is now
  // maximized still gives 800x600. The maximized flag is passed on only for a minimized window.
  co_return WindowPlacement{w->normal, state, state == WindowState::Minimized && w->restore_to_maximized};
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_set_placement(std::string label, WindowPlacement p) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  auto b = co_await read_bounds(w);
  if (!b) co_return b.error();
  // The rectangle can only be set in the normal state, so the window goes there first and into its
  // final state last.
  if (b->state != "normal") {
    if (auto r = co_await set_state(w, "normal"); !r) co_return r;
  }
  const WindowRect& r = p.normal;
  Json rect = {{"left", r.x}, {"top", r.y}, {"width", r.width}, {"height", r.height}};
  if (auto set = co_await set_bounds(w, std::move(rect)); !set) co_return set;
  // The window manager applies it a moment later (and may move it on screen).
  const auto deadline = Clock::now() + kStateWait;
  for (;;) {
    auto now = co_await read_bounds(w);
    if (!now) co_return now.error();
    // Accepts the exact rectangle, or at the deadline whatever the window manager made of it.
    // Dropping large_rect first lets remember record it as the normal one.
    if (now->rect == r || Clock::now() >= deadline) {
      w->large_rect.reset();
      remember(w, *now);
      break;
    }
    co_await sleep(20ms);
  }
  switch (p.state) {
    case WindowState::Maximized: co_return co_await set_state(w, "maximized");
    case WindowState::Fullscreen: co_return co_await set_state(w, "fullscreen");
    case WindowState::Minimized: {
      // Going through maximized lets remember see the step from maximized to minimized, which sets
      // the flag for a later restore.
      if (p.restore_to_maximized) {
        if (auto m = co_await set_state(w, "maximized"); !m) co_return m;
      }
      co_return co_await set_state(w, "minimized");
    }
    case WindowState::Hidden: co_return co_await do_hide(label);
    case WindowState::Normal: break;
  }
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_set_title(std::string label, std::string title) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  // Stored as well as shown, so that keep_title has the wanted text to compare with.
  w->title = std::move(title);
  if (x) x->set_title(w->xid, w->title);
  co_return ok();
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_show_window_menu(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  if (!x) co_return fail("the window menu needs a window manager (the browser runs headless)");
  co_return x->show_window_menu(w->xid);
}

asio::awaitable<Result<void>> ChromiumEngine::Impl::do_disable_shortcuts(std::string label) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  w->shortcuts_disabled = true;
  const std::string frame = frames::shell_setting("disable-shortcuts");
  // A label may have several connections at once, for example an old page and its successor, so
  // the frame goes to every match.
  for (auto& [id, page] : pages) {
    if (page.connection->label() == label) page.connection->send_text(frame);
  }
  co_return ok();
}

// Runs the expression in the page, waits if it gives a promise, and returns the result as JSON.
asio::awaitable<Result<Json>> ChromiumEngine::Impl::do_evaluate(std::string label, std::string expression) {
  auto w = find(label);
  if (!w) co_return fail(window_not_found_text(label));
  Json params = {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
  auto r = co_await call("Runtime.evaluate", std::move(params), w->session_id);
  if (!r) co_return r.error();
  // An exception in the page still arrives as a successful reply, so it has to be looked for here.
  // Its description comes first, then the thrown value, then the general text: throwing 5 gives
  // "5", and throwing a string gives that string without quotes.
  if (r->contains("exceptionDetails")) {
    const Json& details = (*r)["exceptionDetails"];
    std::string text = details.value("text", "exception");
    if (details.contains("exception") && details["exception"].contains("description")) {
      text = details["exception"]["description"].get<std::string>();
    } else if (details.contains("exception") && details["exception"].contains("value")) {
      text = details["exception"]["value"].is_string() ? details["exception"]["value"].get<std::string>()
                                                       : details["exception"]["value"].dump();
    }
    co_return fail(std::move(text));
  }
  // A result without a value, such as undefined, becomes JSON null.
  co_return (*r)["result"].value("value", Json());
}

}  // namespace pexolan::webview
