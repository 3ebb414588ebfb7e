// Clipboard text sync on the simulated machine with a manual clock: the commands'
// limits and errors, and what the watcher reports (no start text, no repeats, no
// echo of remote writes within 3 s).
#include "common/sha256.h"
#include "fixtures.h"
#include "platform/win/desktop/clipboard.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "remote_control/clipboard_sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace pexolan::remote_control {
namespace {

// The simulated machine runs on a clock that only tests move, while the watcher thread polls in
// real time every millisecond. A test can therefore open or close the echo window by hand and
// still wait for real polls through settle().
class Clipboard : public ::testing::Test {
 protected:
  Clipboard() {
    win::MachineOptions options;
    options.clock = clock;
    machine = std::make_shared<win::Machine>(options);
    ClipboardSyncOptions sync_options;
    sync_options.machine = machine;
    sync_options.poll_period = std::chrono::milliseconds(1);
    sync = std::make_unique<ClipboardSync>(sync_options);
  }
  // The watcher must end before the members go. They are destroyed in reverse order, so mutex and
  // reported, which the emitter uses, would vanish before sync does, and a late report would touch
  // dead objects.
  ~Clipboard() override { sync->stop_watcher(); }

  // Runs on the watcher's thread, hence the lock around reported. The payload is kept as dumped
  // text, so a test can compare the exact JSON including its key order.
  ClipboardEmitter emitter() {
    return [this](std::string_view label, std::string_view event, const OrderedJson& payload) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(label, "main");
      EXPECT_EQ(event, kClipboardChangedEvent);
      reported.push_back(payload.dump());
    };
  }
  void watch() { sync->set_clipboard_watch_enabled(true, emitter()); }
  // Lets the watcher finish two more polls, so it has seen every change made before.
  void settle() {
    // One more poll would not be enough, because the poll in progress may have read the clipboard
    // just before the change. The second one starts after it.
    const std::uint64_t seen = sync->watcher_polls();
    ASSERT_TRUE(pexolan::testing::eventually([&] { return sync->watcher_polls() >= seen + 2; }));
  }
  std::vector<std::string> texts() {
    // Must come before the lock. The emitter takes the same mutex on the watcher thread, so
    // waiting for polls while holding it could block the very polls waited for.
    settle();
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& payload : reported) out.push_back(nlohmann::json::parse(payload)["text"]);
    return out;
  }

  std::shared_ptr<win::ManualClock> clock = std::make_shared<win::ManualClock>();
  std::shared_ptr<win::Machine> machine;
  std::unique_ptr<ClipboardSync> sync;
  std::mutex mutex;
  std::vector<std::string> reported;
};

TEST_F(Clipboard, StartTextIsNotReportedAndRepeatsAreReportedOnce) {
  machine->copy_to_clipboard(u"before");
  watch();
  // Gives the watcher time to take in "before" as the start text. Without the wait, "first" could
  // already be on the clipboard at its first look and go unreported.
  settle();
  machine->copy_to_clipboard(u"first");
  settle();
  machine->copy_to_clipboard(u"first");
  settle();
  machine->copy_to_clipboard(u"ol\u00e1");
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "ol\xc3\xa1"}));
  // Taken only after texts() has returned, since texts() locks the same non-recursive mutex
  // itself.
  std::lock_guard lock(mutex);
  // The hash covers the UTF-8 bytes of the text, not the UTF-16 units on the clipboard: the last
  // letter is one unit there but the two bytes C3 A1 here.
  EXPECT_EQ(reported.back(), R"({"text":"olá","hash":")" + sha256_hex("ol\xc3\xa1") + R"("})");
}

TEST_F(Clipboard, RemoteWritesAreNotEchoedWithinThreeSeconds) {
  watch();
  settle();
  ASSERT_TRUE(sync->write_remote_clipboard_text("from peer").has_value());
  EXPECT_EQ(machine->clipboard_text(), u"from peer");
  settle();
  // The clock has not moved since the remote write, so the echo window is still open. A different
  // local text is reported all the same.
  machine->copy_to_clipboard(u"local");
  EXPECT_EQ(texts(), (std::vector<std::string>{"local"}));

  // The watcher sees the next write only after the clock moved: 2.999 s is still an
  // echo, 3 s is not.
  for (auto [late_ms, reported_now] : {std::pair{2999, false}, {3000, true}}) {
    SCOPED_TRACE(late_ms);
    // The count 0 keeps the fault on until clear(), so the watcher cannot notice the write while
    // the clock advances. It first sees the text once the chosen delay has passed.
    machine->faults().fail(win::Call::GetClipboardSequenceNumber, win::kErrorAccessDenied, 0);
    const std::string text = "late " + std::to_string(late_ms);
    ASSERT_TRUE(sync->write_remote_clipboard_text(text).has_value());
    clock->advance(std::chrono::milliseconds(late_ms));
    settle();
    machine->faults().clear(win::Call::GetClipboardSequenceNumber);
    auto seen = texts();
    // The list still holds "local" from the first part, so only the last entry tells whether this
    // round's text was reported.
    EXPECT_EQ(!seen.empty() && seen.back() == text, reported_now);
  }
}

TEST_F(Clipboard, TheLastRemoteTextCopiedLocallyLaterIsNotReportedAgain) {
  watch();
  settle();
  ASSERT_TRUE(sync->write_remote_clipboard_text("shared").has_value());
  settle();
  // Five seconds is past the echo window, so what keeps the watcher silent here is that the text
  // equals the last one it knows.
  clock->advance(std::chrono::seconds(5));
  machine->copy_to_clipboard(u"shared");
  EXPECT_TRUE(texts().empty());
}

TEST_F(Clipboard, SizeLimitOfOneMebibyte) {
  const std::string exact(kMaxClipboardTextBytes, 'a');
  const std::string over(kMaxClipboardTextBytes + 1, 'b');
  machine->copy_to_clipboard(u"old");
  auto refused = sync->write_remote_clipboard_text(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kClipboardTooLarge);
  // A refused write leaves the old clipboard content in place; the size is checked before anything
  // is replaced.
  EXPECT_EQ(machine->clipboard_text(), u"old");
  ASSERT_TRUE(sync->write_remote_clipboard_text(exact).has_value());
  EXPECT_EQ(sync->read_clipboard_text().value(), exact);

  watch();
  settle();
  machine->copy_to_clipboard(std::u16string(over.size(), u'b'));
  // Text over the limit that was copied locally is no error for the reader: the call succeeds with
  // an empty optional, and the watcher skips it too.
  EXPECT_EQ(sync->read_clipboard_text().value(), std::nullopt);
  settle();
  machine->copy_to_clipboard(std::u16string(exact.size(), u'c'));
  auto seen = texts();
  ASSERT_EQ(seen.size(), 1u);
  // Each u'c' becomes one UTF-8 byte, so the number of units equals the number of bytes and the
  // text sits exactly on the limit.
  EXPECT_EQ(seen[0].size(), kMaxClipboardTextBytes);
}

TEST_F(Clipboard, ContentThatIsNoUsableTextGivesNoEvent) {
  struct Case {
    const char* name;
    std::function<void()> change;
    // Separates a failed read from a successful read that finds no text. An image or an empty
    // string is the second kind, an unpaired surrogate the first.
    bool read_fails;
  };
  const Case cases[] = {
      {"image only", [&] { machine->copy_image_to_clipboard(); }, false},
      {"empty text", [&] { machine->copy_to_clipboard(u""); }, false},
      {"lone surrogate", [&] { machine->copy_to_clipboard(std::u16string(1, char16_t{0xD800})); }, true},
  };
  watch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    c.change();
    auto read = sync->read_clipboard_text();
    EXPECT_EQ(!read.has_value(), c.read_fails);
    if (read) {
      EXPECT_EQ(*read, std::nullopt);
    }
    EXPECT_TRUE(texts().empty());
  }
  // Relies on the table's order: the lone surrogate is the last case and is still on the
  // clipboard, so this read has an error to look at.
  auto read = sync->read_clipboard_text();
  EXPECT_EQ(read.error().text(),
            "No mapping for the Unicode character exists in the target multi-byte code page. (os error 1113)");
}

TEST_F(Clipboard, AHeldClipboardFailsAndItsChangeIsLost) {
  watch();
  settle();
  machine->hold_clipboard(true);
  machine->copy_to_clipboard(u"while held");
  EXPECT_EQ(sync->read_clipboard_text().error().text(), "Access is denied. (os error 5)");
  EXPECT_FALSE(sync->write_remote_clipboard_text("x").has_value());
  // Lets the watcher meet the change while the clipboard cannot be opened. The change then counts
  // as seen, so releasing the clipboard brings no late report.
  settle();
  machine->hold_clipboard(false);
  EXPECT_TRUE(texts().empty());
  machine->copy_to_clipboard(u"after");
  EXPECT_EQ(texts(), (std::vector<std::string>{"after"}));
}

TEST_F(Clipboard, ChangesWhileOffAreNotReportedLater) {
  watch();
  settle();
  sync->set_clipboard_watch_enabled(false, emitter());
  machine->copy_to_clipboard(u"while off");
  // The thread goes on polling while reports are off, otherwise settle() would time out here. That
  // is how "while off" is passed over before watching resumes.
  settle();
  watch();
  EXPECT_TRUE(texts().empty());
  machine->copy_to_clipboard(u"on again");
  EXPECT_EQ(texts(), (std::vector<std::string>{"on again"}));
}

TEST_F(Clipboard, OneWatcherStartsOnlyAtTheFirstTrueAndStopsWhenAsked) {
  sync->set_clipboard_watch_enabled(false, emitter());
  EXPECT_FALSE(sync->watcher_started());
  watch();
  sync->set_clipboard_watch_enabled(false, emitter());
  watch();
  watch();
  EXPECT_TRUE(sync->watcher_started());
  settle();
  sync->stop_watcher();
  const std::uint64_t polls = sync->watcher_polls();
  machine->copy_to_clipboard(u"after stop");
  watch();  // starts nothing once stopped
  // settle() cannot be used after the stop, because it waits for polls that no longer come. An
  // unchanged count shows that the later watch() started no thread.
  EXPECT_EQ(sync->watcher_polls(), polls);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace pexolan::remote_control
