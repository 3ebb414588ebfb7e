// The X desktop backing's components on their own over a real X server (Xvfb with
// openbox), without the backing's thread: what they do when another client's window
// or requestor goes away under them.
// GoogleTest before Xlib, whose None macro would replace a name of its own.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "x_session.h"
#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/extensions/Xcomposite.h>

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

}  // namespace
}  // namespace pexolan::win::x11desk
