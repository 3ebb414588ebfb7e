// Modal message boxes. A real desktop shows them; here the system sink writes them
// to standard error, and tests record them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace pexolan::win {

enum class MessageBoxIcon { Error, Warning, Information };

struct MessageBoxRecord {
  std::string caption;
  std::string text;
  MessageBoxIcon icon = MessageBoxIcon::Error;
};

class MessageBoxSink {
 public:
  virtual ~MessageBoxSink() = default;
  // Blocks the calling thread until the user closes the box (OK button, no owner).
  virtual void show(const MessageBoxRecord& box) = 0;
};

class StderrMessageBox final : public MessageBoxSink {
 public:
  void show(const MessageBoxRecord& box) override;
};

class RecordingMessageBox final : public MessageBoxSink {
 public:
  void show(const MessageBoxRecord& box) override;
  std::vector<MessageBoxRecord> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MessageBoxRecord> shown_;
};

}  // namespace pexolan::win
