#include "platform/win/desktop/input.h"
#include "platform/win/desktop/x_keys.h"

#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace pexolan::win::x11desk {

namespace {

// Characters typed through lent key codes rotate over at most this many codes, so
// that a program still reading an earlier character's key finds it mapped.
constexpr std::size_t kSpareKeys = 32;
// With fewer empty key codes than this, keys that type no character are lent too.
constexpr std::size_t kFewestEmptyCodes = 4;
constexpr KeyCode kPauseKeycode = 127;
// More of a character's own modifier changes than this without their notices: the
// keyboard's state is read again.
constexpr std::size_t kOwnChangesUnread = 64;
constexpr int kWheelStep = 120;

// The symbols of the keys that make the modifiers of a level.
bool level_key_symbol(KeySym sym) {
  return sym == XK_Shift_L || sym == XK_Shift_R || sym == XK_ISO_Level3_Shift || sym == XK_ISO_Level5_Shift;
}

// The group of a key in the keyboard's effective group, as the server picks it for
// a key with fewer groups.
int key_group(XkbDescPtr xkb, int code, int group, int groups) {
  if (group < groups) return group;
  const unsigned info = XkbKeyGroupInfo(xkb, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
      const int redirected = XkbOutOfRangeGroupNumber(info);
      return redirected < groups ? redirected : 0;
    }
    default: return group % groups;
  }
}

// The modifiers that select a level of a type (the entry with the fewest); none for
// a level no entry reaches. The first level needs none.
std::optional<unsigned> level_modifiers(const XkbKeyTypeRec& type, int level) {
  if (level == 0) return 0u;
  std::optional<unsigned> best;
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& entry = type.map[i];
    if (!entry.active || entry.level != level) continue;
    if (!best || std::popcount(entry.mods.mask) < std::popcount(*best)) best = entry.mods.mask;
  }
  return best;
}

// Gives a lent code a key type that takes Shift and Lock as its own, the character
// on both levels: under a Caps Lock the code still types the character (with a type
// that leaves Lock to the program, Xlib turns a small letter into its capital).
// The change names the symbols of every code from `first` to `last` (the others
// written back as they are): Xlib brings a program up to date with the codes the
// notices it has read name, and drops a notice that comes while it waits for that
// answer, so a notice naming every code that can be lent makes the program read
// the codes lent after it too.
void lock_proof(Display* d, KeyCode code, KeySym sym, KeyCode first, KeyCode last) {
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr) return;
  int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
  XkbMapChangesRec changes{};
  if (xkb->map != nullptr) {
    if (XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes) == Success &&
        XkbKeyNumSyms(xkb, code) >= 2) {
      KeySym* syms = XkbKeySymsPtr(xkb, code);
      syms[0] = sym;
      syms[1] = sym;
    }
    const int from = std::max<int>(std::min(first, code), xkb->min_key_code);
    const int to = std::min<int>(std::max(last, code), xkb->max_key_code);
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(from);
    changes.num_key_syms = static_cast<unsigned char>(to - from + 1);
    XkbChangeMap(d, xkb, &changes);
  }
  XkbFreeKeyboard(xkb, 0, True);
}

// The character a UTF-16 unit completes: none for a high surrogate (kept in `high`
// for the low one after it) and for a low surrogate without one.
std::optional<char32_t> join_unit(char16_t unit, char16_t& high) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high = unit;
    return std::nullopt;
  }
  char32_t c = unit;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (high == 0) return std::nullopt;
    c = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00);
  }
  high = 0;
  return c;
}

}  // namespace

std::optional<KeyboardLayout> KeyboardLayout::read(Display* d) {
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  if (xkb == nullptr) return std::nullopt;
  XkbStateRec state{};
  if (xkb->map == nullptr || XkbGetState(d, XkbUseCoreKbd, &state) != Success) {
    XkbFreeKeyboard(xkb, 0, True);
    return std::nullopt;
  }
  KeyboardLayout layout;
  layout.group_ = state.group;
  struct Candidate {
    char32_t c;
    Place place;
    int level;
  };
  std::vector<Candidate> candidates;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code && code < 256; ++code) {
    const auto key = static_cast<KeyCode>(code);
    layout.modmap_[key] = xkb->map->modmap != nullptr ? xkb->map->modmap[code] : 0;
    const int groups = XkbKeyNumGroups(xkb, code);
    bool any = false, character = false;
    for (int g = 0; g < groups; ++g) {
      for (int l = 0; l < XkbKeyGroupWidth(xkb, code, g); ++l) {
        const KeySym sym = XkbKeySymEntry(xkb, code, l, g);
        if (sym == NoSymbol) continue;
        any = true;
        if (code_point_for_keysym(static_cast<std::uint32_t>(sym))) character = true;
      }
    }
    if (!any) {
      layout.empty_.push_back(key);
      continue;
    }
    layout.first_[key] = XkbKeySymEntry(xkb, code, 0, 0);
    if (level_key_symbol(layout.first_[key])) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        if ((layout.modmap_[key] & (1u << bit)) && layout.level_keys_[bit] == 0) layout.level_keys_[bit] = key;
      }
    }
    if (!character && layout.modmap_[key] == 0 && !level_key_symbol(layout.first_[key])) layout.functions_.push_back(key);
    const int g = key_group(xkb, code, state.group, groups);
    const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, code, g);
    for (int l = 0; l < XkbKeyGroupWidth(xkb, code, g); ++l) {
      const auto c = code_point_for_keysym(static_cast<std::uint32_t>(XkbKeySymEntry(xkb, code, l, g)));
      const auto mods = level_modifiers(type, l);
      if (!c || !mods) continue;
      candidates.push_back(Candidate{*c, Place{key, *mods, type.mods.mask}, l});
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  std::reverse(layout.empty_.begin(), layout.empty_.end());
  std::reverse(layout.functions_.begin(), layout.functions_.end());
  std::map<char32_t, int> levels;
  for (const Candidate& candidate : candidates) {
    // Levels that need a modifier no level key makes (Control, Alt) are left out.
    bool reachable = true;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((candidate.place.mods & (1u << bit)) && layout.level_keys_[bit] == 0) reachable = false;
    }
    if (!reachable) continue;
    auto known = layout.places_.find(candidate.c);
    if (known != layout.places_.end()) {
      const int had = std::popcount(known->second.mods), has = std::popcount(candidate.place.mods);
      const int had_level = levels[candidate.c];
      if (has > had || (has == had && candidate.level >= had_level)) continue;  // codes come in rising order
    }
    layout.places_[candidate.c] = candidate.place;
    levels[candidate.c] = candidate.level;
  }
  return layout;
}

std::optional<KeyboardLayout::Place> KeyboardLayout::find(char32_t c) const {
  auto found = places_.find(c);
  if (found == places_.end()) return std::nullopt;
  return found->second;
}

std::optional<KeyCode> KeyboardLayout::level_key(unsigned bit) const {
  if (bit >= 8 || level_keys_[bit] == 0) return std::nullopt;
  return level_keys_[bit];
}

InputReplay::InputReplay(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
  Display* d = connection_->get();
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) {
    xkb_event_ = event;
    // A new keymap, a changed one or another group: the layout is read again.
    XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    // Every change of the modifiers and the group, so that the state need not be
    // asked for before each character.
    constexpr unsigned long kFollowed = XkbModifierStateMask | XkbModifierBaseMask | XkbModifierLatchMask |
                                        XkbModifierLockMask | XkbGroupStateMask | XkbGroupBaseMask |
                                        XkbGroupLatchMask | XkbGroupLockMask;
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, kFollowed, kFollowed);
    XFlush(d);
  }
}

InputReplay::~InputReplay() {
  std::lock_guard lock(mutex_);
  restore_keys();
}

void InputReplay::take_layout_notices(bool follow_state) {
  Display* d = connection_->get();
  // One read of the connection: what it brings is taken from Xlib's queue, which
  // asking again once it is empty would read the connection for (a read that finds
  // nothing is a system call a key of its own).
  for (int queued = XEventsQueued(d, QueuedAfterReading); queued > 0; queued = XEventsQueued(d, QueuedAlready)) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify) {
      layout_.reset();
      continue;
    }
    if (xkb_event_ < 0 || event.type != xkb_event_) continue;
    const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
    if (any.xkb_type != XkbStateNotify) {
      layout_.reset();
      continue;
    }
    if (!follow_state || !state_) continue;
    const auto& change = reinterpret_cast<const XkbStateNotifyEvent&>(event);
    if (!own_changes_.empty() && own_changes_.front().first == change.keycode &&
        own_changes_.front().second == (change.event_type == KeyPress)) {
      own_changes_.pop_front();
      continue;
    }
    state_->group = static_cast<unsigned char>(change.group);
    state_->base_group = static_cast<unsigned short>(change.base_group);
    state_->latched_group = static_cast<unsigned short>(change.latched_group);
    state_->locked_group = static_cast<unsigned char>(change.locked_group);
    state_->mods = static_cast<unsigned char>(change.mods);
    state_->base_mods = static_cast<unsigned char>(change.base_mods);
    state_->latched_mods = static_cast<unsigned char>(change.latched_mods);
    state_->locked_mods = static_cast<unsigned char>(change.locked_mods);
    state_->compat_state = static_cast<unsigned char>(change.compat_state);
  }
}

const KeyboardLayout* InputReplay::layout() {
  if (!layout_) {
    layout_ = KeyboardLayout::read(connection_->get());
    if (!layout_) return nullptr;
    // A new keymap may have replaced a lent code's mapping: that code is the keymap's now.
    for (auto it = lent_.begin(); it != lent_.end();) {
      if (layout_->first_symbol(it->first) == it->second.symbol) {
        ++it;
        continue;
      }
      std::erase(lent_order_, it->first);
      it = lent_.erase(it);
    }
  }
  return &*layout_;
}

const KeyboardLayout* InputReplay::current_layout(XkbStateRec& state) {
  // Notices of a character's own modifiers that do not come (the modifier was in
  // force already): the state is read again.
  if (own_changes_.size() > kOwnChangesUnread) state_.reset();
  if (!state_) {
    // The state's reply comes after every notice the server sent before it: a layout
    // changed just before is the one read, and the notices read with it are older
    // than the state.
    XkbStateRec read{};
    if (XkbGetState(connection_->get(), XkbUseCoreKbd, &read) != Success) return nullptr;
    state_ = read;
    take_layout_notices(false);
    own_changes_.clear();
  }
  state = *state_;
  if (layout_ && layout_->group() != state.group) layout_.reset();
  return layout();
}

void InputReplay::restore_keys() {
  if (lent_.empty() || connection_->dead()) return;
  Display* d = connection_->get();
  for (auto& [code, lent] : lent_) {
    XChangeKeyboardMapping(d, code, static_cast<int>(lent.before.size()), lent.before.data(), 1);
  }
  lent_.clear();
  lent_order_.clear();
  layout_.reset();
  XFlush(d);
}

void InputReplay::restore_idle_keys(std::chrono::steady_clock::duration idle) {
  std::lock_guard lock(mutex_);
  if (!lent_.empty() && std::chrono::steady_clock::now() - last_typed_ >= idle) restore_keys();
}

bool InputReplay::type_with_layout(const KeyboardLayout& layout, const XkbStateRec& state, char32_t c) {
  const auto place = layout.find(c);
  if (!place) return false;
  Display* d = connection_->get();
  std::vector<KeyCode> let_go, pressed;
  if (place->relevant != 0) {
    const unsigned have = state.mods & place->relevant;
    const unsigned drop = have & ~place->mods;
    // A locked or latched modifier, or one another keyboard holds, cannot be let go.
    if (drop & (state.locked_mods | state.latched_mods)) return false;
    unsigned dropped = 0;
    if (drop != 0) {
      for (KeyCode key : held_) {
        if (layout.modifiers_of(key) & drop) {
          let_go.push_back(key);
          dropped |= layout.modifiers_of(key);
        }
      }
      if ((dropped & drop) != drop) return false;
    }
    const unsigned add = place->mods & ~(have & ~dropped);
    unsigned made = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (!(add & (1u << bit)) || (made & (1u << bit))) continue;
      const auto key = layout.level_key(bit);
      if (!key) return false;
      pressed.push_back(*key);
      made |= layout.modifiers_of(*key);
    }
  }
  const auto change = [&](KeyCode key, bool press) {
    XTestFakeKeyEvent(d, key, press ? True : False, CurrentTime);
    own_changes_.emplace_back(key, press);
  };
  for (KeyCode key : let_go) change(key, false);
  for (KeyCode key : pressed) change(key, true);
  XTestFakeKeyEvent(d, place->code, True, CurrentTime);
  XTestFakeKeyEvent(d, place->code, False, CurrentTime);
  for (auto key = pressed.rbegin(); key != pressed.rend(); ++key) change(*key, false);
  for (KeyCode key : let_go) change(key, true);
  if (lent_.contains(place->code)) last_typed_ = std::chrono::steady_clock::now();
  return true;
}

std::optional<KeyCode> InputReplay::code_to_lend(const KeyboardLayout& layout) const {
  if (lent_.size() < kSpareKeys) {
    const auto free = [&](KeyCode code) { return !lent_.contains(code) && !held_.contains(code); };
    for (KeyCode code : layout.empty_codes()) {
      if (free(code)) return code;
    }
    if (layout.empty_codes().size() < kFewestEmptyCodes) {
      for (KeyCode code : layout.function_codes()) {
        if (free(code)) return code;
      }
    }
  }
  if (lent_order_.empty()) return std::nullopt;
  return lent_order_.front();
}

std::pair<KeyCode, KeyCode> InputReplay::lendable_span(const KeyboardLayout& layout) const {
  std::vector<KeyCode> codes = layout.empty_codes();
  if (codes.size() < kFewestEmptyCodes) {
    codes.insert(codes.end(), layout.function_codes().begin(), layout.function_codes().end());
  }
  for (const auto& entry : lent_) codes.push_back(entry.first);
  if (codes.empty()) return {KeyCode{255}, KeyCode{0}};
  const auto [low, high] = std::minmax_element(codes.begin(), codes.end());
  return {*low, *high};
}

std::optional<KeyCode> InputReplay::lend_code(const KeyboardLayout& layout, char32_t c) {
  const auto keysym = keysym_for_code_point(c);
  if (!keysym) return std::nullopt;
  for (const auto& [code, lent] : lent_) {
    if (lent.symbol == static_cast<KeySym>(*keysym)) return code;
  }
  const auto code = code_to_lend(layout);
  if (!code) return std::nullopt;
  Display* d = connection_->get();
  int per = 0;
  KeySym* now = XGetKeyboardMapping(d, *code, 1, &per);
  if (now == nullptr || per <= 0) {
    if (now != nullptr) XFree(now);
    return std::nullopt;
  }
  auto [entry, fresh] = lent_.try_emplace(*code);
  if (fresh) entry->second.before.assign(now, now + per);
  XFree(now);
  entry->second.symbol = static_cast<KeySym>(*keysym);
  std::erase(lent_order_, *code);
  lent_order_.push_back(*code);
  // Every level of the code gives the character, whatever modifier is held.
  std::vector<KeySym> syms(static_cast<std::size_t>(per), static_cast<KeySym>(*keysym));
  XChangeKeyboardMapping(d, *code, per, syms.data(), 1);
  const auto [first, last] = lendable_span(layout);
  lock_proof(d, *code, static_cast<KeySym>(*keysym), first, last);
  last_typed_ = std::chrono::steady_clock::now();
  // The state is read again before the code's key goes in: the round trip lets the
  // programs see the new mapping first.
  state_.reset();
  own_changes_.clear();
  return code;
}

void InputReplay::type_on_lent_code(const KeyboardLayout& layout, char32_t c) {
  const auto code = lend_code(layout, c);
  if (!code) return;
  Display* d = connection_->get();
  XTestFakeKeyEvent(d, *code, True, CurrentTime);
  XTestFakeKeyEvent(d, *code, False, CurrentTime);
  last_typed_ = std::chrono::steady_clock::now();
}

void InputReplay::lend_ahead(std::span<const InputRecord> records) {
  char16_t high = pending_high_;
  std::vector<char32_t> wanted;
  for (const auto& record : records) {
    const InputFields f = decode_input(record);
    if (f.type != kInputKeyboard || !(f.flags & kKeyEventUnicode) || (f.flags & kKeyEventKeyUp)) continue;
    if (auto c = join_unit(static_cast<char16_t>(f.scan), high)) wanted.push_back(*c);
  }
  // Characters the layout read last has go in without this (a layout changed since
  // is met when each is typed).
  if (layout_ && std::all_of(wanted.begin(), wanted.end(), [&](char32_t c) { return layout_->find(c).has_value(); })) {
    return;
  }
  if (wanted.empty()) return;
  XkbStateRec state{};
  const KeyboardLayout* current = current_layout(state);
  if (current == nullptr) return;
  for (char32_t c : wanted) {
    if (!current->find(c)) (void)lend_code(*current, c);
  }
}

void InputReplay::type_code_point(char32_t c) {
  XkbStateRec state{};
  const KeyboardLayout* current = current_layout(state);
  if (current == nullptr) return;
  if (!type_with_layout(*current, state, c)) type_on_lent_code(*current, c);
}

void InputReplay::replay(std::span<const InputRecord> records, const Rect& primary, const Rect& virtual_screen) {
  std::lock_guard lock(mutex_);
  if (connection_->dead()) return;
  Display* d = connection_->get();
  // Without a round trip: the notices the server has sent are read as they are, and
  // one sent before a change another client made has come with that client's answer
  // (the server writes both out in one pass). The characters of these records are
  // typed against them: their own modifier changes are undone before the next one,
  // so reading between them would find only those.
  take_layout_notices(true);
  // Characters the layout lacks have their key codes before any key of these records
  // goes in: a program that reads its keyboard map again for an earlier key (the
  // keyboard's switch to this connection's device, say) then finds them there (a
  // change that reaches it while it reads is lost by Xlib).
  lend_ahead(records);
  for (const auto& record : records) {
    const InputFields f = decode_input(record);
    if (f.type == kInputKeyboard) {
      const bool up = (f.flags & kKeyEventKeyUp) != 0;
      if (f.flags & kKeyEventUnicode) {
        // A character goes in whole on its key-down: press and release of its code.
        if (up) continue;
        if (auto c = join_unit(static_cast<char16_t>(f.scan), pending_high_)) type_code_point(*c);
        continue;
      }
      std::optional<std::uint8_t> code;
      if (f.flags & kKeyEventScanCode) {
        code = x_keycode_for_scan(f.scan, (f.flags & kKeyEventExtendedKey) != 0);
      } else if (f.vk == 0x13) {
        code = kPauseKeycode;
      } else {
        const auto scan = static_cast<std::uint16_t>(map_virtual_key(f.vk, kMapVkToVsc));
        if (scan != 0) code = x_keycode_for_scan(scan, (f.flags & kKeyEventExtendedKey) || extended_virtual_key(f.vk));
      }
      if (!code) continue;
      XTestFakeKeyEvent(d, *code, up ? False : True, CurrentTime);
      // A key may change the modifiers, a lock or the group: read them again.
      state_.reset();
      own_changes_.clear();
      if (up) {
        held_.erase(*code);
      } else {
        held_.insert(*code);
      }
      continue;
    }
    if (f.flags & kMouseEventMove) {
      if (f.flags & kMouseEventAbsolute) {
        const Rect& area = (f.flags & kMouseEventVirtualDesk) || primary.empty() ? virtual_screen : primary;
        const Point p = absolute_input_point(area, f.dx, f.dy);
        XTestFakeMotionEvent(d, -1, p.x, p.y, CurrentTime);
      } else if (f.dx != 0 || f.dy != 0) {
        XTestFakeRelativeMotionEvent(d, f.dx, f.dy, CurrentTime);
      }
    }
    const auto button = [&](unsigned number, bool down) { XTestFakeButtonEvent(d, number, down, CurrentTime); };
    if (f.flags & kMouseEventLeftDown) button(1, true);
    if (f.flags & kMouseEventLeftUp) button(1, false);
    if (f.flags & kMouseEventRightDown) button(3, true);
    if (f.flags & kMouseEventRightUp) button(3, false);
    if (f.flags & kMouseEventMiddleDown) button(2, true);
    if (f.flags & kMouseEventMiddleUp) button(2, false);
    const unsigned x_button = (f.mouse_data & kXButton2) ? 9 : 8;
    if (f.flags & kMouseEventXDown) button(x_button, true);
    if (f.flags & kMouseEventXUp) button(x_button, false);
    const auto wheel = [&](std::int32_t& rest, unsigned positive, unsigned negative) {
      const std::int64_t sum = std::int64_t{rest} + static_cast<std::int32_t>(f.mouse_data);
      // Bounded whatever the amounts: whole steps are clicked, the remainder kept.
      const auto steps = static_cast<std::int32_t>(std::clamp<std::int64_t>(sum / kWheelStep, -64, 64));
      rest = static_cast<std::int32_t>(sum % kWheelStep);
      for (std::int32_t i = 0; i < std::abs(steps); ++i) {
        button(steps > 0 ? positive : negative, true);
        button(steps > 0 ? positive : negative, false);
      }
    };
    if (f.flags & kMouseEventWheel) wheel(wheel_rest_, 4, 5);
    if (f.flags & kMouseEventHWheel) wheel(hwheel_rest_, 7, 6);
  }
  send_buffered_requests(d);
}

}  // namespace pexolan::win::x11desk
