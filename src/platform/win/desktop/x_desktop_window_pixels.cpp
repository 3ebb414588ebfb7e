#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

namespace pexolan::win::x11desk {

// ---- XComposite resources ----

CompositeRedirect::CompositeRedirect(Connection& connection, Window window)
    : connection_(connection), window_(window) {
  // Automatic: the server goes on drawing the window on the screen from its storage.
  // Sent at once: the window repaints into its new storage while the first read comes.
  XCompositeRedirectWindow(connection_.get(), window_, CompositeRedirectAutomatic);
  XFlush(connection_.get());
}

CompositeRedirect::~CompositeRedirect() {
  if (connection_.dead()) return;
  // A window that has gone took its redirection with it; the error is ignored.
  XCompositeUnredirectWindow(connection_.get(), window_, CompositeRedirectAutomatic);
  XFlush(connection_.get());
}

std::unique_ptr<NamedPixmap> NamedPixmap::name(Connection& connection, Window window) {
  Display* d = connection.get();
  // Owned at once: freed at the end even when the server refused to name it (the
  // error of freeing a pixmap that never was is ignored).
  auto named = std::unique_ptr<NamedPixmap>(new NamedPixmap(connection, XCompositeNameWindowPixmap(d, window)));
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  // The round trip that tells whether the naming worked.
  if (!XGetGeometry(d, named->pixmap_, &root, &x, &y, &width, &height, &border, &depth)) return nullptr;
  named->width_ = width;
  named->height_ = height;
  named->depth_ = static_cast<int>(depth);
  return named;
}

NamedPixmap::~NamedPixmap() {
  if (!connection_.dead()) XFreePixmap(connection_.get(), pixmap_);
}

WindowDamage::WindowDamage(Connection& connection, Window window)
    : connection_(connection), damage_(XDamageCreate(connection.get(), window, XDamageReportNonEmpty)) {}

WindowDamage::~WindowDamage() {
  // The server drops a destroyed window's damage itself; the error is ignored.
  if (!connection_.dead()) XDamageDestroy(connection_.get(), damage_);
}

// ---- A window's pixels ----

WindowPixels::WindowPixels(std::shared_ptr<PixelLink> link, std::shared_ptr<WakeSignal> wake, Window window,
                           Rect rect)
    : link_(link), wake_(std::move(wake)), window_(window), screen_(std::move(link), rect) {}

WindowPixels::~WindowPixels() {
  std::lock_guard lock(link_->mutex);
  release();
}

void WindowPixels::set_rect(const Rect& rect) {
  // A resize of the window's own storage shows in its next read's geometry.
  screen_.set_rect(rect);
}

void WindowPixels::mapped() {
  std::lock_guard lock(link_->mutex);
  stale_ = true;
}

void WindowPixels::gone() {
  std::lock_guard lock(link_->mutex);
  gone_ = true;
  release();
}

void WindowPixels::release() {
  image_.reset();
  pixmap_.reset();
  redirect_.reset();
}

std::shared_ptr<void> WindowPixels::hold() {
  {
    std::lock_guard lock(link_->mutex);
    if (gone_) return nullptr;
    if (holds_.fetch_add(1) == 0 && link_->composite && own_readable_ && !link_->connection->dead()) {
      redirect_ = std::make_unique<CompositeRedirect>(*link_->connection, window_);
      stale_ = true;
    }
  }
  // The backing's thread starts counting the window's own drawing.
  wake_->signal();
  // The hold keeps the source too, whatever becomes of the window meanwhile.
  std::shared_ptr<WindowPixels> self = shared_from_this();
  return std::shared_ptr<void>(self.get(), [self](void*) { self->let_go(); });
}

void WindowPixels::let_go() {
  {
    std::lock_guard lock(link_->mutex);
    if (holds_.fetch_sub(1) != 1) return;
    release();
  }
  wake_->signal();
}

std::optional<Image> WindowPixels::read(const Rect& area) {
  {
    std::lock_guard lock(link_->mutex);
    if (gone_) return std::nullopt;
    if (redirect_) {
      // Once redirected, the window's own picture or nothing: never what covers it.
      auto rows = read_own();
      if (rows) return rgba_from_bgra(*rows, area);
      if (redirect_) return std::nullopt;
      // Its pixels are of a kind this reading does not know: the screen serves.
    }
  }
  return screen_.read(area);
}

std::optional<MonitorPixelSource::BgraRows> WindowPixels::read_own() {
  Connection& c = *link_->connection;
  if (c.dead()) return std::nullopt;
  Display* d = c.get();
  // The window itself first: a window that has gone fails here, and a resize shows
  // before the backing's thread has seen it.
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, window_, &root, &x, &y, &width, &height, &border, &depth)) {
    pixmap_.reset();
    return std::nullopt;
  }
  if (depth != 24 && depth != 32) {
    own_readable_ = false;
    release();
    return std::nullopt;
  }
  const unsigned full_width = width + 2 * border, full_height = height + 2 * border;
  if (stale_ || !pixmap_ || pixmap_->width() != full_width || pixmap_->height() != full_height) {
    pixmap_.reset();
    stale_ = false;
    pixmap_ = NamedPixmap::name(c, window_);
    // Not viewable (unmapped meanwhile) or gone.
    if (!pixmap_) return std::nullopt;
  }
  // The client area lies inside the border.
  const Rect client = Rect::from_size(static_cast<std::int32_t>(border), static_cast<std::int32_t>(border),
                                      static_cast<std::int32_t>(std::min(width, pixmap_->width())),
                                      static_cast<std::int32_t>(std::min(height, pixmap_->height())));
  if (link_->shm) {
    if (!image_ || image_->depth() != pixmap_->depth() || image_->get()->width != client.width() ||
        image_->get()->height != client.height()) {
      image_ = SharedImage::create(c, pixmap_->depth(), static_cast<unsigned>(client.width()),
                                   static_cast<unsigned>(client.height()));
    }
    if (image_) {
      if (XShmGetImage(d, pixmap_->get(), image_->get(), client.left, client.top, AllPlanes)) return image_->rows();
      // The storage went under the read (the window was resized or destroyed): named
      // again on the next read.
      pixmap_.reset();
      return std::nullopt;
    }
  }
  auto rows = read_with_get_image(d, pixmap_->get(), client, fallback_);
  if (!rows) pixmap_.reset();
  return rows;
}

}  // namespace pexolan::win::x11desk
