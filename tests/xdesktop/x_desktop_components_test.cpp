// The X desktop backing's components on their own over a real X server (Xvfb with
// openbox), without the backing's thread: what they do when another client's window
// or requestor goes away under them, and the key codes input replay lends.
// GoogleTest before Xlib, whose None macro would replace a name of its own.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "x_session.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/XKBlib.h>
#include <X11/extensions/Xcomposite.h>
#include <fmt/format.h>

namespace pexolan::win::x11desk {
namespace {

using testing::eventually;

class XDesktopComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing::XSession::start();
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    auto connection = Connection::open(session_->name());
    ASSERT_TRUE(connection) << connection.error().text();
    link_->connection = std::move(*connection);
    Display* d = link_->connection->get();
    int event = 0, error = 0;
    link_->shm = XShmQueryExtension(d) == True;
    link_->composite = XCompositeQueryExtension(d, &event, &error) == True;
    ASSERT_TRUE(link_->composite);
    auto wake = WakeSignal::make();
    ASSERT_TRUE(wake);
    wake_ = std::move(*wake);
  }

  std::unique_ptr<testing::XSession> session_;
  std::shared_ptr<PixelLink> link_ = std::make_shared<PixelLink>();
  std::shared_ptr<WakeSignal> wake_;
};

TEST_F(XDesktopComponents, AHeldWindowThatIsDestroyedFailsItsReadsWithoutCrashing) {
  auto started = testing::TestClient::start(*session_, "some", Rect::from_size(100, 100, 200, 150), 0x3070A0);
  ASSERT_TRUE(started) << started.error().text();
  auto client = std::move(*started);
  auto pixels = std::make_shared<WindowPixels>(link_, wake_, client->window(), Rect::from_size(100, 100, 200, 150));
  auto hold = pixels->hold();
  ASSERT_TRUE(hold);
  const Rect area{0, 0, 200, 150};
  ASSERT_TRUE(eventually([&] {
    auto picture = pixels->read(area);
    return picture && picture->width == 200 && picture->height == 150 &&
           picture->pixel(100, 75) == (Rgba{0x30, 0x70, 0xA0, 255});
  }));

  // Nothing told the source: the server's refusal ends each read.
  ASSERT_EQ(client->ask("destroy"), "destroyed");
  EXPECT_FALSE(pixels->read(area));
  EXPECT_FALSE(pixels->read(area));
  hold.reset();
  pixels.reset();
  // The connection is still usable.
  EXPECT_FALSE(link_->connection->dead());
  XSync(link_->connection->get(), False);
  EXPECT_FALSE(link_->connection->dead());
}

TEST_F(XDesktopComponents, IncrementalTransfersAreBoundedAndDroppedOnceIdle) {
  auto started = testing::TestClient::start(*session_, "pede", Rect::from_size(100, 100, 100, 100), 0x101010);
  ASSERT_TRUE(started) << started.error().text();
  auto client = std::move(*started);
  auto opened = Connection::open(session_->name());
  ASSERT_TRUE(opened);
  Connection& c = **opened;
  Display* d = c.get();
  const Window requestor = client->window();
  const auto our_mask = [&] {
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, requestor, &attributes);
    return attributes.your_event_mask;
  };
  const auto property = [&](std::size_t i) { return c.atom(fmt::format("PEXOLAN_TEST_{}", i).c_str()); };
  IncrementalSends sends(c, c.atom("INCR"), [](Window) { return NoEventMask; });
  auto data = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{3} << 20, std::uint8_t{0x5A});
  const auto start = std::chrono::steady_clock::now();

  // The requestor's property announces the transfer with its size, and its deletions
  // are followed from then on.
  ASSERT_TRUE(sends.start(requestor, property(0), c.atom("image/png"), data, start));
  auto announced = read_property(d, requestor, property(0), AnyPropertyType, 4, false);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->type, c.atom("INCR"));
  EXPECT_EQ(announced->longs(), std::vector<long>{3 << 20});
  EXPECT_EQ(our_mask(), PropertyChangeMask | StructureNotifyMask);

  // One transfer a property, up to the bound; one more is refused.
  for (std::size_t i = 1; i < kMaxIncrementalSends; ++i) {
    ASSERT_TRUE(sends.start(requestor, property(i), c.atom("image/png"), data, start)) << i;
  }
  EXPECT_FALSE(sends.start(requestor, property(kMaxIncrementalSends), c.atom("image/png"), data, start));
  EXPECT_EQ(sends.size(), kMaxIncrementalSends);

  // The first takes a chunk late in its idle time, which starts it again.
  const auto later = start + kIncrementalIdle - std::chrono::seconds(1);
  XDeleteProperty(d, requestor, property(0));
  XPropertyEvent deleted{};
  deleted.type = PropertyNotify;
  deleted.window = requestor;
  deleted.atom = property(0);
  deleted.state = PropertyDelete;
  ASSERT_TRUE(sends.on_property(deleted, later));
  auto chunk = read_property(d, requestor, property(0), AnyPropertyType, 1 << 20, false);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->type, c.atom("image/png"));
  EXPECT_EQ(chunk->bytes.size(), kIncrementalChunk);

  sends.drop_idle(start + kIncrementalIdle);
  EXPECT_EQ(sends.size(), 1u);
  EXPECT_EQ(our_mask(), PropertyChangeMask | StructureNotifyMask);
  sends.drop_idle(later + kIncrementalIdle);
  EXPECT_EQ(sends.size(), 0u);
  // The window's events are no longer this connection's.
  EXPECT_EQ(our_mask(), NoEventMask);
}

// On a key map with no free code, characters the layout lacks borrow keys that type
// no character; once given back, every key has its own map again.
TEST_F(XDesktopComponents, LentKeyCodesGetTheirOwnMapBack) {
  ASSERT_TRUE(session_->setxkbmap({"-layout", "br", "-variant", "abnt2"}));
  ASSERT_TRUE(session_->fill_empty_key_codes());
  const auto before = session_->key_map();
  ASSERT_FALSE(before.empty());
  auto opened = Connection::open(session_->name());
  ASSERT_TRUE(opened);
  InputReplay replay(std::move(*opened));
  std::vector<InputRecord> records;
  for (char16_t unit : std::u16string(u"€ñ\U0001F600")) records.push_back(keyboard_input(0, unit, kKeyEventUnicode, 0));
  replay.replay(records, Rect{}, Rect{});
  std::vector<std::size_t> changed;
  EXPECT_TRUE(eventually([&] {
    const auto now = session_->key_map();
    changed.clear();
    for (std::size_t code = 0; code < now.size() && code < before.size(); ++code) {
      if (now[code] != before[code]) changed.push_back(code);
    }
    return changed.size() == 3;
  })) << changed.size();
  replay.restore_idle_keys(std::chrono::seconds(0));
  EXPECT_TRUE(eventually([&] { return session_->key_map() == before; }));
}

// A program reading its key map as Xlib does: it brings the keys a notice named up to
// date when it next looks a key up, and a notice that comes while it waits for that
// answer is forgotten with the ones it asked about. A code lent to the next character
// while the program is catching up with the previous one must still reach it.
TEST_F(XDesktopComponents, ACodeLentWhileAProgramCatchesUpWithTheLastOneReachesIt) {
  auto opened = Connection::open(session_->name());
  ASSERT_TRUE(opened);
  InputReplay replay(std::move(*opened));
  const auto type = [&](char16_t unit) {
    const auto before = session_->key_map();
    const InputRecord record = keyboard_input(0, unit, kKeyEventUnicode, 0);
    replay.replay(std::span(&record, 1), Rect{}, Rect{});
    // The code lent, on the server once another connection sees it changed.
    std::optional<int> code;
    EXPECT_TRUE(eventually([&] {
      const auto now = session_->key_map();
      for (std::size_t c = 0; c < now.size() && c < before.size(); ++c) {
        if (now[c] != before[c]) code = static_cast<int>(c);
      }
      return code.has_value();
    }));
    return code;
  };
  // A first character moves the keyboard to replay's device (the server tells every
  // program to read its whole map again), before the program starts.
  ASSERT_TRUE(type(u'€'));

  struct Program {
    Display* d;
    ~Program() { XCloseDisplay(d); }
  } program{XOpenDisplay(session_->name().c_str())};
  ASSERT_NE(program.d, nullptr);
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(program.d, &min_code, &max_code);
  (void)XkbKeycodeToKeysym(program.d, static_cast<KeyCode>(min_code), 0, 0);
  XSync(program.d, False);

  const auto first = type(u'ñ');
  ASSERT_TRUE(first);
  // The program has this lend's notices, and looks nothing up yet.
  XSync(program.d, False);
  const auto second = type(u'ü');
  ASSERT_TRUE(second);
  ASSERT_NE(*first, *second);
  const auto server = session_->key_map();
  ASSERT_FALSE(server[*first].empty());
  ASSERT_FALSE(server[*second].empty());
  // Catching up with the first code, it reads the second one's notice on the way.
  EXPECT_EQ(XkbKeycodeToKeysym(program.d, static_cast<KeyCode>(*first), 0, 0), server[*first].front());
  EXPECT_EQ(XkbKeycodeToKeysym(program.d, static_cast<KeyCode>(*second), 0, 0), server[*second].front());
}

}  // namespace
}  // namespace pexolan::win::x11desk
