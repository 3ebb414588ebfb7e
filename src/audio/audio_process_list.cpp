/*
 * Joins three views of the system, the process table, visible window titles and audio session
 * owners, into one entry per process name. Titles and session owners are read once up front; a
 * single pass over the table then classifies each process, merges it into its group and marks the
 * group as listed when a member qualifies. Listed groups get sorted members and an icon before
 * being sorted themselves, and a separate step turns them into JSON. A failed window, session or
 * icon read leaves that data out instead of failing the list.
 */
#include "audio/audio_process_list.h"

#include "common/encoding.h"
#include "common/unicode_case.h"
#include "common/white_space.h"
#include "platform/win/desktop/gdi.h"
#include "platform/win/desktop/shell_file_info.h"
#include "platform/win/desktop/window.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/system/process_table.h"

#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace pexolan::audio {

namespace {

// Searched for as substrings of the lowercased process name, so entries must be lowercase; "teams"
// also matches "ms-teams.exe".
constexpr std::array<std::string_view, 11> kChatNames = {"discord", "teamspeak", "telegram", "whatsapp",
                                                         "slack",   "zoom",      "skype",    "teams",
                                                         "steamwebhelper", "viber", "guilded"};
// Compared with the whole trimmed title, case included: "Settings" is dropped, "Settings - Editor"
// is kept.
constexpr std::array<std::string_view, 3> kIgnoredTitles = {"Settings", "Program Manager", "Windows Input Experience"};
// Leaves out pids 0 to 4, which on Windows covers the idle process (0) and the System process (4).
constexpr std::uint32_t kFirstListedPid = 5;

bool any_contains(std::span<const std::string> cmd, std::string_view text) {
  return std::any_of(cmd.begin(), cmd.end(), [&](const std::string& arg) { return arg.find(text) != std::string::npos; });
}

// The role doubles as the stable id, so two processes of the same role in one application share
// it.
SubProcessClass kind(std::string_view role) { return {std::string(role), std::string(role)}; }

// Sort rank, lowest first, where the first match wins: a voice_audio process that also has audio
// ranks 1, not 3.
int order_class(const SubProcessEntry& e) {
  if (e.is_root) return 0;
  if (e.role == "voice_audio") return 1;
  if (e.role == "chat_media") return 2;
  if (e.has_audio) return 3;
  if (e.window_title) return 4;
  return 5;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The GDI objects of one icon read: the device context, the icon's two bitmaps and
// the icon itself, released in that order once the pixels are read or the read fails.
class IconReadObjects {
 public:
  IconReadObjects(win::Machine& machine, win::Hicon icon) : machine_(machine), icon_(icon) {}
  ~IconReadObjects() { release(); }
  IconReadObjects(const IconReadObjects&) = delete;
  IconReadObjects& operator=(const IconReadObjects&) = delete;

  // Each handle is emptied before it is freed, so an early call followed by the destructor frees
  // nothing twice.
  void release() {
    if (dc) (void)win::delete_dc(machine_, *std::exchange(dc, std::nullopt));
    if (color) (void)win::delete_object(machine_, *std::exchange(color, std::nullopt));
    if (mask) (void)win::delete_object(machine_, *std::exchange(mask, std::nullopt));
    if (icon_) (void)win::destroy_icon(machine_, *std::exchange(icon_, std::nullopt));
  }

  std::optional<win::Hdc> dc;
  std::optional<win::Hbitmap> color;
  std::optional<win::Hbitmap> mask;

 private:
  win::Machine& machine_;
  std::optional<win::Hicon> icon_;
};

}  // namespace

SubProcessClass classify_sub_process(std::span<const std::string> cmd, bool is_root,
                                     const std::optional<std::string>& window_title) {
  // The order of these tests matters. Chromium's audio service also carries --type=utility, so it
  // would end up as plain utility if that test came first. The command line also outranks is_root
  // and the title.
  if (any_contains(cmd, "audio.mojom.AudioService") || any_contains(cmd, "utility-sub-type=audio")) {
    return kind("chat_media");
  }
  if (any_contains(cmd, "--type=renderer")) return kind("voice_audio");
  if (any_contains(cmd, "--type=gpu-process")) return kind("gpu");
  if (any_contains(cmd, "--type=crashpad-handler")) return kind("crashpad");
  if (any_contains(cmd, "--type=utility")) return kind("utility");
  if (is_root) return kind("main");
  if (window_title) {
    const std::string_view trimmed = trim_unicode_white_space(*window_title);
    // The title " Inbox " gives the stable id "title:inbox"; a title of white space alone falls
    // through to background.
    if (!trimmed.empty()) return {"window", "title:" + unicode_lower(trimmed)};
  }
  return {"background", std::nullopt};
}

// The topmost process of a run of equal names is a root. A chrome.exe started by explorer.exe is
// one, its chrome.exe children are not; a process whose parent is no longer in the table counts as
// a root too.
bool is_root_process(const win::ProcessTable& table, const win::ProcessRecord& process) {
  if (!process.parent) return true;
  const win::ProcessRecord* parent = table.find(*process.parent);
  return parent == nullptr || parent->name != process.name;
}

// A process with several windows appears several times, in enumeration order;
// build_audio_process_list uses the first.
std::vector<std::pair<std::string, std::uint32_t>> list_window_titles(win::Machine& machine) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  auto windows = win::enum_windows(machine);
  if (!windows) return out;
  for (win::Hwnd window : *windows) {
    if (!win::is_window_visible(machine, window)) continue;
    auto text = win::get_window_text(machine, window);
    if (!text || text->empty()) continue;
    const std::string_view title = trim_unicode_white_space(*text);
    if (title.empty() || std::find(kIgnoredTitles.begin(), kIgnoredTitles.end(), title) != kIgnoredTitles.end()) {
      continue;
    }
    auto owner = win::get_window_thread_process_id(machine, window);
    if (!owner) continue;
    out.emplace_back(std::string(title), owner->process_id);
  }
  return out;
}

std::set<std::uint32_t> list_audio_session_pids(win::Machine& machine) {
  // Runs on a blocking worker thread, which has no COM of its own. The result decides
  // nothing but whether this call owes a CoUninitialize: a pool thread lives on, and
  // each call balances its own initialisation.
  struct ComForThisCall {
    bool initialized;
    ~ComForThisCall() {
      // CoInitializeEx also succeeds when COM was already initialised on the thread, and that
      // success must be balanced too; a failure, such as a conflicting apartment, must not be.
      if (initialized) win::mf::co_uninitialize();
    }
  } com{!win::hr_failed(win::mf::co_initialize_ex(machine.graphics(), win::mf::Apartment::MultiThreaded))};
  std::set<std::uint32_t> pids;
  auto count = win::audio_session_count(machine);
  if (!count) return pids;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto session = win::audio_session(machine, i);
    if (!session) continue;
    auto pid = win::audio_session_process_id(machine, *session);
    // Unlike a session that cannot be opened, which is skipped, a failed process id read ends the
    // scan and keeps the pids found so far.
    if (!pid) break;
    if (*pid >= kFirstListedPid) pids.insert(*pid);
  }
  return pids;
}

// Chat applications come first, then names without regard to case. Groups are keyed by lowercased
// name, so two entries of one built list do not tie.
bool compare_audio_apps(const ProcessEntry& a, const ProcessEntry& b) {
  if (a.is_likely_chat_or_voice != b.is_likely_chat_or_voice) return a.is_likely_chat_or_voice;
  return unicode_lower(a.name) < unicode_lower(b.name);
}

bool compare_audio_sub_processes(const SubProcessEntry& a, const SubProcessEntry& b) {
  const int ca = order_class(a);
  const int cb = order_class(b);
  if (ca != cb) return ca < cb;
  // Decides only within the root, voice_audio and chat_media ranks; in the later ranks has_audio
  // is the same for both sides. The pid then settles what is left.
  if (a.has_audio != b.has_audio) return a.has_audio;
  return a.pid < b.pid;
}

std::vector<ProcessEntry> build_audio_process_list(win::Machine& machine, const win::ProcessTable& table) {
  const auto windows = list_window_titles(machine);
  const auto sessions = list_audio_session_pids(machine);
  const std::uint32_t own_pid = machine.process_id();
  struct Group {
    ProcessEntry entry;
    bool listed = false;
  };
  std::vector<Group> groups;
  // Holds indexes rather than pointers, because groups reallocates as it grows.
  std::map<std::string, std::size_t> by_name;
  for (const win::ProcessRecord& p : table.processes()) {
    if (p.pid < kFirstListedPid) continue;
    const std::string group_name = unicode_lower(p.name);
    std::optional<std::string> title;
    for (const auto& [text, pid] : windows) {
      if (pid == p.pid) {
        title = text;
        break;
      }
    }
    // Own processes count as chat and get a fixed title, so their group is listed even with no
    // window or sound. The title is replaced before classification, which may build the stable id
    // from it.
    const bool own = p.pid == own_pid || group_name.find("kimbrask") != std::string::npos;
    bool chat = own;
    for (std::string_view known : kChatNames) chat = chat || group_name.find(known) != std::string::npos;
    if (own) title = std::string(kOwnAppTitle);
    const bool has_audio = sessions.contains(p.pid);
    const bool root = is_root_process(table, p);
    SubProcessClass cls = classify_sub_process(p.cmd, root, title);
    SubProcessEntry member{p.pid, title, has_audio, root, std::move(cls.role), std::move(cls.stable_id)};
    // One qualifying member lists the whole group, and its silent background members are then
    // shown with it.
    const bool listed = chat || title || has_audio;
    auto found = by_name.find(group_name);
    if (found == by_name.end()) {
      Group g;
      g.entry.pid = p.pid;
      g.entry.name = p.name;
      g.entry.exe_path = p.exe_path;
      g.entry.window_title = title;
      g.entry.is_likely_chat_or_voice = chat;
      g.entry.sub_processes.push_back(std::move(member));
      g.listed = listed;
      by_name.emplace(group_name, groups.size());
      groups.push_back(std::move(g));
      continue;
    }
    Group& g = groups[found->second];
    g.listed = g.listed || listed;
    g.entry.is_likely_chat_or_voice = g.entry.is_likely_chat_or_voice || chat;
    // The entry's pid follows its title, and only the first title counts. With pid 100 untitled,
    // 240 titled "General" and 300 titled "Call", the entry ends as pid 240, "General".
    if (!g.entry.window_title && title) {
      g.entry.window_title = title;
      g.entry.pid = p.pid;
    }
    if (!g.entry.exe_path) g.entry.exe_path = p.exe_path;
    const bool known = std::any_of(g.entry.sub_processes.begin(), g.entry.sub_processes.end(),
                                   [&](const SubProcessEntry& m) { return m.pid == p.pid; });
    if (!known) g.entry.sub_processes.push_back(std::move(member));
  }
  std::vector<ProcessEntry> out;
  for (Group& g : groups) {
    if (!g.listed) continue;
    std::stable_sort(g.entry.sub_processes.begin(), g.entry.sub_processes.end(), compare_audio_sub_processes);
    // Done after the filter, so groups that are dropped cost no icon lookup.
    if (g.entry.exe_path) g.entry.icon_base64 = executable_icon_data_url(machine, *g.entry.exe_path);
    out.push_back(std::move(g.entry));
  }
  std::stable_sort(out.begin(), out.end(), compare_audio_apps);
  return out;
}

std::vector<ProcessEntry> build_audio_process_list(win::Machine& machine) {
  win::ProcessTable table;
  table.refresh(true);
  return build_audio_process_list(machine, table);
}

// Keys come out in the order they are assigned here, and absent text is written as null rather
// than left out.
OrderedJson process_list_json(const std::vector<ProcessEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const ProcessEntry& e : entries) {
    OrderedJson members = OrderedJson::array();
    for (const SubProcessEntry& m : e.sub_processes) {
      OrderedJson member = OrderedJson::object();
      member["pid"] = m.pid;
      member["window_title"] = optional_text(m.window_title);
      member["has_audio"] = m.has_audio;
      member["is_root"] = m.is_root;
      member["role"] = m.role;
      member["stable_id"] = optional_text(m.stable_id);
      members.push_back(std::move(member));
    }
    OrderedJson entry = OrderedJson::object();
    entry["pid"] = e.pid;
    entry["name"] = e.name;
    entry["exe_path"] = optional_text(e.exe_path);
    entry["window_title"] = optional_text(e.window_title);
    entry["is_likely_chat_or_voice"] = e.is_likely_chat_or_voice;
    entry["icon_base64"] = optional_text(e.icon_base64);
    entry["sub_processes"] = std::move(members);
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> executable_icon_data_url(win::Machine& machine, const std::string& path) {
  auto info = win::sh_get_file_info(machine, path, 0, win::kShgfiIcon | win::kShgfiSmallIcon);
  if (!info || !info->icon) return std::nullopt;
  // Takes over the icon before the next call that can fail, so each early return below frees
  // whatever has been obtained by then.
  IconReadObjects objects(machine, *info->icon);
  auto bitmaps = win::get_icon_bitmaps(machine, *info->icon);
  if (!bitmaps) return std::nullopt;
  objects.mask = bitmaps->mask;
  objects.color = bitmaps->color;
  auto dc = win::create_compatible_dc(machine, win::kNoDc);
  if (!dc) return std::nullopt;
  objects.dc = *dc;
  // A monochrome icon has no colour bitmap: GetObjectW of a null handle fails.
  if (!bitmaps->color) return std::nullopt;
  auto object = win::get_bitmap_object(machine, *bitmaps->color);
  // Rejecting zero and negative sizes here keeps the unsigned conversions and the buffer size
  // below meaningful.
  if (!object || object->width <= 0 || object->height <= 0) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(object->width);
  const auto height = static_cast<std::uint32_t>(object->height);
  win::BitmapInfoHeader header;
  header.width = object->width;
  // With a positive height the bottom row would come first, while the PNG encoder takes the first
  // row as the top.
  header.height = -object->height;  // top-down
  // Four bytes for each pixel: a 16 by 16 icon needs 1024.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0);
  auto rows = win::get_di_bits(machine, *dc, *bitmaps->color, 0, height, pixels, header);
  // The pixels are now in our own buffer, so the GDI handles need not be held during the encoding.
  objects.release();
  if (!rows || *rows == 0) return std::nullopt;
  return icon_pixels_to_data_url(width, height, std::move(pixels));
}

std::optional<std::string> icon_pixels_to_data_url(std::uint32_t width, std::uint32_t height,
                                                   std::vector<std::uint8_t> bgra) {
  // Widening before the multiplication keeps the product from wrapping at 32 bits. The loops below
  // rely on the size being a whole number of pixels.
  if (width == 0 || height == 0 || bgra.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;
  bool any_alpha = false;
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    // Swaps blue and red, turning BGRA into the RGBA order declared to libpng.
    std::swap(bgra[i], bgra[i + 2]);
    any_alpha = any_alpha || bgra[i + 3] != 0;
  }
  // Icons without an alpha channel read back with alpha 0 throughout and would come out invisible,
  // so they are made opaque. A single non-zero alpha leaves all values as they are.
  if (!any_alpha) {
    for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports the size needed; the second call does the writing. The row
  // stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, bgra.data(), 0, nullptr) || size == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, bgra.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The second call sets size to the bytes actually written, so nothing beyond them gets encoded.
  png.resize(size);
  return "data:image/png;base64," + base64_encode(std::span<const std::uint8_t>(png));
}

}  // namespace pexolan::audio
