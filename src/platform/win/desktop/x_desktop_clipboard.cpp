/*
 * Keeps the X CLIPBOARD selection and the machine's clipboard in step, in both directions. When
 * another window takes the selection, its targets are asked for, then the best one's data, and
 * finish_fetch hands the result to the machine; fetch_ holds the stage of that one transfer. In
 * the other direction the setters leave a copy in pending_, take_pending_ownership turns it into
 * owned_ and claims the selection, and on_selection_request serves it. Data too large for one
 * request goes through IncrementalSends, which moves on each time the requestor deletes the
 * property. set_up_clipboard has to run first, since the handlers compare against its atoms and
 * window.
 */
#include "common/utf8.h"
#include "platform/win/machine/machine.h"

#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>

namespace pexolan::win::x11desk {

namespace {

// Larger selections are not taken over (and the clipboard keeps what it had).
constexpr std::size_t kClipboardLimit = 64u << 20;

// One property's data, deleted from the window when asked; none when it is missing
// or above the limit.
std::optional<std::vector<std::uint8_t>> take_property(Display* d, Window w, Atom property, Atom& type,
                                                       bool remove) {
  // The length is counted in four-byte units: 64 MiB / 4 + 1 = 16,777,217, so a value of exactly
  // the limit still arrives complete.
  auto value = read_property(d, w, property, AnyPropertyType, static_cast<long>(kClipboardLimit / 4 + 1), remove);
  if (!value || !value->complete) return std::nullopt;
  type = value->type;
  return std::move(value->bytes);
}

// Latin-1 of UTF-8 text; none when a character lies beyond it or the text is not UTF-8.
std::optional<std::string> latin1(std::string_view utf8) {
  const std::u16string units = utf16_lossy(utf8);
  std::string out;
  out.reserve(units.size());
  for (char16_t u : units) {
    // Each unit up to 0xFF is its own Latin-1 byte: U+00E9 becomes E9, while U+20AC makes the
    // whole text fail rather than lose a character. Surrogates lie above 0xFF and fail too.
    if (u > 0xFF || u == 0xFFFD) return std::nullopt;
    out.push_back(static_cast<char>(u));
  }
  return out;
}

}  // namespace

void XDesktop::set_up_clipboard() {
  Display* d = events_->get();
  clipboard_ = events_->atom("CLIPBOARD");
  targets_ = events_->atom("TARGETS");
  utf8_ = events_->atom("UTF8_STRING");
  text_ = events_->atom("TEXT");
  png_ = events_->atom("image/png");
  incr_ = events_->atom("INCR");
  transfer_ = events_->atom("PEXOLAN_SELECTION");
  // Built only now because it copies incr_, which has to be interned before.
  sends_.emplace(*events_, incr_, [this](Window window) { return kept_event_mask(window); });
  XSetWindowAttributes attributes{};
  // Without property events on this window, the parts of an incremental transfer would arrive
  // unnoticed.
  attributes.event_mask = PropertyChangeMask;
  clipboard_window_ = XCreateWindow(d, events_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                    CopyFromParent, CWEventMask, &attributes);
  XFixesSelectSelectionInput(d, events_->root(), clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
}

void XDesktop::on_selection_owner(const XFixesSelectionNotifyEvent& event) {
  if (event.selection != clipboard_) return;
  // Our own claim is announced here too, and fetching it would only read back what the machine
  // already has. With no owner there is nothing to fetch, so the machine's clipboard keeps its
  // content.
  if (event.owner == clipboard_window_ || event.owner == None) return;
  // Another client owns the selection now, so our data is no longer offered. Transfers already
  // started hold their own reference to the bytes and run on.
  owned_.reset();
  if (fetch_) {
    // The transfer under way is of the old owner's content: ask again when it ends.
    refetch_ = true;
    return;
  }
  fetch_ = ClipboardFetch{ClipboardFetch::Stage::Targets, targets_, {}, std::chrono::steady_clock::now()};
  XConvertSelection(events_->get(), clipboard_, targets_, transfer_, clipboard_window_, event.selection_timestamp);
}

void XDesktop::on_selection_notify(const XSelectionEvent& event) {
  if (event.requestor != clipboard_window_ || event.selection != clipboard_ || !fetch_) return;
  Display* d = events_->get();
  // A reply without a property is the owner's refusal of the conversion.
  if (event.property == None) {
    finish_fetch(None, {});
    return;
  }
  Atom type = None;
  // Reading also deletes the property. For an incremental transfer that deletion is the signal on
  // which the owner sends the first part.
  auto bytes = take_property(d, clipboard_window_, event.property, type, true);
  if (fetch_->stage == ClipboardFetch::Stage::Targets) {
    Atom chosen = None;
    if (bytes && type == XA_ATOM) {
      // Xlib hands out format 32 items as longs, so the atoms are read through PropertyValue and
      // not straight from the bytes.
      PropertyValue atoms;
      atoms.format = 32;
      atoms.bytes = std::move(*bytes);
      std::vector<Atom> offered;
      for (long value : atoms.longs()) offered.push_back(static_cast<Atom>(value));
      // The order is the preference, whatever order the owner lists: an owner of both image/png
      // and STRING is asked for the PNG, one that also has UTF8_STRING for the text.
      for (Atom wanted : {utf8_, png_, static_cast<Atom>(XA_STRING)}) {
        if (chosen == None && std::find(offered.begin(), offered.end(), wanted) != offered.end()) chosen = wanted;
      }
    }
    if (chosen == None) {
      finish_fetch(None, {});
      return;
    }
    fetch_->stage = ClipboardFetch::Stage::Data;
    fetch_->target = chosen;
    XConvertSelection(d, clipboard_, chosen, transfer_, clipboard_window_, CurrentTime);
    return;
  }
  // A further reply once parts are being received fits no stage, and ends the fetch without a
  // result, as unreadable data does.
  if (fetch_->stage != ClipboardFetch::Stage::Data || !bytes) {
    finish_fetch(None, {});
    return;
  }
  if (type == incr_) {
    // The owner sends the data in parts, each a new value of the property (deleted above).
    fetch_->stage = ClipboardFetch::Stage::Incremental;
    // The value just read was only the announcement, not content, so collecting starts from
    // nothing.
    fetch_->bytes.clear();
    return;
  }
  finish_fetch(fetch_->target, std::move(*bytes));
}

void XDesktop::on_selection_property(const XPropertyEvent& event) {
  // Our own deletions raise events here as well, with the state PropertyDelete. The new value that
  // carried the announcement is passed over while the stage is still Data.
  if (!fetch_ || fetch_->stage != ClipboardFetch::Stage::Incremental || event.atom != transfer_ ||
      event.state != PropertyNewValue) {
    return;
  }
  Atom type = None;
  auto part = take_property(events_->get(), clipboard_window_, transfer_, type, true);
  if (!part) {
    finish_fetch(None, {});
    return;
  }
  // An empty part marks the end; what was collected so far is the whole content.
  if (part->empty()) {
    finish_fetch(fetch_->target, std::move(fetch_->bytes));
    return;
  }
  // Each part may be within the limit while the sum is not, so the total is checked before the
  // part is added.
  if (fetch_->bytes.size() + part->size() > kClipboardLimit) {
    finish_fetch(None, {});
    return;
  }
  fetch_->bytes.insert(fetch_->bytes.end(), part->begin(), part->end());
}

// Ends the fetch in every case. A target of None stands for failure: no branch takes it and the
// machine's clipboard stays as it was. The bytes come by value, so they outlive the reset of
// fetch_ that held them.
void XDesktop::finish_fetch(Atom target, std::vector<std::uint8_t> bytes) {
  fetch_.reset();
  if (target == utf8_) {
    machine_.copy_to_clipboard(utf16_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  } else if (target == XA_STRING) {
    // The bytes are unsigned, so each widens to the code point of the same number: E9 becomes
    // U+00E9.
    machine_.copy_to_clipboard(std::u16string(bytes.begin(), bytes.end()));  // Latin-1
  } else if (target == png_) {
    machine_.copy_png_to_clipboard(std::move(bytes));
  }
  if (refetch_) {
    refetch_ = false;
    // The notice that set refetch_ was not kept, so this request carries CurrentTime instead of
    // its timestamp.
    fetch_ = ClipboardFetch{ClipboardFetch::Stage::Targets, targets_, {}, std::chrono::steady_clock::now()};
    XConvertSelection(events_->get(), clipboard_, targets_, transfer_, clipboard_window_, CurrentTime);
  }
}

// Only stores a copy under the lock; the selection is claimed later, in take_pending_ownership.
// Two calls before that leave just the later content, be it text or PNG.
void XDesktop::clipboard_text_set(std::string_view utf8) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_ = OwnedClipboard{false, std::make_shared<const std::vector<std::uint8_t>>(utf8.begin(), utf8.end())};
  }
  wake();
}

void XDesktop::clipboard_png_set(std::span<const std::uint8_t> png) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_ = OwnedClipboard{true, std::make_shared<const std::vector<std::uint8_t>>(png.begin(), png.end())};
  }
  wake();
}

void XDesktop::take_pending_ownership() {
  std::optional<OwnedClipboard> next;
  {
    std::lock_guard lock(pending_mutex_);
    next = std::exchange(pending_, std::nullopt);
  }
  if (!next) return;
  // Set before the claim, so that the data is in place when the first request for it is handled.
  owned_ = std::move(next);
  XSetSelectionOwner(events_->get(), clipboard_, clipboard_window_, CurrentTime);
}

void XDesktop::on_selection_request(const XSelectionRequestEvent& request) {
  Display* d = events_->get();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // None tells the requestor that it was refused; it is replaced only once a property has been
  // written or an incremental send has begun.
  reply.property = None;
  // Obsolete clients name no property: the target is the property then.
  const Atom property = request.property == None ? request.target : request.property;
  // The data of the target asked for, as the type it goes out as.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  Atom type = None;
  if (owned_ && request.selection == clipboard_ && request.owner == clipboard_window_) {
    const bool text_target = request.target == utf8_ || request.target == text_;
    if (request.target == targets_) {
      // The list follows what is held: a PNG is offered as image/png alone, text under three
      // names.
      std::vector<Atom> offered{targets_};
      if (owned_->png) {
        offered.push_back(png_);
      } else {
        offered.insert(offered.end(), {utf8_, text_, static_cast<Atom>(XA_STRING)});
      }
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = property;
    } else if ((owned_->png && request.target == png_) || (!owned_->png && text_target)) {
      data = owned_->bytes;
      // TEXT leaves the encoding to the owner, so its answer is typed UTF8_STRING.
      type = owned_->png ? png_ : utf8_;
    } else if (!owned_->png && request.target == XA_STRING) {
      // Text with a character outside Latin-1 leaves data empty, and the request is refused
      // although STRING was in the offered list.
      if (auto text = latin1(std::string_view(reinterpret_cast<const char*>(owned_->bytes->data()),
                                              owned_->bytes->size()))) {
        data = std::make_shared<const std::vector<std::uint8_t>>(text->begin(), text->end());
        type = XA_STRING;
      }
    }
  }
  if (data) {
    if (data->size() <= single_request_limit(d)) {
      XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace, data->data(),
                      static_cast<int>(data->size()));
      reply.property = property;
    } else if (sends_->start(request.requestor, property, type, std::move(data), std::chrono::steady_clock::now())) {
      reply.property = property;
    }
  }
  // Sent last, because the requestor reads the property as soon as it gets this reply.
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

// ---- Incremental sends ----

std::size_t single_request_limit(Display* d) {
  // Both calls count in four-byte units, and the extended one gives 0 when the server lacks big
  // requests. A maximum of 65,535 units gives 65,535 * 4 - 256 = 261,884 bytes.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  // Room for the request's own fields.
  return static_cast<std::size_t>(max_request) * 4 - 256;
}

IncrementalSends::IncrementalSends(Connection& connection, Atom incr, std::function<long(Window)> kept_mask)
    : connection_(connection),
      incr_(incr),
      kept_mask_(std::move(kept_mask)),
      chunk_(std::min(kIncrementalChunk, single_request_limit(connection.get()))) {}

IncrementalSends::~IncrementalSends() {
  while (!sends_.empty()) end(sends_.size() - 1, true);
}

bool IncrementalSends::start(Window requestor, Atom property, Atom type,
                             std::shared_ptr<const std::vector<std::uint8_t>> data, Clock::time_point now) {
  // A new request for the same window and property replaces the transfer under way there, so it is
  // let in even when the table is full.
  auto same = std::find_if(sends_.begin(), sends_.end(),
                           [&](const Send& s) { return s.requestor == requestor && s.property == property; });
  if (same == sends_.end() && sends_.size() >= kMaxIncrementalSends) return false;
  Display* d = connection_.get();
  // Before the announcement: the requestor's deletion of it must not be missed.
  XSelectInput(d, requestor, kept_mask_(requestor) | PropertyChangeMask | StructureNotifyMask);
  // The announced size is a lower bound of what follows; larger data says the most it can.
  const long size = static_cast<long>(std::min<std::size_t>(data->size(), 0x7FFFFFFF));
  XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                  1);
  Send send{requestor, property, type, std::move(data), 0, now};
  if (same != sends_.end()) {
    *same = std::move(send);
  } else {
    sends_.push_back(std::move(send));
  }
  return true;
}

// Returns whether the event belongs to a transfer, including events that need no action.
bool IncrementalSends::on_property(const XPropertyEvent& event, Clock::time_point now) {
  auto found = std::find_if(sends_.begin(), sends_.end(), [&](const Send& s) {
    return s.requestor == event.window && s.property == event.atom;
  });
  if (found == sends_.end()) return false;
  // Our own writes come back as new values; only the requestor's deletion moves on.
  if (event.state != PropertyDelete) return true;
  Send& send = *found;
  // With chunks of 100 bytes, 250 bytes go out as 100, 100, 50 and then 0; the empty one is the
  // end mark the requestor waits for.
  const std::size_t count = std::min(chunk_, send.data->size() - send.offset);
  XChangeProperty(connection_.get(), send.requestor, send.property, send.type, 8, PropModeReplace,
                  send.data->data() + send.offset, static_cast<int>(count));
  send.last = now;
  if (count == 0) {
    // The empty chunk went out: the transfer is complete.
    end(static_cast<std::size_t>(found - sends_.begin()), true);
  } else {
    send.offset += count;
  }
  return true;
}

void IncrementalSends::on_destroyed(Window window) {
  // Runs backwards because end() erases the entry, which shifts only those already looked at.
  for (std::size_t i = sends_.size(); i-- > 0;) {
    if (sends_[i].requestor == window) end(i, false);
  }
}

void IncrementalSends::drop_idle(Clock::time_point now) {
  for (std::size_t i = sends_.size(); i-- > 0;) {
    // The time is renewed by each deletion from the requestor, so a slow but active transfer
    // stays.
    if (now - sends_[i].last >= kIncrementalIdle) end(i, true);
  }
}

void IncrementalSends::end(std::size_t index, bool restore_mask) {
  const Window requestor = sends_[index].requestor;
  // Erased before the search below, so that this transfer does not count as one that still needs
  // the window's events.
  sends_.erase(sends_.begin() + static_cast<std::ptrdiff_t>(index));
  if (!restore_mask || connection_.dead()) return;
  const bool more = std::any_of(sends_.begin(), sends_.end(), [&](const Send& s) { return s.requestor == requestor; });
  // The window's events are the backing's own again (none for a window it does not
  // follow); an error for a window that has gone meanwhile is ignored.
  if (!more) XSelectInput(connection_.get(), requestor, kept_mask_(requestor));
}

}  // namespace pexolan::win::x11desk
