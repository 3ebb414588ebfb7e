// The system's open-file and save-as dialogs. On a desktop with a display they are
// zenity's file selection; without one every dialog is closed at once, as if the user
// had cancelled it. Tests script the answers.
#pragma once

#include "common/result.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pexolan::win {

// A dialog with the defaults: no title, no file-type filters, no starting folder, no
// owner window.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // One existing file chosen by the user; none when the dialog was cancelled. The
  // error is the dialog's own failure.
  virtual Result<std::optional<std::filesystem::path>> open_file() = 0;
  // The path the user chose to save under, its name field preset to `file_name`.
  virtual Result<std::optional<std::filesystem::path>> save_file(const std::string& file_name) = 0;
};

// zenity under DISPLAY or WAYLAND_DISPLAY; cancelled at once without either.
class SystemFileDialogs final : public FileDialogs {
 public:
  Result<std::optional<std::filesystem::path>> open_file() override;
  Result<std::optional<std::filesystem::path>> save_file(const std::string& file_name) override;
};

// Answers from a queue; an empty queue cancels. Records what was asked.
class ScriptedFileDialogs final : public FileDialogs {
 public:
  struct Asked {
    bool save = false;
    std::string file_name;  // the preset name of a save dialog
    bool operator==(const Asked&) const = default;
  };

  void choose(std::filesystem::path path);
  void cancel();
  void fail(std::string text);

  Result<std::optional<std::filesystem::path>> open_file() override;
  Result<std::optional<std::filesystem::path>> save_file(const std::string& file_name) override;
  std::vector<Asked> asked() const;

 private:
  Result<std::optional<std::filesystem::path>> next(Asked asked);

  mutable std::mutex mutex_;
  std::deque<Result<std::optional<std::filesystem::path>>> answers_;
  std::vector<Asked> asked_;
};

}  // namespace pexolan::win
