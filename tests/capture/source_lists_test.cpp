// The monitor and window lists of the source picker over the simulated desktop,
// with their defaults, the skipped windows and the thumbnails decoded by ffmpeg.
#include "capture/screen_sources_lists.h"
#include "common/encoding.h"
#include "platform/win/machine/machine.h"
#include "media_decode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pexolan::capture {
namespace {

// Compares two views of the same monitors: collect_monitor_infos with the system's names and
// list_screen_sources with numbered names and thumbnails.
TEST(MonitorList, DefaultsNamesAndKeyCases) {
  win::Machine machine;
  win::MonitorSettings a;
  a.rect = win::Rect::from_size(0, 0, 640, 360);
  // A name of spaces counts as missing and becomes "Monitor 1", while the padded name of the
  // second monitor is kept with its spaces.
  a.friendly_name = "   ";
  machine.add_monitor(a);
  win::MonitorSettings b;
  b.rect = win::Rect::from_size(640, -20, 800, 600);
  b.friendly_name = " Side Screen ";
  machine.add_monitor(b);
  // The fault hits the first query, so that monitor is reported as 1920x1080 at 0,0 and primary,
  // not with its real 640x360.
  machine.faults().fail(win::Call::GetMonitorInfo, 5);  // the first monitor's geometry and flag cannot be read

  const OrderedJson fast = collect_monitor_infos(machine);
  // Comparing the dumped text also fixes the order of the keys, which OrderedJson preserves.
  EXPECT_EQ(fast.dump(),
            R"([{"index":0,"id":"screen:0","name":"Monitor 1","width":1920,"height":1080,"left":0,"top":0,"isPrimary":true},)"
            R"({"index":1,"id":"screen:1","name":" Side Screen ","width":800,"height":600,"left":640,"top":-20,"isPrimary":false}])");

  const OrderedJson sources = list_screen_sources(machine);
  ASSERT_EQ(sources["monitors"].size(), 2u);
  EXPECT_EQ(sources["monitors"][0]["name"], "Monitor 1 (Principal)");
  EXPECT_EQ(sources["monitors"][1]["name"], "Monitor 2");
  EXPECT_EQ(sources["monitors"][1]["is_primary"], false);
  const std::string thumb = sources["monitors"][1]["thumbnail"];
  ASSERT_TRUE(thumb.starts_with("data:image/jpeg;base64,"));
  // The data URL prefix is 23 characters long; the Base64 text follows it.
  auto jpeg = base64_decode(thumb.substr(23));
  ASSERT_TRUE(jpeg);
  // The scale is the smaller of 320/800 = 0.4 and 180/600 = 0.3, so the height decides.
  auto decoded = testing::ffmpeg_decode(*jpeg, "mjpeg", 240, 180);
  EXPECT_EQ(decoded.width, 240u);  // 800x600 fitted into 320x180
  EXPECT_EQ(decoded.height, 180u);
}

// Of twelve windows eight are listed. The others fail on one point each: a width of 249, a title
// starting with "Settings", the process ShellTaskbarHost.exe, or a blank title. A window of
// 250x200 is still accepted.
TEST(WindowList, SkipsSizesAndThumbnails) {
  win::Machine machine;
  win::MonitorSettings m;
  m.rect = win::Rect::from_size(0, 0, 1920, 1080);
  machine.add_monitor(m);
  machine.add_process(10, "notepad.exe");
  machine.add_process(11, "ShellTaskbarHost.exe");
  struct W {
    std::string title;
    std::uint32_t pid;
    std::int32_t w, h;
    bool minimized;
  };
  // Added bottom first: the list comes top first.
  const std::vector<W> windows = {
      {"eight", 10, 400, 300, false}, {"seven", 10, 400, 300, false}, {"six", 10, 400, 300, false},
      {"five", 10, 400, 300, false},  {"four", 10, 400, 300, false},  {"three", 10, 400, 300, false},
      {"small ok", 10, 250, 200, false}, {"narrow", 10, 249, 600, false}, {"Settings backup.txt", 10, 600, 400, false},
      {"tray", 11, 600, 400, false}, {"   ", 10, 600, 400, false}, {"mini", 10, 1280, 720, true},
  };
  for (const W& w : windows) {
    win::WindowSettings s;
    s.title = w.title;
    s.process_id = w.pid;
    // The normal rectangle still gives a minimized window its size, which is why "mini" is listed
    // as 1280x720.
    s.normal = win::Rect::from_size(0, 0, w.w, w.h);
    s.state = w.minimized ? win::ShowState::Minimized : win::ShowState::Normal;
    machine.add_window(s);
  }
  const OrderedJson sources = list_screen_sources(machine);
  const auto& list = sources["windows"];
  std::vector<std::string> titles;
  for (const auto& w : list) titles.push_back(w["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"mini", "small ok", "three", "four", "five", "six", "seven", "eight"}));
  EXPECT_EQ(list[0]["width"], 1280);
  EXPECT_EQ(list[0]["height"], 720);
  EXPECT_TRUE(list[0]["thumbnail"].is_null());
  // Entries 1 to 5 carry a thumbnail, while 6 and 7 are listed without one. Entry 0 has none
  // because it is minimized.
  for (std::size_t k = 1; k < list.size(); ++k) EXPECT_EQ(list[k]["thumbnail"].is_string(), k < 6) << k;
  EXPECT_EQ(list[1]["process_name"], "notepad.exe");
  EXPECT_EQ(list[1]["pid"], 10);
  const std::string id = list[1]["id"];
  EXPECT_TRUE(id.starts_with("window:"));
  // The key order matters here too: "id" must come first in each entry checked.
  EXPECT_EQ(std::string(list[1].begin().key()), "id");
}

}  // namespace
}  // namespace pexolan::capture
