// Raw input from the mouse: device registration (RegisterRawInputDevices), the
// WM_INPUT message and its record (GetRawInputData).
//
// A process registers at most one target window per device usage. While a mouse is
// registered with RIDEV_INPUTSINK, every mouse report that no low-level hook
// swallowed reaches the target's thread as WM_INPUT (wparam RIM_INPUTSINK, or
// RIM_INPUT when the target's root window is in front), whatever window is in front;
// without the flag only while the target's root window is in front. lparam is the
// record's handle, valid for the newest kRawRecordsKept reports.
//
// The record is what the system writes for a 64-bit process: a 24-byte header
//   0 dwType u32 (RIM_TYPEMOUSE 0), 4 dwSize u32 (48), 8 hDevice u64, 16 wParam u64
// followed by the 24-byte RAWMOUSE
//   0 usFlags u16 (MOUSE_MOVE_ABSOLUTE 0x1, MOUSE_VIRTUAL_DESKTOP 0x2), 2 gap,
//   4 usButtonFlags u16, 6 usButtonData u16, 8 ulRawButtons u32,
//   12 lLastX i32, 16 lLastY i32, 20 ulExtraInformation u32.
// A relative report carries the device's motion; an absolute one its 0..65535
// coordinates. Injected input (SendInput) takes the same road, with the low 32 bits
// of its dwExtraInfo as ulExtraInformation.
#pragma once

#include "platform/win/machine/machine.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace pexolan::win {

inline constexpr std::uint32_t kWmInput = 0x00FF;
inline constexpr std::uint64_t kRimInput = 0;
inline constexpr std::uint64_t kRimInputSink = 1;

inline constexpr std::uint16_t kHidUsagePageGeneric = 0x01;
inline constexpr std::uint16_t kHidUsageMouse = 0x02;
inline constexpr std::uint32_t kRidevRemove = 0x00000001;
inline constexpr std::uint32_t kRidevInputSink = 0x00000100;

inline constexpr std::uint32_t kRidInput = 0x10000003;
inline constexpr std::uint32_t kRidHeader = 0x10000005;
inline constexpr std::uint32_t kRimTypeMouse = 0;

inline constexpr std::uint16_t kMouseMoveRelative = 0x0000;
inline constexpr std::uint16_t kMouseMoveAbsolute = 0x0001;
inline constexpr std::uint16_t kMouseVirtualDesktop = 0x0002;

inline constexpr std::size_t kRawInputHeaderSize = 24;
inline constexpr std::size_t kRawMouseSize = 24;
inline constexpr std::size_t kRawInputMouseSize = kRawInputHeaderSize + kRawMouseSize;
// GetRawInputData's failure result, (UINT)-1.
inline constexpr std::uint32_t kRawInputError = 0xFFFFFFFF;
inline constexpr std::size_t kRawRecordsKept = 1024;

struct RawInputDevice {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::uint32_t flags = 0;
  Hwnd target = kNoWindow;
};

// RegisterRawInputDevices: `device_size` must be 16 (the structure's size) and every
// entry a mouse (usage page 1, usage 2) (ERROR_INVALID_PARAMETER otherwise). RIDEV_REMOVE
// ends the registration and needs no target; RIDEV_INPUTSINK needs one; a target must
// be a window of this process (ERROR_INVALID_WINDOW_HANDLE).
WinResult<void> register_raw_input_devices(Machine& machine, std::span<const RawInputDevice> devices,
                                           std::uint32_t device_size);
// GetRawInputData(handle, command, buffer, header_size): with no buffer, the size the
// record needs; else the bytes written. Fails (kRawInputError) with
// ERROR_INVALID_HANDLE for an unknown or expired handle, ERROR_INVALID_PARAMETER for a
// header size other than 24 or another command, and ERROR_INSUFFICIENT_BUFFER when
// the buffer is too small. The error is the call's last error (last_error).
struct RawInputDataResult {
  std::uint32_t size = 0;   // kRawInputError on failure
  std::uint32_t error = 0;  // the last error on failure
};
RawInputDataResult get_raw_input_data(Machine& machine, std::int64_t handle, std::uint32_t command,
                                      std::span<std::uint8_t> buffer, bool size_only, std::uint32_t header_size);

}  // namespace pexolan::win
