// The machine's virtual gamepad bus driver: a program opens a connection to it,
// creates Xbox 360 wired targets on that connection and plugs them in; each plugged
// target takes the lowest free XInput user index 0..3 (a fifth or later gets none,
// so reading its index fails) and keeps the last report submitted to it.
//
// Every call can be made to fail with a client error (BusError) or a system error
// code (faults()); a call that fails changes nothing. Tests can also hold every
// call until they let it go, to stand for a driver that does not answer. At its end
// the program closes its driver handle under its calls (abort_calls), which ends
// the calls held in the driver.
#pragma once

#include "platform/win/machine/faults.h"
#include "platform/win/machine/win_error.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::win {

enum class BusCall : std::uint8_t { Connect, PlugIn, WaitReady, SubmitReport, GetUserIndex, Unplug };

// The client's own failure kinds; every other code is a system error code.
enum class BusError : std::uint32_t {
  BusNotFound = 0x2000'0001,
  BusVersionMismatch,
  NoFreeSlot,
  TargetAlreadyConnected,
  TargetNotPluggedIn,
  TargetNotReady,
  UserIndexOutOfRange,
  OperationAborted,
};
inline constexpr std::uint32_t bus_error(BusError e) { return static_cast<std::uint32_t>(e); }
// How the client writes a failure: "bus not found", ..., "system error 5".
std::string describe_bus_error(std::uint32_t code);

inline constexpr std::uint16_t kXbox360Vendor = 0x045E;
inline constexpr std::uint16_t kXbox360Product = 0x028E;
inline constexpr std::uint32_t kXinputSlots = 4;

// The wired Xbox 360 report: 12 bytes of content.
struct XusbReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
  bool operator==(const XusbReport&) const = default;
};

// A plugged target as the machine sees it.
struct BusTargetInfo {
  std::uint32_t serial = 0;  // 1, 2, ... in plug order, never reused
  std::optional<std::uint32_t> slot;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  XusbReport report;
  std::uint64_t reports = 0;  // submissions accepted
  bool operator==(const BusTargetInfo&) const = default;
};

namespace detail {
struct BusState;
}

class BusConnection;

class GamepadBus {
 public:
  explicit GamepadBus(bool installed = true);
  ~GamepadBus();
  GamepadBus(const GamepadBus&) = delete;
  GamepadBus& operator=(const GamepadBus&) = delete;

  // ---- What the program calls ----
  // Opens the driver's device interface and checks its version.
  WinResult<std::shared_ptr<BusConnection>> connect();

  // The program's handle to the driver is closed under its calls: every call held
  // in the driver and every later one fails with OperationAborted (also on
  // connections and targets already open). Releasing a target still frees its slot.
  void abort_calls();

  // ---- What tests script and read ----
  void set_installed(bool installed);
  bool installed() const;
  FaultPlan<BusCall>& faults() const;
  // Every call waits from now until release_calls(); `waiting()` counts the calls held.
  void hold_calls();
  void release_calls();
  std::size_t waiting() const;
  // Plugged targets in plug order.
  std::vector<BusTargetInfo> targets() const;
  std::size_t open_connections() const;

 private:
  std::shared_ptr<detail::BusState> state_;
};

class BusTarget;

// One open connection; closed when the last reference (its targets hold one) goes.
class BusConnection : public std::enable_shared_from_this<BusConnection> {
 public:
  explicit BusConnection(std::shared_ptr<detail::BusState> state);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  // A new wired Xbox 360 target on this connection, not plugged in yet.
  std::unique_ptr<BusTarget> new_xbox360_target();

 private:
  friend class BusTarget;
  std::shared_ptr<detail::BusState> state_;
};

// A target; unplugged when it goes.
class BusTarget {
 public:
  explicit BusTarget(std::shared_ptr<BusConnection> connection);
  ~BusTarget();
  BusTarget(const BusTarget&) = delete;
  BusTarget& operator=(const BusTarget&) = delete;

  WinResult<void> plug_in();
  WinResult<void> wait_ready();
  WinResult<void> submit(const XusbReport& report);
  WinResult<std::uint32_t> user_index();
  WinResult<void> unplug();

 private:
  std::shared_ptr<BusConnection> connection_;
  std::uint32_t serial_ = 0;  // 0: not plugged in
};

}  // namespace pexolan::win
