// Keys typed remotely in the host's keyboard layout: a viewer's key events, as its
// browser reports them on a Brazilian ABNT2 or a US keyboard, go through remote
// control into the machine backed by the X server, whose layout setxkbmap sets while
// the backing runs. The Xlib test client, reading through its input method (dead keys
// compose), must receive exactly the text typed: every printable ASCII character, ç,
// the accented letters of dead keys and characters no key of the layout gives; and
// the keys of the host's own layout must still type what they typed before.
// GoogleTest before Xlib, whose None macro would replace a name of its own.
#include <gtest/gtest.h>

#include "platform/win/desktop/x_desktop.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"
#include "fixtures.h"
#include "x_session.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

namespace pexolan::win {
namespace {

using testing::eventually;

// One key of a viewer's keyboard as its browser reports it: its code and what its
// levels type (plain, Shift, AltGr, Shift and AltGr); "Dead" and the accent for a dead key.
struct ViewerKey {
  std::string code;
  std::array<std::string, 4> levels;
};

std::vector<ViewerKey> with_letters_and_space(std::vector<ViewerKey> keys) {
  for (char c = 'a'; c <= 'z'; ++c) {
    const char upper = static_cast<char>(c - 'a' + 'A');
    keys.push_back({std::string("Key") + upper, {std::string(1, c), std::string(1, upper), "", ""}});
  }
  keys.push_back({"Space", {" ", " ", "", ""}});
  return keys;
}

const std::vector<ViewerKey> kUsKeyboard = with_letters_and_space({
    {"Backquote", {"`", "~"}}, {"Digit1", {"1", "!"}}, {"Digit2", {"2", "@"}}, {"Digit3", {"3", "#"}},
    {"Digit4", {"4", "$"}}, {"Digit5", {"5", "%"}}, {"Digit6", {"6", "^"}}, {"Digit7", {"7", "&"}},
    {"Digit8", {"8", "*"}}, {"Digit9", {"9", "("}}, {"Digit0", {"0", ")"}}, {"Minus", {"-", "_"}},
    {"Equal", {"=", "+"}}, {"BracketLeft", {"[", "{"}}, {"BracketRight", {"]", "}"}}, {"Backslash", {"\\", "|"}},
    {"Semicolon", {";", ":"}}, {"Quote", {"'", "\""}}, {"Comma", {",", "<"}}, {"Period", {".", ">"}},
    {"Slash", {"/", "?"}},
});

const std::vector<ViewerKey> kBrazilianKeyboard = with_letters_and_space({
    {"Backquote", {"'", "\""}}, {"Digit1", {"1", "!"}}, {"Digit2", {"2", "@"}}, {"Digit3", {"3", "#"}},
    {"Digit4", {"4", "$"}}, {"Digit5", {"5", "%"}}, {"Digit6", {"6", "Dead¨"}}, {"Digit7", {"7", "&"}},
    {"Digit8", {"8", "*"}}, {"Digit9", {"9", "("}}, {"Digit0", {"0", ")"}}, {"Minus", {"-", "_"}},
    {"Equal", {"=", "+"}}, {"BracketLeft", {"Dead´", "Dead`", "´", "`"}}, {"BracketRight", {"[", "{"}},
    {"Backslash", {"]", "}"}}, {"Semicolon", {"ç", "Ç"}}, {"Quote", {"Dead~", "Dead^", "~", "^"}},
    {"IntlBackslash", {"\\", "|"}}, {"Comma", {",", "<"}}, {"Period", {".", ">"}}, {"Slash", {";", ":"}},
    {"IntlRo", {"/", "?"}},
});

// The letters a dead key and a letter make.
const std::map<std::string, std::pair<std::string, std::string>> kComposed{
    {"ã", {"~", "a"}}, {"á", {"´", "a"}}, {"â", {"^", "a"}}, {"à", {"`", "a"}}, {"é", {"´", "e"}}, {"ê", {"^", "e"}},
    {"í", {"´", "i"}}, {"ó", {"´", "o"}}, {"ô", {"^", "o"}}, {"õ", {"~", "o"}}, {"ú", {"´", "u"}}, {"ü", {"¨", "u"}},
};

// Characters no key of the keyboard gives, as the browser reports them: with the code
// of the last key that made them (a compose sequence, an input method).
const std::map<std::string, std::string> kMadeBy{
    {"ç", "KeyC"}, {"Ç", "KeyC"}, {"€", "KeyE"}, {"ñ", "KeyN"}, {"你", "KeyN"},
};

std::string printable_ascii() {
  std::string out;
  for (char c = 0x20; c < 0x7F; ++c) out.push_back(c);
  return out;
}

// The characters of UTF-8 text, each as its bytes.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// Whether a key code's symbols type something (a character or a dead key).
bool types_something(const std::vector<unsigned long>& symbols) {
  for (unsigned long sym : symbols) {
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF) || (sym >= 0xFE50 && sym <= 0xFE93) ||
        (sym >= 0x01000100 && sym <= 0x0110FFFF)) {
      return true;
    }
  }
  return false;
}

class XDesktopLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backing runs before the layouts are set: it follows them.
    auto session = testing::XSession::start_backing(*machine_);
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    auto started = testing::TestClient::start(*session_, "teclado", Rect::from_size(200, 150, 400, 300), 0xFFFFFF);
    ASSERT_TRUE(started) << started.error().text();
    window_ = std::move(*started);
    ASSERT_EQ(window_->ask("focus"), "focused");
    host_ = std::make_unique<remote_control::RemoteControl>(testing::remote_control_on(machine_));
    ASSERT_TRUE(remote_control::set_remote_control_active(*host_, "main", true,
                                                          [](std::string_view, std::string_view, const OrderedJson&) {}));
    host_->host_priority_enabled.store(false);
  }
  void TearDown() override {
    if (host_) remote_control::shutdown_remote_control(*host_);
  }

  void key(const std::string& code, const std::string& text, bool down) {
    remote_control::Key k;
    k.code = code;
    k.key = text;
    k.down = down;
    auto applied = remote_control::apply_remote_control_input(*host_, "main", "viewer", std::nullopt, k);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(applied->accepted) << code << " " << text;
  }

  // Presses a key at a level (Shift and AltGr held for it) and lets it go.
  void press(const ViewerKey& viewer_key, std::size_t level, const std::string& text) {
    if (level & 1) key("ShiftLeft", "Shift", true);
    if (level & 2) key("AltRight", "AltGraph", true);
    key(viewer_key.code, text, true);
    key(viewer_key.code, text, false);
    if (level & 2) key("AltRight", "AltGraph", false);
    if (level & 1) key("ShiftLeft", "Shift", false);
  }

  // Presses the key (and level) that types `text` on the keyboard; false when none does.
  bool press_key_for(const std::vector<ViewerKey>& keyboard, const std::string& text) {
    for (std::size_t level = 0; level < 4; ++level) {
      for (const ViewerKey& k : keyboard) {
        if (k.levels[level] == text) {
          press(k, level, text.rfind("Dead", 0) == 0 ? "Dead" : text);
          return true;
        }
      }
    }
    return false;
  }

  // Types text on a viewer's keyboard as a user would: a character with its key, an
  // accented letter with its dead key and the letter, any other as the browser
  // reports a character no key gives.
  void type(const std::vector<ViewerKey>& keyboard, const std::string& text) {
    for (const std::string& c : characters(text)) {
      if (press_key_for(keyboard, c)) continue;
      auto composed = kComposed.find(c);
      if (composed != kComposed.end() && press_key_for(keyboard, "Dead" + composed->second.first)) {
        ASSERT_TRUE(press_key_for(keyboard, composed->second.second)) << c;
        continue;
      }
      const auto made = kMadeBy.find(c);
      const std::string code =
          made != kMadeBy.end() ? made->second
          : composed != kComposed.end() ? "Key" + std::string(1, static_cast<char>(composed->second.second[0] - 32))
                                         : "KeyX";
      key(code, c, true);
      key(code, c, false);
    }
  }

  // Sets the host's layout while the backing runs; the key map it then has is the
  // one whose keys must keep their symbols.
  void host_layout(const std::vector<std::string>& args) {
    ASSERT_TRUE(session_->setxkbmap(args));
    layout_keys_ = session_->key_map();
    ASSERT_FALSE(layout_keys_.empty());
  }

  // Each text typed on the keyboard arrives exactly.
  void expect_typed(const std::vector<ViewerKey>& keyboard, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      ASSERT_EQ(window_->ask("clear"), "cleared");
      type(keyboard, text);
      EXPECT_TRUE(eventually([&] { return window_->ask("text") == "text " + text; })) << window_->ask("text");
    }
    const auto now = session_->key_map();
    ASSERT_EQ(now.size(), layout_keys_.size());
    for (std::size_t code = 0; code < now.size(); ++code) {
      if (types_something(layout_keys_[code])) EXPECT_EQ(now[code], layout_keys_[code]) << "key code " << code;
    }
  }

  std::unique_ptr<testing::XSession> session_;
  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>(MachineOptions{.process_id = 0x7FFF0001});
  std::unique_ptr<testing::TestClient> window_;
  std::unique_ptr<remote_control::RemoteControl> host_;
  std::vector<std::vector<unsigned long>> layout_keys_;
};

const std::vector<std::string> kTexts{printable_ascii(), "çÇ", "ãáâàéêíóôõúü", "€ñ你"};
const std::vector<std::string> kBrazilianArgs{"-layout", "br", "-variant", "abnt2"};
const std::vector<std::string> kUsArgs{"-layout", "us"};

TEST_F(XDesktopLayout, ABrazilianKeyboardTypesIntoABrazilianLayout) {
  host_layout(kBrazilianArgs);
  expect_typed(kBrazilianKeyboard, kTexts);
  // AltGr with letter and digit keys, which the browser reports as those keys: the
  // host's layout gives their third and fourth levels.
  ASSERT_EQ(window_->ask("clear"), "cleared");
  const ViewerKey q{"KeyQ", {}}, w{"KeyW", {}}, z{"KeyZ", {}}, x{"KeyX", {}}, eight{"Digit8", {}};
  press(q, 2, "/");
  press(w, 2, "?");
  press(z, 3, "<");
  press(x, 3, ">");
  press(eight, 2, "[");
  EXPECT_TRUE(eventually([&] { return window_->ask("text") == "text /?<>["; })) << window_->ask("text");
}

TEST_F(XDesktopLayout, AUsKeyboardTypesIntoAUsLayoutSetAfterAnother) {
  host_layout(kBrazilianArgs);
  expect_typed(kBrazilianKeyboard, {"/?ç"});
  host_layout(kUsArgs);
  expect_typed(kUsKeyboard, kTexts);
}

// The characters the US keyboard's browser reports go in whole; the digits with Shift
// are keys, which the Brazilian layout gives the same characters but for 6 (its Shift
// level is a dead key there, as on any host with that layout).
TEST_F(XDesktopLayout, AUsKeyboardTypesIntoABrazilianLayout) {
  host_layout(kBrazilianArgs);
  std::string ascii = printable_ascii();
  std::erase(ascii, '^');
  expect_typed(kUsKeyboard, {ascii, "çãü€"});
  // Shift held over several keys: the character that needs it let go (~ is on the
  // third level there) leaves it held for the keys after it.
  ASSERT_EQ(window_->ask("clear"), "cleared");
  key("ShiftLeft", "Shift", true);
  for (auto [code, text] : {std::pair{"Backquote", "~"}, {"KeyA", "A"}, {"Quote", "\""}, {"Digit1", "!"}}) {
    key(code, text, true);
    key(code, text, false);
  }
  key("ShiftLeft", "Shift", false);
  EXPECT_TRUE(eventually([&] { return window_->ask("text") == "text ~A\"!"; })) << window_->ask("text");
}

// A Shift another client locks and unlocks while the backing runs, after characters
// have gone in: the characters the browser reports whole (no letter or digit keys,
// which the host's locks decide as a local user's, and no key with Shift, after which
// the keyboard's state is read again) arrive exactly either way.
TEST_F(XDesktopLayout, CharactersFollowAShiftLockAnotherClientSets) {
  host_layout(kBrazilianArgs);
  const std::vector<std::string> texts{"/ç;[", "€ñ,.]"};
  expect_typed(kUsKeyboard, texts);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(session_->lock_modifiers(ShiftMask, true));
    expect_typed(kUsKeyboard, texts);
    ASSERT_TRUE(session_->lock_modifiers(ShiftMask, false));
    expect_typed(kUsKeyboard, texts);
  }
}

// Under a Caps Lock another client sets, small and capital letters the browser
// reports whole keep their case.
TEST_F(XDesktopLayout, CharactersKeepTheirCaseUnderACapsLock) {
  host_layout(kBrazilianArgs);
  const std::vector<std::string> texts{"/?ç<>[", "çÇñÑ€"};
  ASSERT_TRUE(session_->lock_modifiers(LockMask, true));
  expect_typed(kUsKeyboard, texts);
  ASSERT_TRUE(session_->lock_modifiers(LockMask, false));
  expect_typed(kUsKeyboard, texts);
}

// A desktop whose key map leaves no key code free: characters the layout lacks
// borrow a key that types none (a launcher key) rather than being lost.
TEST_F(XDesktopLayout, WithNoFreeKeyCodeCharactersBorrowAKeyThatTypesNoCharacter) {
  ASSERT_TRUE(session_->setxkbmap(kBrazilianArgs));
  ASSERT_TRUE(session_->fill_empty_key_codes());
  layout_keys_ = session_->key_map();
  for (std::size_t code = 8; code < layout_keys_.size(); ++code) {
    ASSERT_FALSE(std::all_of(layout_keys_[code].begin(), layout_keys_[code].end(),
                             [](unsigned long s) { return s == NoSymbol; }))
        << code;
  }
  expect_typed(kBrazilianKeyboard, kTexts);
}

}  // namespace
}  // namespace pexolan::win
