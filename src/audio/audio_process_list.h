// The list of applications whose audio can be captured: one entry per executable
// name with its members labelled by role, built from the process table, the visible
// top-level windows and the audio sessions of the default playback device.
#pragma once

#include "common/json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexolan::win {
class Machine;
class ProcessTable;
struct ProcessRecord;
}  // namespace pexolan::win

namespace pexolan::audio {

inline constexpr std::string_view kOwnAppTitle = "kimbrask (Este Aplicativo)";

struct SubProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::string> window_title;
  bool has_audio = false;
  bool is_root = true;
  std::string role;
  std::optional<std::string> stable_id;
  bool operator==(const SubProcessEntry&) const = default;
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::string> exe_path;
  std::optional<std::string> window_title;
  bool is_likely_chat_or_voice = false;
  std::optional<std::string> icon_base64;
  std::vector<SubProcessEntry> sub_processes;
  bool operator==(const ProcessEntry&) const = default;
};

struct SubProcessClass {
  std::string role;
  std::optional<std::string> stable_id;
  bool operator==(const SubProcessClass&) const = default;
};

// The first of eight rules that applies: command-line kinds, then root, then a
// window title, else background.
SubProcessClass classify_sub_process(std::span<const std::string> cmd, bool is_root,
                                     const std::optional<std::string>& window_title);

// False only when the process's parent is in the table with a byte-equal name.
bool is_root_process(const win::ProcessTable& table, const win::ProcessRecord& process);

// (trimmed title, process id) of the visible top-level windows in enumeration order.
std::vector<std::pair<std::string, std::uint32_t>> list_window_titles(win::Machine& machine);
// Ids of 5 and more that own a session on the default playback device (any state).
std::set<std::uint32_t> list_audio_session_pids(win::Machine& machine);

// The list from a table refreshed with paths (its own pid given by the machine).
std::vector<ProcessEntry> build_audio_process_list(win::Machine& machine, const win::ProcessTable& table);
// The same over a fresh table of the running processes.
std::vector<ProcessEntry> build_audio_process_list(win::Machine& machine);

bool compare_audio_apps(const ProcessEntry& a, const ProcessEntry& b);
bool compare_audio_sub_processes(const SubProcessEntry& a, const SubProcessEntry& b);

// Snake-case keys in field order; absent values as null.
OrderedJson process_list_json(const std::vector<ProcessEntry>& entries);

// The small icon of an executable as a PNG data URL, read through SHGetFileInfoW and
// GetIconInfo/GetObjectW/GetDIBits; none when the path has no icon, the icon has no
// colour bitmap or a call fails. Every GDI object it makes is released.
std::optional<std::string> executable_icon_data_url(win::Machine& machine, const std::string& path);
// Top-down 32-bit BGRA pixels to "data:image/png;base64,...": bytes 0 and 2 of each
// pixel swapped, and every alpha set to 255 when all of them are 0. None when the
// size is 0 or does not match the pixels, or the encoder fails.
std::optional<std::string> icon_pixels_to_data_url(std::uint32_t width, std::uint32_t height,
                                                   std::vector<std::uint8_t> bgra);

}  // namespace pexolan::audio
