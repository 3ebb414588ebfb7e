/*
 * Prints a box to standard error and flushes it, or appends it to a mutex-guarded list that
 * readers receive as a copy, unaffected by later boxes.
 */
#include "platform/win/desktop/message_box.h"

#include <cstdio>

namespace pexolan::win {

void StderrMessageBox::show(const MessageBoxRecord& box) {
  std::fprintf(stderr, "[MESSAGE BOX] %s\n%s\n", box.caption.c_str(), box.text.c_str());
  std::fflush(stderr);
}

void RecordingMessageBox::show(const MessageBoxRecord& box) {
  std::lock_guard lock(mutex_);
  shown_.push_back(box);
}

std::vector<MessageBoxRecord> RecordingMessageBox::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace pexolan::win
