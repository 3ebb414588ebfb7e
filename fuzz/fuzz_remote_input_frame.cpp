// Binary remote-input frames from arbitrary bytes: never crash, never read past the
// frame; what comes out keeps the frame's rules, and the stale filter stays
// consistent on both channels.
#include "fuzz_check.h"
#include "remote_control/remote_control_frame.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

namespace {

using namespace pexolan::remote_control;

using pexolan::fuzzing::check;

bool in_unit(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

void check_event(const RemoteInputEvent& event) {
  if (const auto* move = std::get_if<MouseMove>(&event)) {
    check(in_unit(move->x) && in_unit(move->y));
  } else if (const auto* button = std::get_if<MouseButton>(&event)) {
    check(button->button == "left" || button->button == "right" || button->button == "middle" ||
          button->button == "x1" || button->button == "x2");
    check(button->x.has_value() == button->y.has_value());
    if (button->x) check(in_unit(*button->x) && in_unit(*button->y));
  } else if (const auto* wheel = std::get_if<MouseWheel>(&event)) {
    check(std::isfinite(wheel->delta_x) && std::isfinite(wheel->delta_y));
    if (wheel->x) check(in_unit(*wheel->x) && in_unit(*wheel->y));
  } else if (const auto* key = std::get_if<Key>(&event)) {
    check(key->code.size() <= 64 && key->key.size() <= 64);
    check(key->repeat && key->ctrl_key && key->alt_key && key->meta_key);
    if (key->vk) check(*key->vk <= 255);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_remote_input_frame(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  check(!parsed->media_id.empty() && parsed->media_id.size() <= 64);
  check(is_valid_input_route_id(parsed->media_id));
  check_event(parsed->event);
  for (bool datagram : {true, false}) {
    RemoteInputSequenceFilter filter;
    check(accept_remote_input_sequence(filter, datagram, parsed->seq, parsed->event));  // nothing seen yet
    const bool again = accept_remote_input_sequence(filter, datagram, parsed->seq, parsed->event);
    // The same seq twice is never newer: only untracked kinds (or seq 0) pass again.
    if (!again) check(parsed->seq != 0);
    check(filter.key_seqs.size() <= kMaxSequenceEntries && filter.button_seqs.size() <= kMaxSequenceEntries);
  }
  return 0;
}
