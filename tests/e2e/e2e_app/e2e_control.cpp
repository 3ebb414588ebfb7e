/*
 * Lets a test steer and inspect a win::Machine through JSON requests, one per line on a Unix
 * socket, each answered by one line. A single thread runs the io_context, and on it run the accept
 * loop, one coroutine per connection, the paint timer and every request, so the state in Impl
 * needs no lock. Calls to E2eControl::handle() from other threads are posted to that thread and
 * wait for the answer. A request that takes long therefore holds up painting and the other
 * connections. Painted frames carry their number as a stamp, and the paint times kept here let a
 * reader match a captured frame to its moment.
 */
#include "e2e_control.h"

#include "common/utf8.h"
#include "common/utf8_append.h"
#include "machine_json.h"
#include "platform/win/desktop/clipboard.h"
#include "platform/win/machine/clock.h"
#include "platform/win/media/core_audio.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace pexolan::testing {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

// At the highest rate, 240 a second, this covers about 17 seconds; at 60 a second, about 68.
constexpr std::size_t kPaintsKept = 4096;
// A request that reaches 1 MiB without a newline makes the read fail, which ends its connection.
constexpr std::size_t kLineLimit = 1 << 20;
// The process the tone of "tone" plays in: not one of the program's, so that every way
// of capturing the endpoint (all of it, or everything but the program) hears it.
constexpr std::uint32_t kTonePid = 4'000'001;
constexpr std::uint32_t kTonePidParent = 1;

// An answer has a single member, "result" or "error", so a client tells them apart by the key.
// Without an argument the answer is {"result": true}.
OrderedJson ok(OrderedJson result = true) { return OrderedJson{{"result", std::move(result)}}; }
OrderedJson error(std::string text) { return OrderedJson{{"error", std::move(text)}}; }

// Wall-clock time, which other processes can compare with their own readings; a steady clock's
// origin would mean nothing to them.
std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The clipboard's UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // low half is then skipped so that it is not read again as a lone one.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      // The replacement also keeps the answer printable, since dump() throws on a string that is
      // not valid UTF-8.
      append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? char32_t{0xFFFD} : char32_t{unit});
    }
  }
  return out;
}

}  // namespace

// In the order top left, top right, bottom left, bottom right, as stamped_frame() lays them out.
std::array<win::Rgba, 4> frame_quadrant_colours() {
  return {win::Rgba{220, 40, 40, 255}, win::Rgba{40, 190, 70, 255}, win::Rgba{40, 80, 220, 255},
          win::Rgba{230, 200, 40, 255}};
}

// The first colour fills the whole picture and the other three cover their quadrants. With an odd
// size the right and bottom parts are one pixel larger: width 641 splits into 320 and 321. The
// stamp goes on last, over the top edge.
win::Image stamped_frame(std::int32_t width, std::int32_t height, std::uint16_t frame) {
  const auto colours = frame_quadrant_colours();
  win::Image picture = win::Image::filled(width, height, colours[0]);
  const std::int32_t half_w = width / 2;
  const std::int32_t half_h = height / 2;
  picture.fill(win::Rect{half_w, 0, width, half_h}, colours[1]);
  picture.fill(win::Rect{0, half_h, half_w, height}, colours[2]);
  picture.fill(win::Rect{half_w, half_h, width, height}, colours[3]);
  restamp_frame(picture, frame);
  return picture;
}

// Writes the number as a row of blocks from the top left corner, highest bit first: frame 5 ends
// in white, black, white. Zero bits are painted too, so the blocks of the previous number are
// fully replaced and the rest of the picture can be reused.
void restamp_frame(win::Image& picture, std::uint16_t frame) {
  for (int bit = 0; bit < kStampBlocks; ++bit) {
    const bool set = (frame >> (kStampBlocks - 1 - bit)) & 1U;
    const win::Rgba colour = set ? win::Rgba{255, 255, 255, 255} : win::Rgba{0, 0, 0, 255};
    picture.fill(win::Rect::from_size(bit * kStampBlockSize, 0, kStampBlockSize, kStampBlockSize), colour);
  }
}

// Samples only the middle of each block, away from edges that scaling or compression may blur, and
// takes an average of 128 or more as a one: (200, 190, 180) averages 190 and counts as set. Blocks
// are sought at their painted pixel positions, so the picture must have the same origin and scale.
std::uint16_t read_frame_stamp(const win::Image& picture) {
  std::uint16_t frame = 0;
  for (int bit = 0; bit < kStampBlocks; ++bit) {
    const win::Rgba centre = picture.pixel(bit * kStampBlockSize + kStampBlockSize / 2, kStampBlockSize / 2);
    const int level = (centre.r + centre.g + centre.b) / 3;
    frame = static_cast<std::uint16_t>((frame << 1) | (level >= 128 ? 1 : 0));
  }
  return frame;
}

// The acceptor and the timer are built on io, so io must stay declared before them: it is then
// constructed first and destroyed last of the three. Once the thread runs, the other members
// belong to it until it is joined.
struct E2eControl::Impl {
  E2eControlOptions options;
  asio::io_context io;
  Acceptor acceptor{io};
  asio::steady_timer painter{io};
  std::chrono::nanoseconds paint_period{0};
  // When the next paint is due: paints keep their rate however long one takes, up to a period.
  std::chrono::steady_clock::time_point paint_due;
  std::uint16_t next_frame = 0;
  // The last frame painted, restamped for the next one while the monitor keeps its size.
  win::Image canvas;
  std::deque<std::pair<std::uint16_t, std::int64_t>> paints;
  std::thread thread;

  OrderedJson handle(const Json& request);
  void paint_next();
  void schedule_paint();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(Socket socket);
};

// Without a monitor no number is used up. A paint the machine refuses does use one, yet is not
// recorded, so the list may have gaps; after 65535 the number returns to 0.
void E2eControl::Impl::paint_next() {
  const auto monitors = options.machine->monitors();
  if (monitors.empty()) return;
  const auto& rect = monitors.front().settings.rect;
  const std::uint16_t frame = next_frame++;
  if (canvas.width != rect.width() || canvas.height != rect.height()) {
    canvas = stamped_frame(rect.width(), rect.height(), frame);
  } else {
    restamp_frame(canvas, frame);
  }
  // Taken before painting, so the recorded time is never later than the moment the frame can first
  // be seen.
  const std::int64_t painted_at = realtime_ns();
  if (!options.machine->paint_monitor(monitors.front().handle, canvas)) return;
  paints.emplace_back(frame, painted_at);
  if (paints.size() > kPaintsKept) paints.pop_front();
}

// Each completed wait paints and arms the next one, so the chain runs until the period is zero or
// the wait is cancelled. It goes on while there is no monitor, and painting resumes when one is
// back.
void E2eControl::Impl::schedule_paint() {
  if (paint_period.count() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  paint_due += paint_period;
  // More than a period behind: the rate starts again from now rather than catching up.
  if (paint_due + paint_period < now) paint_due = now;
  painter.expires_at(paint_due);
  painter.async_wait([this](const boost::system::error_code& failed) {
    if (failed) return;
    paint_next();
    schedule_paint();
  });
}

OrderedJson E2eControl::Impl::handle(const Json& request) {
  // The order matters: operator[] on a const object requires the key to exist, and value(), used
  // by the operations below, throws on anything but an object.
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) return error("no op");
  const std::string op = request["op"].get<std::string>();
  win::Machine& machine = *options.machine;
  if (op == "monitor") {
    // value() returns a copy, which the reference keeps alive. Types are tested before get(),
    // which throws on a mismatch. Parsed non-negative integers count as unsigned, but a request
    // built in C++ from a plain int does not and is refused here.
    const Json& width = request.value("width", Json());
    const Json& height = request.value("height", Json());
    if (!width.is_number_unsigned() || !height.is_number_unsigned() || width.get<std::uint32_t>() < 64 ||
        height.get<std::uint32_t>() < 64 || width.get<std::uint32_t>() > 8192 || height.get<std::uint32_t>() > 8192) {
      return error("width and height are 64 to 8192");
    }
    const auto monitors = machine.monitors();
    if (monitors.empty()) return error("no monitor");
    // Copied before the monitor is removed, so the new one keeps its position and every setting
    // but the size and work area.
    win::MonitorSettings settings = monitors.front().settings;
    settings.rect = win::Rect::from_size(settings.rect.left, settings.rect.top, width.get<std::int32_t>(),
                                         height.get<std::int32_t>());
    // The old work area was measured for the old size.
    settings.work_area.reset();
    machine.remove_monitor(monitors.front().handle);
    machine.add_monitor(settings);
    return ok();
  }
  if (op == "paint") {
    const Json& rate = request.value("rate", Json());
    if (!rate.is_number() || rate.get<double>() < 0 || rate.get<double>() > 240) return error("rate is 0 to 240");
    // A wait still pending ends with an error, and its handler returns without arming another.
    painter.cancel();
    const double per_second = rate.get<double>();
    // Rate 50 gives 20,000,000 ns. Zero is kept apart from the division and means stop, which
    // schedule_paint() recognises by the empty period.
    paint_period = per_second == 0 ? std::chrono::nanoseconds(0)
                                   : std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / per_second));
    if (per_second != 0) {
      // The first frame is painted at once and the later ones are counted from here: at rate 50
      // they are due after 20, 40 and 60 ms.
      paint_due = std::chrono::steady_clock::now();
      paint_next();
      schedule_paint();
    }
    return ok();
  }
  if (op == "paints") {
    OrderedJson list = OrderedJson::array();
    for (const auto& [frame, at] : paints) list.push_back(OrderedJson{{"frame", frame}, {"realtimeNs", at}});
    return ok(std::move(list));
  }
  if (op == "input") {
    // The machine's clock is monotonic; the driver compares with wall-clock times.
    const std::int64_t realtime_now = realtime_ns();
    const auto machine_now = machine.clock().now();
    OrderedJson records = OrderedJson::array();
    for (const auto& batch : machine.sent_input_batches()) {
      // The age of the batch on the machine's clock is taken off the wall-clock time: a batch sent
      // 250 ms ago gets a time 250 ms before now. Both clocks are read once, next to each other,
      // so all batches are shifted alike.
      const std::int64_t at =
          realtime_now - std::chrono::duration_cast<std::chrono::nanoseconds>(machine_now - batch.at).count();
      for (const auto& record : batch.records) {
        OrderedJson entry = input_record_json(record);
        entry["realtimeNs"] = at;
        records.push_back(std::move(entry));
      }
    }
    return ok(std::move(records));
  }
  if (op == "clearInput") {
    machine.clear_sent_input();
    machine.clear_system_key_events();
    return ok();
  }
  if (op == "cursor") {
    const win::CursorState cursor = machine.cursor();
    return ok(OrderedJson{{"x", cursor.position.x}, {"y", cursor.position.y}, {"visible", cursor.visible}});
  }
  if (op == "keys") {
    std::array<bool, 256> down{};
    // Later events overwrite earlier ones, so a key counts as held if its last event was a press.
    // After clearInput a key pressed before it is no longer listed.
    for (const auto& event : machine.system_key_events()) down[event.vk] = event.down;
    OrderedJson held = OrderedJson::array();
    for (std::size_t vk = 0; vk < down.size(); ++vk) {
      if (down[vk]) held.push_back(vk);
    }
    return ok(OrderedJson{{"down", std::move(held)}});
  }
  if (op == "setClipboard") {
    const Json& text = request.value("text", Json());
    if (!text.is_string()) return error("text is a string");
    const std::string utf8 = text.get<std::string>();
    // Text from the socket has passed the JSON parser, which rejects bad UTF-8, but a request
    // handed to handle() directly has not.
    if (!is_valid_utf8(utf8)) return error("text is not UTF-8");
    machine.copy_to_clipboard(utf16_lossy(utf8));
    return ok();
  }
  if (op == "clipboard") {
    const auto text = machine.clipboard_text();
    if (!text) return ok(nullptr);
    return ok(utf8_of(*text));
  }
  if (op == "remoteControl") {
    return ok(OrderedJson{{"active", options.remote_control_active ? options.remote_control_active() : false}});
  }
  if (op == "clipboardSequence") return ok(win::get_clipboard_sequence_number(machine));
  if (op == "captureSessions") {
    OrderedJson ids = OrderedJson::array();
    // A callback the program did not supply gives an empty list, not an error; gamepads below does
    // the same.
    if (options.capture_sessions) {
      for (auto& id : options.capture_sessions()) ids.push_back(std::move(id));
    }
    return ok(std::move(ids));
  }
  if (op == "captureToken") {
    const Json& id = request.value("id", Json());
    if (!id.is_string()) return error("id is a string");
    auto token = options.capture_token ? options.capture_token(id.get<std::string>()) : std::nullopt;
    // Covers both an unknown id and a program that supplied no callback.
    if (!token) return error("no capture session " + id.get<std::string>());
    return ok(std::move(*token));
  }
  if (op == "process") return ok(OrderedJson{{"pid", ::getpid()}});
  if (op == "tone") {
    const Json& frequency = request.value("frequency", Json());
    const Json& amplitude = request.value("amplitude", Json());
    if (!frequency.is_number() || frequency.get<double>() < 20 || frequency.get<double>() > 20000) {
      return error("frequency is 20 to 20000");
    }
    if (!amplitude.is_number() || !(amplitude.get<double>() >= 0) || amplitude.get<double>() > 1) {
      return error("amplitude is 0 to 1");
    }
    win::AudioMachine& audio = machine.audio();
    // Removing the old session first means a new tone replaces the last one instead of sounding
    // along with it, and makes amplitude 0 the way to stop.
    audio.remove_sessions(kTonePid);
    if (amplitude.get<double>() == 0) return ok();
    audio.set_parent(kTonePid, kTonePidParent);
    win::AudioSessionSettings session;
    session.pid = kTonePid;
    session.source = {win::AudioSource::Kind::Tone, frequency.get<float>(), amplitude.get<float>()};
    audio.add_session(session);
    return ok();
  }
  if (op == "gamepads") {
    OrderedJson pads = OrderedJson::array();
    if (!options.gamepad_targets) return ok(std::move(pads));
    for (const win::BusTargetInfo& pad : options.gamepad_targets()) {
      const win::XusbReport& r = pad.report;
      pads.push_back(OrderedJson{{"serial", pad.serial},
                                 {"slot", pad.slot ? OrderedJson(*pad.slot) : OrderedJson(nullptr)},
                                 {"vendor", pad.vendor},
                                 {"product", pad.product},
                                 {"reports", pad.reports},
                                 {"buttons", r.buttons},
                                 {"leftTrigger", r.left_trigger},
                                 {"rightTrigger", r.right_trigger},
                                 {"thumbLx", r.thumb_lx},
                                 {"thumbLy", r.thumb_ly},
                                 {"thumbRx", r.thumb_rx},
                                 {"thumbRy", r.thumb_ry}});
    }
    return ok(std::move(pads));
  }
  if (op == "curtain") {
    const Json& on = request.value("on", Json());
    if (!on.is_boolean()) return error("on is a boolean");
    if (!options.curtain) return error("no privacy curtain");
    // Runs on the control thread, like the other callbacks, so it must not call
    // E2eControl::handle(), which would wait for this same thread.
    auto switched = options.curtain(on.get<bool>());
    if (!switched) return error(switched.error().text());
    return ok(*switched);
  }
  return error("unknown op " + op);
}

// Answers a connection's requests in order, starting the next only when the last answer is
// written. Errors arrive as values through as_tuple, so a client that hangs up ends the coroutine
// quietly.
asio::awaitable<void> E2eControl::Impl::serve(Socket socket) {
  std::string buffer;
  for (;;) {
    auto [failed, read] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kLineLimit), '\n',
                                                          asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;
    // The count includes the newline, and the buffer may already hold part of the next request:
    // after {"op":"paints"} and its newline read is 16, the line takes 15 bytes, and whatever
    // follows stays for the next round.
    const std::string line = buffer.substr(0, read - 1);
    buffer.erase(0, read);
    const Json request = Json::parse(line, nullptr, false);
    // Held in a local, because asio::buffer only refers to the text and the coroutine keeps it
    // alive until the write is done.
    const std::string answer = (request.is_discarded() ? error("not JSON") : handle(request)).dump() + "\n";
    auto [write_failed, written] =
        co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_failed) co_return;
  }
}

asio::awaitable<void> E2eControl::Impl::accept_loop() {
  for (;;) {
    auto [failed, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;
    // Each connection gets its own coroutine, so an idle client does not keep others from being
    // served.
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

Result<std::unique_ptr<E2eControl>> E2eControl::start(E2eControlOptions options) {
  if (!options.machine) return fail("no machine");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  std::error_code removed;
  // A socket file left by an earlier run would make bind fail with "address in use". If it cannot
  // be removed, bind reports the problem.
  std::filesystem::remove(impl->options.socket_path, removed);
  boost::system::error_code failed;
  impl->acceptor.open(asio::local::stream_protocol(), failed);
  // Only this user reaches the controls: the file is made 0600 by the umask of bind.
  const mode_t old_mask = ::umask(0177);
  if (!failed) impl->acceptor.bind(asio::local::stream_protocol::endpoint(impl->options.socket_path.string()), failed);
  ::umask(old_mask);
  if (!failed) impl->acceptor.listen(asio::socket_base::max_listen_connections, failed);
  if (failed) return fail("control socket " + impl->options.socket_path.string() + ": " + failed.message());
  // Spawned before the thread starts, so that run() finds work waiting; with none it would return
  // at once.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // Moving the unique_ptr below does not move the Impl, so the thread's pointer stays valid until
  // the destructor has joined it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<E2eControl>(new E2eControl(std::move(impl)));
}

E2eControl::E2eControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

E2eControl::~E2eControl() {
  // run() returns after the handler in progress, and the join must come before impl_ is destroyed,
  // since the thread works on it until then.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code removed;
  std::filesystem::remove(impl_->options.socket_path, removed);
}

OrderedJson E2eControl::handle(const Json& request) {
  std::promise<OrderedJson> answer;
  auto future = answer.get_future();
  // Capturing the caller's locals by reference works because this function does not return before
  // the answer is set. Calling it on the control thread itself would wait forever.
  asio::post(impl_->io, [this, &request, &answer] { answer.set_value(impl_->handle(request)); });
  return future.get();
}

}  // namespace pexolan::testing
