/*
 * Schedules a shutdown or restart through the shutdown command, and controls the system volume
 * through the default audio endpoint. A schedule is recorded only after the command has succeeded;
 * the record, guarded by its mutex, is what later status calls work from, since Windows is not
 * asked. A volume call starts COM on its thread, applies the action and reads the endpoint back
 * for the result. Without an endpoint it presses the media keys instead and returns an assumed
 * state.
 */
#include "system/windows_service_power.h"

#include "common/white_space.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/system/launcher.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pexolan::system {

namespace {

constexpr std::string_view kScheduleFailed = "Não foi possível agendar o desligamento/reinício.";

Result<win::RunOutput> run_shutdown(win::ProcessRunner& runner, std::vector<std::string> args) {
  return runner.run(win::RunRequest{"shutdown", std::move(args)});
}

// COM on the calling thread for the length of one volume call: uninitialised at the
// end only when this call's initialisation succeeded (S_OK or S_FALSE); a thread
// already in another apartment (RPC_E_CHANGED_MODE) keeps its COM as it was.
class ComScope {
 public:
  explicit ComScope(win::GraphicsMachine& graphics)
      : initialized_(!win::hr_failed(win::mf::co_initialize_ex(graphics, win::mf::Apartment::MultiThreaded))) {}
  ~ComScope() { end(); }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // May be called early; the flag is cleared, so the destructor then does nothing and COM is not
  // uninitialised twice.
  void end() {
    if (initialized_) win::mf::co_uninitialize();
    initialized_ = false;
  }

 private:
  bool initialized_;
};

float clamp_unit(float value) { return std::clamp(value, 0.0f, 1.0f); }

// One press of a volume key: key down, then key up, in one SendInput call.
void press_key(win::Machine& machine, std::uint16_t vk) {
  // SendInput inserts the records of one call as a series, so no other input comes between the
  // press and the release.
  const std::array<win::InputRecord, 2> records{win::keyboard_input(vk, 0, 0, 0),
                                                win::keyboard_input(vk, 0, win::kKeyEventKeyUp, 0)};
  (void)win::send_input(machine, records, static_cast<int>(sizeof(win::InputRecord)));
}

// Keys can neither set a level nor report one: "set" presses nothing, and the state returned is
// assumed, with the requested level or 50, and muted only for "mute".
VolumeState media_key_fallback(win::Machine& machine, std::string_view action, std::optional<float> level) {
  if (action == "up") press_key(machine, kVkVolumeUp);
  else if (action == "down") press_key(machine, kVkVolumeDown);
  else if (action == "mute") press_key(machine, kVkVolumeMute);
  return VolumeState{level.value_or(50.0f), action == "mute"};
}

// An action that matches no branch, or "set" without a level, changes nothing, so the call becomes
// a plain read.
void apply_volume_action(win::AudioEndpointVolume& volume, std::string_view action, std::optional<float> level) {
  // The scalar runs from 0 to 1; when it cannot be read, the step starts from the middle.
  auto scalar_or_half = [&volume] {
    auto scalar = volume.get_master_volume_level_scalar();
    return scalar ? *scalar : 0.5f;
  };
  // Failed set calls are ignored: the read-back shows what the endpoint holds.
  if (action == "up") {
    (void)volume.set_master_volume_level_scalar(clamp_unit(scalar_or_half() + kVolumeStep));
    (void)volume.set_mute(false);
  } else if (action == "down") {
    (void)volume.set_master_volume_level_scalar(clamp_unit(scalar_or_half() - kVolumeStep));
  } else if (action == "mute") {
    // Toggles the mute; a state that cannot be read is taken as unmuted, so the endpoint is muted.
    auto muted = volume.get_mute();
    (void)volume.set_mute(muted ? !*muted : true);
  } else if (action == "set" && level) {
    // The level is a percentage: 30 becomes 0.3, and 150 becomes 1.5 and is cut to 1.
    const float scalar = clamp_unit(*level / 100.0f);
    (void)volume.set_master_volume_level_scalar(scalar);
    // A level above zero is meant to be heard, so it lifts the mute; "set" to 0 leaves the mute
    // flag as it was.
    if (scalar > 0.0f) (void)volume.set_mute(false);
  }
}

}  // namespace

nlohmann::ordered_json PowerSchedule::to_json() const {
  nlohmann::ordered_json json;
  json["active"] = active;
  json["action"] = action;
  json["remainingSeconds"] = remaining_seconds;
  json["targetEpochMs"] = target_epoch_ms;
  return json;
}

std::uint64_t epoch_milliseconds(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // A negative count would wrap to a huge unsigned number.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ScheduledPowerAction::ScheduledPowerAction(Clock now_ms) : now_ms_(std::move(now_ms)) {}

// An empty clock means the system clock; a given one lets the caller decide the time.
std::uint64_t ScheduledPowerAction::now_ms() const {
  return now_ms_ ? now_ms_() : epoch_milliseconds(std::chrono::system_clock::now());
}

ScheduledPowerAction::Record ScheduledPowerAction::read() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void ScheduledPowerAction::replace(Record record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

std::optional<ScheduledPowerAction::Record> ScheduledPowerAction::pending_at(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // The target must lie strictly ahead: with a target of 60000, a now of 59999 is pending and
  // 60000 is expired.
  if (record_.target_ms > now && record_.action != "none") return record_;
  // Cleared in the same step as the check, so a schedule made meanwhile survives.
  record_ = Record{};
  return std::nullopt;
}

// Any action other than "cancel", "shutdown" and "restart" is a status query that runs no command.
Result<PowerSchedule> schedule_system_power(win::ProcessRunner& runner, ScheduledPowerAction& record,
                                            std::string_view action, std::optional<std::uint32_t> delay_seconds) {
  const std::uint64_t now = record.now_ms();
  if (action == "cancel") {
    (void)run_shutdown(runner, {"/a"});
    // Cleared whatever the abort returned, since it also fails when nothing was pending.
    record.replace({});
    return PowerSchedule{};
  }
  // Windows refuses a second schedule while one is pending, so the old one is aborted first; with
  // none pending that abort fails, and its result is ignored.
  if (action == "shutdown" || action == "restart") {
    (void)run_shutdown(runner, {"/a"});
    const std::uint32_t delay =
        delay_seconds ? std::max(*delay_seconds, kMinimumPowerDelaySeconds) : kDefaultPowerDelaySeconds;
    auto run = run_shutdown(runner, {action == "shutdown" ? "/s" : "/r", "/t", std::to_string(delay), "/f"});
    if (!run) return fail("Falha ao executar shutdown: " + run.error().text());
    if (run->exit_code != 0) {
      const std::string_view err = trim_unicode_white_space(run->err);
      return fail(std::string(err.empty() ? kScheduleFailed : err));
    }
    // Widened before the multiplication: 5,000,000 seconds are 5,000,000,000 ms, more than 32 bits
    // hold.
    const std::uint64_t target = now + std::uint64_t{delay} * 1000;
    record.replace({std::string(action), target});
    return PowerSchedule{true, std::string(action), delay, target};
  }
  if (auto pending = record.pending_at(now)) {
    // pending_at returned a target later than this same now, so the subtraction cannot wrap.
    // Seconds are rounded down: 1999 ms gives 1, and the last 999 ms give 0 while still active.
    return PowerSchedule{true, pending->action, (pending->target_ms - now) / 1000, pending->target_ms};
  }
  return PowerSchedule{};
}

nlohmann::ordered_json VolumeState::to_json() const {
  nlohmann::ordered_json json;
  if (std::isfinite(level)) {
    // The float's shortest decimal form, so 33.3 stays 33.3 rather than the
    // digits of its double widening.
    std::array<char, 32> text{};
    // One byte is kept back for the terminator that strtod needs. Widened directly, 33.3f would
    // print as 33.29999923706055.
    auto written = std::to_chars(text.data(), text.data() + text.size() - 1, level);
    *written.ptr = '\0';
    json["level"] = std::strtod(text.data(), nullptr);
  } else {
    json["level"] = nullptr;  // not a JSON number
  }
  json["muted"] = muted;
  return json;
}

VolumeState control_system_volume(win::Machine& machine, std::string_view action, std::optional<float> level) {
  ComScope com(machine.graphics());
  auto endpoint = win::activate_default_endpoint_volume(machine, win::DataFlow::Render, win::DeviceRole::Multimedia);
  if (!endpoint) {
    // The key presses need no COM, so it ends before them.
    com.end();
    return media_key_fallback(machine, action, level);
  }
  win::AudioEndpointVolume& volume = **endpoint;
  apply_volume_action(volume, action, level);
  VolumeState state;
  auto scalar = volume.get_master_volume_level_scalar();
  // Rounded to a whole percentage: 0.333 gives 33. A failed read gives 50.
  state.level = scalar ? std::round(*scalar * 100.0f) : 50.0f;
  auto muted = volume.get_mute();
  state.muted = muted ? *muted : false;
  // The endpoint's COM reference must be released before com's destructor uninitialises COM on
  // this thread.
  endpoint->reset();
  return state;
}

}  // namespace pexolan::system
