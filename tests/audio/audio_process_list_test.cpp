/*
 * Compares the application list built from processes, windows and audio sessions, and the PNG made
 * from an executable's icon, with values written out by hand. Most list tests put windows and
 * sessions on a simulated machine, pair it with a fixed process table that uses the same pids, and
 * read the entries back by position, so the sort order matters to nearly every later check. One
 * test builds the list from the processes really running instead. The icon tests register pixels
 * under a path, decode the returned data URL back to RGBA, and count live GDI objects after
 * successes and injected failures alike.
 */
#include "audio/audio_process_list.h"
#include "audio_children.h"
#include "audio_fixtures.h"
#include "common/encoding.h"
#include "platform/win/desktop/gdi.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/system/process_table.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>

namespace pexolan::audio {
namespace {

using win::ProcessRecord;
using win::ProcessTable;

// The machine gets this as its own process id and the fixture tables have a row with the same
// number; the two must agree for that row to be taken as the application itself.
constexpr std::uint32_t kOwnPid = 9000;

// Each case is a command line, whether the process is the root of its group, and its window title.
// The order of the rules shows where several apply: the second case is a root with both a renderer
// and a GPU switch, and the renderer rule wins.
TEST(SubProcessClassification, TakesTheFirstRuleThatApplies) {
  struct Case {
    std::vector<std::string> cmd;
    bool root;
    std::optional<std::string> title;
    // The role, then the stable id, which is empty for a background process.
    SubProcessClass expected;
  };
  // A title gives a stable id only after trimming and lower-casing: "  My Call " becomes "title:my
  // call". The title made of spaces and U+3000, the ideographic space, trims to nothing, so that
  // process falls through to background as if it had no title.
  const Case cases[] = {
      {{"chrome", "--type=utility", "--utility-sub-type=audio.mojom.AudioService"}, false, {}, {"chat_media", "chat_media"}},
      {{"x", "--type=renderer", "--type=gpu-process"}, true, {}, {"voice_audio", "voice_audio"}},
      {{"x", "--type=gpu-process"}, false, {}, {"gpu", "gpu"}},
      {{"x", "--type=crashpad-handler"}, false, {}, {"crashpad", "crashpad"}},
      {{"x", "--type=utility"}, false, {}, {"utility", "utility"}},
      {{}, true, "Title", {"main", "main"}},
      {{"x"}, false, "  My Call ", {"window", "title:my call"}},
      {{"x"}, false, " \u3000 ", {"background", std::nullopt}},
      {{"x"}, false, {}, {"background", std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_sub_process(c.cmd, c.root, c.title), c.expected);
  }
}

struct ListFixture {
  // The options are filled in by a lambda that runs at once, because the process id has to be
  // known when the machine is constructed.
  win::Machine machine{[] {
    win::MachineOptions options;
    options.process_id = kOwnPid;
    return options;
  }()};

  // Adds a top-level window owned by `pid`. The pid need not be in any table yet; window and
  // process meet only when the list is built.
  void window(std::uint32_t pid, std::string title, bool visible = true) {
    win::WindowSettings w;
    w.title = std::move(title);
    w.process_id = pid;
    w.visible = visible;
    w.normal = {0, 0, 100, 100};
    machine.add_window(w);
  }
  void session(std::uint32_t pid, std::uint32_t state = win::kAudioSessionStateActive) {
    machine.audio().add_session({pid, state, {}});
  }
};

using testing::proc;

// One table covers the rules together: a name group with a titled root, one whose titled window
// belongs to a child, names that differ only in case, and processes that must stay out.
TEST(AudioProcessList, GroupsByNameOrdersMembersAndListsOnlyWhatQualifies) {
  ListFixture f;
  f.window(100, "Google");
  f.window(300, "Program Manager");
  f.window(301, "   ");
  f.window(400, "Hidden", false);
  // The window belongs to a child of 500, not to the root, so the Zed entry has to take its pid
  // and title from a member.
  f.window(502, "My Call");
  // An active session alone does not bring System into the list: no entry of that name is expected
  // below.
  f.session(4);
  // Put on the GPU process, which has no window, so that its has_audio flag can come only from
  // this session.
  f.session(103, win::kAudioSessionStateInactive);
  // The second argument is the parent's pid. Members of a group are linked through it as well as
  // by name, as with 201 under 200.
  const ProcessTable table = ProcessTable::fixture({
      proc(4, std::nullopt, "System"),
      proc(100, 1, "chrome.exe", {"chrome.exe"}, "/opt/chrome/chrome.exe"),
      proc(101, 100, "chrome.exe", {"chrome.exe", "--type=renderer"}),
      proc(102, 100, "chrome.exe", {"chrome.exe", "--type=utility", "--utility-sub-type=audio.mojom.AudioService"}),
      proc(103, 100, "chrome.exe", {"chrome.exe", "--type=gpu-process"}),
      proc(200, 1, "Discord.exe"),
      proc(201, 200, "discord.exe"),
      proc(300, 1, "explorer.exe"),
      proc(301, 1, "blank.exe"),
      proc(400, 1, "hidden.exe"),
      proc(500, 1, "Zed.exe"),
      proc(501, 500, "Zed.exe"),
      proc(502, 500, "Zed.exe"),
      proc(kOwnPid, 1, "pexolan"),
      proc(9100, 1, "KimbraskHelper"),
  });
  const auto list = build_audio_process_list(f.machine, table);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // Chat or own first, then by lower-cased name; explorer, blank and hidden are not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"Discord.exe", "KimbraskHelper", "pexolan", "chrome.exe", "Zed.exe"}));

  // The indexes used from here on follow the order of names just checked; a change in sorting
  // breaks these lines too.
  const ProcessEntry& chrome = list[3];
  EXPECT_EQ(chrome.pid, 100u);
  EXPECT_EQ(chrome.window_title, "Google");
  EXPECT_EQ(chrome.exe_path, "/opt/chrome/chrome.exe");
  EXPECT_FALSE(chrome.is_likely_chat_or_voice);
  EXPECT_EQ(chrome.icon_base64, std::nullopt);  // no icon is registered here
  std::vector<std::pair<std::uint32_t, std::string>> members;
  for (const auto& m : chrome.sub_processes) members.emplace_back(m.pid, m.role);
  EXPECT_EQ(members, (std::vector<std::pair<std::uint32_t, std::string>>{
                         {100, "main"}, {101, "voice_audio"}, {102, "chat_media"}, {103, "gpu"}}));
  EXPECT_TRUE(chrome.sub_processes[3].has_audio);  // an inactive session still counts

  const ProcessEntry& discord = list[0];
  EXPECT_TRUE(discord.is_likely_chat_or_voice);
  ASSERT_EQ(discord.sub_processes.size(), 2u);
  EXPECT_TRUE(discord.sub_processes[1].is_root);  // parent's name differs in case

  const ProcessEntry& own = list[2];
  EXPECT_EQ(own.window_title, "kimbrask (Este Aplicativo)");
  EXPECT_TRUE(own.is_likely_chat_or_voice);
  // The helper has a pid other than kOwnPid and no window, yet it gets the application's title, so
  // the name alone must be enough.
  EXPECT_EQ(list[1].window_title, "kimbrask (Este Aplicativo)");

  const ProcessEntry& zed = list[4];
  EXPECT_EQ(zed.pid, 502u);  // the titled member
  EXPECT_EQ(zed.window_title, "My Call");
  ASSERT_EQ(zed.sub_processes.size(), 3u);
  // The members come as 500, 502, 501: the root, then the titled window, then the background
  // process. Plain pid order would have put 501 before 502.
  EXPECT_EQ(zed.sub_processes[1].stable_id, "title:my call");
  EXPECT_EQ(zed.sub_processes[2].role, "background");
  EXPECT_EQ(zed.sub_processes[2].stable_id, std::nullopt);

  // Comparing the dumped text rather than parsed values also fixes the order of the keys, and
  // shows that absent optionals are written as null instead of being left out.
  const auto json = process_list_json(list);
  EXPECT_EQ(json[4]["sub_processes"][2].dump(),
            R"({"pid":501,"window_title":null,"has_audio":false,"is_root":false,"role":"background","stable_id":null})");
  // Only the first 80 characters are compared, which is why the expected text stops in the middle
  // of a key.
  EXPECT_EQ(json[4].dump().substr(0, 80),
            std::string(R"({"pid":502,"name":"Zed.exe","exe_path":null,"window_title":"My Call","is_likely_)"));
}

// The list is built on a blocking worker thread, whatever COM that thread has: the
// session enumeration initialises COM itself and leaves the thread as it found it.
TEST(AudioProcessList, SessionsAreListedOnAThreadWithOrWithoutCom) {
  // Every case runs on a new thread, since COM initialisation is counted per thread and must not
  // carry over from one case to the next.
  ListFixture f;
  f.session(2);  // below the first listed id
  f.session(77);
  f.session(78, win::kAudioSessionStateInactive);
  const std::set<std::uint32_t> expected{77, 78};
  struct Case {
    const char* name;
    std::optional<win::mf::Apartment> apartment;
  };
  for (const Case& c : {Case{"no COM", std::nullopt}, Case{"multithreaded", win::mf::Apartment::MultiThreaded},
                        Case{"single-threaded", win::mf::Apartment::ApartmentThreaded}}) {
    SCOPED_TRACE(c.name);
    std::set<std::uint32_t> listed;
    // Written by the worker and read here only after the join, so no lock is needed.
    int before = -1, after = -1;
    std::thread worker([&] {
      if (c.apartment) (void)win::mf::co_initialize_ex(f.machine.graphics(), *c.apartment);
      before = win::mf::com_initializations_on_this_thread();
      listed = list_audio_session_pids(f.machine);
      after = win::mf::com_initializations_on_this_thread();
      if (c.apartment) win::mf::co_uninitialize();
    });
    worker.join();
    EXPECT_EQ(listed, expected);
    // Compared with the earlier count rather than with zero, because two of the cases hold an
    // initialisation of their own during the call.
    EXPECT_EQ(after, before);
  }
}

// Runs against the machine's real processes, so it looks its two entries up instead of relying on
// positions or on the length of the list.
TEST(AudioProcessList, ARealRunListsThisProcessAndAChildUnderItsCopiedName) {
  pexolan::testing::TempDir dir;
  testing::ChildChain discord(dir, "Discord.exe", 2);
  win::Machine machine;
  const auto list = build_audio_process_list(machine);
  // Both point into `list`, which must stay unchanged while they are in use.
  const ProcessEntry* own = nullptr;
  const ProcessEntry* chat = nullptr;
  for (const auto& e : list) {
    // The own process is searched among the members, as the entry's pid may be that of another
    // process in the same group.
    for (const auto& m : e.sub_processes)
      if (m.pid == static_cast<std::uint32_t>(::getpid())) own = &e;
    if (e.pid == discord.root()) chat = &e;
  }
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->window_title, "kimbrask (Este Aplicativo)");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->name, "Discord.exe");
  EXPECT_EQ(chat->exe_path, (dir / "Discord.exe").string());
  ASSERT_EQ(chat->sub_processes.size(), 2u);
  EXPECT_TRUE(chat->sub_processes[0].is_root);
  EXPECT_FALSE(chat->sub_processes[1].is_root);
  EXPECT_EQ(chat->sub_processes[1].role, "background");
}

// Undoes the conversion under test: strips the data URL prefix, decodes the base64 and lets libpng
// expand the image to four bytes per pixel. Width and height are returned through the references.
std::vector<std::uint8_t> decode_png(const std::string& data_url, std::uint32_t& width, std::uint32_t& height) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(data_url.substr(0, prefix.size()), prefix);
  auto bytes = base64_decode(data_url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  // libpng's simplified interface wants the structure zeroed and its version set before the read
  // begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes->data(), bytes->size()));
  // Set after the header is read, which fills in the image's own format, and before
  // PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(IconConversion, SwapsToRgbaAndMakesAlphalessIconsOpaque) {
  // Two pixels, BGRA: blue-ish with alpha, then red-ish with alpha.
  std::uint32_t w = 0, h = 0;
  auto with_alpha = icon_pixels_to_data_url(2, 1, {10, 20, 30, 128, 40, 50, 60, 255});
  ASSERT_TRUE(with_alpha);
  EXPECT_EQ(decode_png(*with_alpha, w, h), (std::vector<std::uint8_t>{30, 20, 10, 128, 60, 50, 40, 255}));
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 1u);
  // Here every alpha byte is 0, which is taken as an icon without alpha, so both pixels come out
  // with 255 instead of invisible.
  auto no_alpha = icon_pixels_to_data_url(1, 2, {1, 2, 3, 0, 4, 5, 6, 0});
  ASSERT_TRUE(no_alpha);
  EXPECT_EQ(decode_png(*no_alpha, w, h), (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
  // An empty image gives no URL, and neither does a buffer of the wrong size: 2 x 2 pixels need 16
  // bytes and get 4.
  EXPECT_FALSE(icon_pixels_to_data_url(0, 1, {}));
  EXPECT_FALSE(icon_pixels_to_data_url(2, 2, {1, 2, 3, 4}));
}

TEST(IconConversion, AnExecutableHasNoIconAndAFailedLookUpGivesNone) {
  win::Machine machine;
  EXPECT_EQ(executable_icon_data_url(machine, "/usr/bin/sox"), std::nullopt);
  machine.faults().fail(win::Call::SHGetFileInfo, win::kErrorAccessDenied);
  EXPECT_EQ(executable_icon_data_url(machine, "/usr/bin/sox"), std::nullopt);
  // Two calls counted: the first look-up found no icon, the second was made to fail, and both give
  // the same empty result.
  EXPECT_EQ(machine.faults().count(win::Call::SHGetFileInfo), 2u);
}

// A 3 x 2 colour icon, rows top to bottom; each pixel's bytes are B, G, R, A.
win::IconDesign colour_icon(std::vector<std::uint8_t> bgra) {
  // The size is fixed, so `bgra` must hold 3 x 2 x 4 = 24 bytes. Another length still builds a
  // design here; it is set_file_icon that refuses it.
  win::IconFrame frame;
  frame.width = 3;
  frame.height = 2;
  frame.color_bgra = std::move(bgra);
  win::IconDesign design;
  design.frames.push_back(std::move(frame));
  design.is_icon = true;
  return design;
}

// The third pixel has alpha 0 among others that do not. It must stay transparent, as icons are
// made opaque only when no pixel has any alpha.
const std::vector<std::uint8_t> kIconWithAlpha = {1, 2, 3, 255,  4, 5, 6, 128,  7, 8, 9, 0,
                                                  10, 11, 12, 1, 13, 14, 15, 2, 16, 17, 18, 3};

TEST(IconOfAnExecutable, ARegisteredIconBecomesItsPngAndEveryGdiObjectIsReleased) {
  struct Case {
    const char* what;
    win::IconDesign design;
    std::optional<std::vector<std::uint8_t>> rgba;  // none: no icon
  };
  win::IconDesign mono;
  // The colour pixels are left empty; only the two lists with one value per pixel are given.
  mono.frames.push_back(win::IconFrame{2, 2, {}, {0, 1, 0, 1}, {1, 1, 0, 0}});
  mono.is_icon = true;
  const Case cases[] = {
      {"alpha", colour_icon(kIconWithAlpha),
       std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 128, 9, 8, 7, 0, 12, 11, 10, 1, 15, 14, 13, 2, 18, 17, 16, 3}},
      {"no alpha becomes opaque", colour_icon({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0}),
       std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255, 15, 14, 13, 255, 18, 17, 16, 255}},
      {"monochrome: no colour bitmap", mono, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win::Machine machine;
    ASSERT_TRUE(machine.set_file_icon("/opt/app/app.exe", c.design));
    const auto url = executable_icon_data_url(machine, "/opt/app/app.exe");
    // Checked before the cases part ways, so that the icon without a colour bitmap has to release
    // its objects as well.
    EXPECT_EQ(win::live_gdi_objects(machine), 0u);
    EXPECT_EQ(executable_icon_data_url(machine, "/opt/app/other.exe"), std::nullopt);
    if (!c.rgba) {
      EXPECT_EQ(url, std::nullopt);
      continue;
    }
    ASSERT_TRUE(url);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(decode_png(*url, w, h), *c.rgba);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
  }
}

// Fails each Windows call of the conversion in turn. GetIconInfo, for one, creates bitmaps that
// its caller must delete, so a later failure still has cleaning up to do.
TEST(IconOfAnExecutable, AFailingCallGivesNoIconAndLeavesNoGdiObjectBehind) {
  const win::Call calls[] = {win::Call::SHGetFileInfo, win::Call::GetIconInfo, win::Call::CreateCompatibleDC,
                             win::Call::GetObject, win::Call::GetDIBits};
  for (win::Call call : calls) {
    SCOPED_TRACE(static_cast<int>(call));
    // A new machine for each call keeps the fault counts and the GDI objects of one case out of
    // the next.
    win::Machine machine;
    ASSERT_TRUE(machine.set_file_icon("/opt/app/app.exe", colour_icon(kIconWithAlpha)));
    machine.faults().fail(call, win::kErrorNotEnoughMemory);
    EXPECT_EQ(executable_icon_data_url(machine, "/opt/app/app.exe"), std::nullopt);
    // Exactly one call: the conversion reached the failing step and did not try it again.
    EXPECT_EQ(machine.faults().count(call), 1u);
    EXPECT_EQ(win::live_gdi_objects(machine), 0u);
    // The fault was used up: the next read succeeds.
    EXPECT_TRUE(executable_icon_data_url(machine, "/opt/app/app.exe"));
    EXPECT_EQ(win::live_gdi_objects(machine), 0u);
  }
}

TEST(IconOfAnExecutable, AnInvalidDesignIsNotRegistered) {
  win::Machine machine;
  // Four bytes where a 3 x 2 icon needs 24; the next design has no frame at all. A refused design
  // leaves the path without an icon.
  EXPECT_FALSE(machine.set_file_icon("/opt/app/app.exe", colour_icon({1, 2, 3, 4})));
  EXPECT_FALSE(machine.set_file_icon("/opt/app/app.exe", win::IconDesign{}));
  EXPECT_EQ(executable_icon_data_url(machine, "/opt/app/app.exe"), std::nullopt);
}

TEST(AudioProcessList, MakesOneIconPerListedApplicationFromItsPath) {
  ListFixture f;
  f.window(100, "Player");
  ASSERT_TRUE(f.machine.set_file_icon("/opt/player/player.exe", colour_icon(kIconWithAlpha)));
  ASSERT_TRUE(f.machine.set_file_icon("/opt/quiet/quiet.exe", colour_icon(kIconWithAlpha)));
  const ProcessTable table = ProcessTable::fixture({
      proc(100, 1, "player.exe", {"player.exe"}, "/opt/player/player.exe"),
      proc(101, 100, "player.exe", {"player.exe", "--type=renderer"}, "/opt/player/player.exe"),
      proc(102, 100, "player.exe", {"player.exe", "--type=gpu-process"}, "/opt/player/player.exe"),
      proc(200, 1, "quiet.exe", {"quiet.exe"}, "/opt/quiet/quiet.exe"),  // not listed
      proc(kOwnPid, 1, "pexolan", {"pexolan"}, "/opt/pexolan/pexolan"),  // listed, no icon registered
  });
  const auto list = build_audio_process_list(f.machine, table);
  ASSERT_EQ(list.size(), 2u);
  // The own application sorts before the player, so the entry without an icon comes first.
  EXPECT_EQ(list[0].icon_base64, std::nullopt);
  ASSERT_TRUE(list[1].icon_base64);
  std::uint32_t w = 0, h = 0;
  EXPECT_EQ(decode_png(*list[1].icon_base64, w, h).size(), 3u * 2u * 4u);
  // One look-up for each of the two listed applications: the player's three processes share one,
  // and quiet.exe costs none although an icon is registered for its path.
  EXPECT_EQ(f.machine.faults().count(win::Call::SHGetFileInfo), 2u);
  EXPECT_EQ(win::live_gdi_objects(f.machine), 0u);
}

}  // namespace
}  // namespace pexolan::audio
