/*
 * Asks for file paths, either by running zenity or from answers queued in advance. Both ways give
 * three outcomes: a path, an empty optional for a cancel, or an error. The scripted dialogs guard
 * their queue and their record of questions with one mutex, so answers can be queued from another
 * thread.
 */
#include "platform/win/desktop/file_dialogs.h"

#include "platform/win/system/environment.h"
#include "platform/win/system/launcher.h"

namespace pexolan::win {

namespace {

// A variable that is set but empty counts as no display.
bool has_display() {
  auto x11 = env_var("DISPLAY");
  auto wayland = env_var("WAYLAND_DISPLAY");
  return (x11 && !x11->empty()) || (wayland && !wayland->empty());
}

// zenity prints the chosen path and a line break and exits with 0; 1 is a cancel.
Result<std::optional<std::filesystem::path>> run_zenity(std::vector<std::string> args) {
  if (!has_display()) return std::optional<std::filesystem::path>{};
  SystemRunner runner;
  args.insert(args.begin(), "--file-selection");
  auto output = runner.run(RunRequest{"zenity", std::move(args)});
  // An error means the run itself failed; any exit code other than 0 is treated as a cancel.
  if (!output) return output.error();
  if (output->exit_code != 0) return std::optional<std::filesystem::path>{};
  // The line break has to go, or it would become part of the file name: "/tmp/a.txt\n" becomes
  // "/tmp/a.txt".
  std::string path = output->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::filesystem::path(path));
}

}  // namespace

Result<std::optional<std::filesystem::path>> SystemFileDialogs::open_file() { return run_zenity({}); }

Result<std::optional<std::filesystem::path>> SystemFileDialogs::save_file(const std::string& file_name) {
  return run_zenity({"--save", "--filename=" + file_name});
}

void ScriptedFileDialogs::choose(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::optional<std::filesystem::path>(std::move(path)));
}

void ScriptedFileDialogs::cancel() {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::optional<std::filesystem::path>{});
}

void ScriptedFileDialogs::fail(std::string text) {
  std::lock_guard lock(mutex_);
  // Qualified because plain `fail` would find this member function instead of the one that makes
  // an error result.
  answers_.emplace_back(pexolan::fail(std::move(text)));
}

Result<std::optional<std::filesystem::path>> ScriptedFileDialogs::open_file() { return next(Asked{false, {}}); }

Result<std::optional<std::filesystem::path>> ScriptedFileDialogs::save_file(const std::string& file_name) {
  return next(Asked{true, file_name});
}

std::vector<ScriptedFileDialogs::Asked> ScriptedFileDialogs::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

// Takes answers in the order they were queued, one per dialog, whether open or save. The question
// is recorded first, so a dialog that finds the queue empty still shows up in `asked`.
Result<std::optional<std::filesystem::path>> ScriptedFileDialogs::next(Asked asked) {
  std::lock_guard lock(mutex_);
  asked_.push_back(std::move(asked));
  if (answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

}  // namespace pexolan::win
