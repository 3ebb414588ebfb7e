/*
 * Checks the simulated clipboard from two sides: the Machine's own methods copy, paint or hold the
 * clipboard from outside, and the free functions are the calls under test. Every test builds its
 * own Machine, so the sequence number starts again at one. A read ends in text, an empty optional
 * when there is no text, or an error code.
 */
#include "platform/win/desktop/clipboard.h"

#include <gtest/gtest.h>

namespace pexolan::win {
namespace {

TEST(ClipboardStandIn, SequenceCountsChangesFromOneAndReadsZeroOnFailure) {
  Machine machine;
  EXPECT_EQ(get_clipboard_sequence_number(machine), 1u);
  machine.copy_to_clipboard(u"a");
  ASSERT_TRUE(set_clipboard_text(machine, "b").has_value());
  machine.copy_image_to_clipboard();
  // One at the start plus three changes (outside text, text through the call, an image) makes 4.
  EXPECT_EQ(get_clipboard_sequence_number(machine), 4u);
  machine.faults().fail(Call::GetClipboardSequenceNumber, kErrorAccessDenied);
  // Zero reports the failure; the injected fault lasts for one call, so the next read gives 4
  // again.
  EXPECT_EQ(get_clipboard_sequence_number(machine), 0u);
  EXPECT_EQ(get_clipboard_sequence_number(machine), 4u);
}

TEST(ClipboardStandIn, TextCrossesAsUtf8AndOnlyValidUtf16Reads) {
  Machine machine;
  EXPECT_EQ(get_clipboard_text(machine).value(), std::nullopt);
  ASSERT_TRUE(set_clipboard_text(machine, "\xf0\x9f\x98\x80 ol\xc3\xa1").has_value());
  EXPECT_EQ(machine.clipboard_text(), (std::u16string{0xD83D, 0xDE00, u' ', u'o', u'l', 0xE1}));
  EXPECT_EQ(get_clipboard_text(machine).value(), "\xf0\x9f\x98\x80 ol\xc3\xa1");
  // A lone low surrogate, a high one followed by a plain letter, and a high one at the end.
  for (std::u16string bad : {std::u16string{0xDE00}, std::u16string{0xD83D, u'a'}, std::u16string{u'a', 0xD83D}}) {
    machine.copy_to_clipboard(bad);
    EXPECT_EQ(get_clipboard_text(machine).error().code(), kErrorNoUnicodeTranslation);
  }
  machine.copy_image_to_clipboard();
  EXPECT_EQ(get_clipboard_text(machine).value(), std::nullopt);
}

TEST(ClipboardStandIn, HeldClipboardRefusesReadsAndWritesAndKeepsItsText) {
  Machine machine;
  machine.copy_to_clipboard(u"kept");
  machine.hold_clipboard(true);
  EXPECT_EQ(get_clipboard_text(machine).error().code(), kErrorAccessDenied);
  EXPECT_EQ(set_clipboard_text(machine, "new").error().code(), kErrorAccessDenied);
  // Only the first copy counted; the refused write left the number at 2.
  EXPECT_EQ(get_clipboard_sequence_number(machine), 2u);
  machine.hold_clipboard(false);
  EXPECT_EQ(get_clipboard_text(machine).value(), "kept");
}

}  // namespace
}  // namespace pexolan::win
