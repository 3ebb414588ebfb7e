// Shared pieces of the chat file suites: a runtime to await the bodies on, a state
// with scripted dialogs, and file helpers.
#pragma once

#include "common/runtime.h"
#include "files/chat_files.h"
#include "fixtures.h"
#include "platform/win/desktop/file_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace pexolan::testing {

struct ChatFilesFixture {
  TempDir dir;
  ScopedEnv env;
  Runtime runtime{2, 2};
  std::shared_ptr<win::ScriptedFileDialogs> dialogs = std::make_shared<win::ScriptedFileDialogs>();
  std::unique_ptr<files::ChatFileState> state = std::make_unique<files::ChatFileState>(dialogs);

  ChatFilesFixture() {
    env.set("HOME", (dir / "home").string());
    env.set("LOCALAPPDATA", (dir / "local").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DOWNLOAD_DIR", std::nullopt);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  std::filesystem::path file(const std::string& name, const std::string& contents) {
    const auto path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, contents);
    return path;
  }
};

// The error text of a result, or "<ok>".
template <class R>
std::string error_text(const R& result) {
  return result ? std::string("<ok>") : result.error().text();
}

// What sha256sum prints for the file.
inline std::string sha256sum_of(const std::filesystem::path& path) {
  auto result = run_process("/usr/bin/sha256sum", {path.string()});
  return result.out.substr(0, 64);
}

// Bytes that are not one repeated pattern.
inline std::string varied_bytes(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 12345u;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 23);
  }
  return bytes;
}

}  // namespace pexolan::testing
