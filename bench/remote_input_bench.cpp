// Remote input roads, in events per second on one core, each against its baseline
// measured in the same run:
//   binary road: frame parse, stale filter, state lock, permission check and the
//     input records into the machine's recording sink, against the frame parse alone
//     (target: above 2 million events/s);
//   the same road through host input's own thread (each message a fresh buffer, as
//     a data channel hands it over, queued, applied there), against the road
//     called directly;
//   JSON road: strict document parse and event decoding, against nlohmann parsing the
//     same texts (target: at least 0.7 of it).
#include "bench_smoke.h"
#include "common/json_record.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_input_road.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace pexolan;
using namespace pexolan::remote_control;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes frame(std::uint8_t type, std::uint32_t seq, const Bytes& payload) {
  Bytes out{0x52, 0x43, 1, type, 5, 'c', 'a', 'm', '-', '1'};
  put_u32(out, seq);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes floats(float a, float b) {
  Bytes out;
  put_u32(out, std::bit_cast<std::uint32_t>(a));
  put_u32(out, std::bit_cast<std::uint32_t>(b));
  return out;
}

// A controller's typical mix: moves, deltas, a wheel, key presses and releases, clicks.
std::vector<Bytes> frames(std::size_t count) {
  std::vector<Bytes> out;
  for (std::uint32_t i = 1; out.size() < count; ++i) {
    const float t = static_cast<float>(i % 1000) / 1000.0f;
    switch (i % 8) {
      case 0: case 1: case 2: out.push_back(frame(1, i, floats(t, 1.0f - t))); break;
      case 3: out.push_back(frame(7, i, Bytes{0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE})); break;
      case 4: out.push_back(frame(4, i, Bytes{0x21, 65, 4, 1, 'K', 'e', 'y', 'A', 'a'})); break;
      case 5: out.push_back(frame(4, i, Bytes{0x20, 65, 4, 1, 'K', 'e', 'y', 'A', 'a'})); break;
      case 6: out.push_back(frame(2, i, Bytes{0, 1})); break;
      default: out.push_back(frame(2, i, Bytes{0, 0})); break;
    }
  }
  return out;
}

std::vector<std::string> json_events(std::size_t count) {
  const char* kinds[] = {
      R"({"kind":"mouseMove","x":0.25,"y":0.75})",
      R"({"kind":"mouseButton","button":"left","down":true,"x":0.5,"y":0.5})",
      R"({"kind":"key","code":"KeyA","key":"a","down":true,"repeat":false,"ctrlKey":false,"altKey":false,"metaKey":false})",
      R"({"kind":"mouseWheel","deltaX":0,"deltaY":-120,"x":null,"y":null})",
      R"(["mouseDelta",3,-2])",
      R"({"kind":"gamepadState","padIndex":0,"buttons":4096,"leftTrigger":0,"rightTrigger":255,"thumbLx":-1200,"thumbLy":32767,"thumbRx":0,"thumbRy":0})",
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(kinds[i % std::size(kinds)]);
  return out;
}

// Events per second of `pass` (which handles `per_pass` events), best of five runs of
// at least 200 ms each: of wall time, and of the calling thread's CPU time (which a
// loaded machine's waits for a core leave out).
struct Rate {
  double wall = 1;
  double cpu = 1;
};

template <class F>
Rate rate(std::size_t per_pass, F&& pass) {
  Rate best{0, 0};
  const int runs = pexolan::bench::pick(5, 1);
  const auto least = pexolan::bench::pick(std::chrono::milliseconds(200), std::chrono::milliseconds(20));
  for (int run = 0; run < runs; ++run) {
    std::size_t events = 0;
    const double cpu_start = pexolan::bench::thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    while (now - start < least) {
      pass();
      events += per_pass;
      now = std::chrono::steady_clock::now();
    }
    const double cpu = pexolan::bench::thread_cpu_seconds() - cpu_start;
    best.wall = std::max(best.wall, events / std::chrono::duration<double>(now - start).count());
    if (cpu > 0) best.cpu = std::max(best.cpu, events / cpu);
  }
  return best;
}

std::size_t g_sink = 0;

// Gives the frame a fresh sequence number, so the filter lets it through.
void renumber(Bytes& f, std::uint32_t seq) {
  f[10] = static_cast<std::uint8_t>(seq >> 24);
  f[11] = static_cast<std::uint8_t>(seq >> 16);
  f[12] = static_cast<std::uint8_t>(seq >> 8);
  f[13] = static_cast<std::uint8_t>(seq);
}

}  // namespace

int main(int argc, char** argv) {
  // "binary" or "json" runs only that road, "road" the binary road alone (for profiling).
  const std::string only = argc > 1 ? argv[1] : "";
  const auto binary = frames(4096);
  Rate parse_only, binary_road, queued_road, nlohmann_parse, json_road;
  std::size_t accepted = 0;
  std::uint64_t records = 0;
  if (only != "json") {

  if (only != "road") parse_only = rate(binary.size(), [&] {
    for (const auto& f : binary) {
      auto parsed = parse_remote_input_frame(f);
      g_sink += parsed ? parsed->seq : 0;
    }
  });

  win::MachineOptions machine_options;
  machine_options.process_integrity = 0x2000;
  auto machine = std::make_shared<win::Machine>(machine_options);
  win::MonitorSettings display;
  display.rect = win::Rect::from_size(0, 0, 1920, 1080);
  machine->add_monitor(display);
  RemoteControlOptions options;
  options.machine = machine;
  options.session_source = [](std::string_view) { return std::optional<std::string>("screen:0"); };
  options.refresh_capture_cursor_modes = [] {};
  RemoteControl host(options);
  // Switched on as the main window does it: the host-priority hooks see every
  // injected record, the monitor thread takes the lock every 16 ms.
  (void)set_remote_control_active(host, "main", true, {});
  {
    auto guard = host.state.lock();
    NativePeerPermissions allowed;
    allowed.mouse_enabled = allowed.keyboard_enabled = allowed.gamepad_enabled = true;
    (*guard)->native_peers[NativePeerKey{"peer", "cam-1"}] = allowed;
  }
  std::uint32_t seq = 0;
  std::vector<Bytes> road = binary;
  binary_road = rate(road.size(), [&] {
    RemoteInputSequenceFilter filter;
    for (auto& f : road) {
      renumber(f, ++seq);
      accepted += handle_native_input_frame(host, "peer", "cam-1", "s1", f[3] == 1, filter, f) ? 1 : 0;
    }
  });

  RemoteInputSequenceFilter queued_filter;  // used on host input's thread only
  queued_road = rate(road.size(), [&] {
    for (auto& f : road) {
      renumber(f, ++seq);
      (void)host.input_road->offer(f.size(), [&host, &queued_filter, &accepted, message = f] {
        accepted += handle_native_input_frame(host, "peer", "cam-1", "s1", message[3] == 1, queued_filter, message) ? 1 : 0;
      });
    }
    host.input_road->flush();
  });

  records = machine->sent_input_records();
  shutdown_remote_control(host);
  }
  const auto texts = json_events(1024);
  if (only != "binary" && only != "road") {
  nlohmann_parse = rate(texts.size(), [&] {
    for (const auto& t : texts) g_sink += nlohmann::json::parse(t).size();
  });
  json_road = rate(texts.size(), [&] {
    for (const auto& t : texts) {
      auto node = parse_json_document(t);
      if (!node) continue;
      auto event = deserialize_remote_input_event(*node);
      g_sink += event ? event->index() : 0;
    }
  });

  }
  fmt::print("binary frame parse alone      {:>12.0f} events/s\n", parse_only.wall);
  fmt::print("binary road into the sink     {:>12.0f} events/s  ({:.2f} of parse alone; target above 2000000/s: {})\n",
             binary_road.wall, binary_road.wall / parse_only.wall, binary_road.wall > 2'000'000 ? "met" : "NOT met");
  fmt::print("  the same in CPU time of the thread {:>7.0f} events/s  ({:.2f} of parse alone; target above 2000000/s: {})\n",
             binary_road.cpu, binary_road.cpu / parse_only.cpu, binary_road.cpu > 2'000'000 ? "met" : "NOT met");
  fmt::print("binary road on host input's thread {:>9.0f} events/s  ({:.2f} of the road called directly)\n",
             queued_road.wall, queued_road.wall / binary_road.wall);
  fmt::print("nlohmann parse of the events  {:>12.0f} events/s\n", nlohmann_parse.wall);
  fmt::print("JSON road (parse and decode)  {:>12.0f} events/s  ({:.2f} of nlohmann; target at least 0.70: {})\n",
             json_road.wall, json_road.wall / nlohmann_parse.wall, json_road.wall >= 0.7 * nlohmann_parse.wall ? "met" : "NOT met");
  fmt::print("records injected: {}, events accepted: {} ({})\n", records, accepted, g_sink % 10);
  return 0;
}
