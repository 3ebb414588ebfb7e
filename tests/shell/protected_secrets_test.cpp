/*
 * Exercises saving and loading a protected secret through the command dispatcher and checks the
 * results on disk and in the log. The fixture gives each test its own secret folder and key
 * location, and a log sink that collects warnings into a list shared by the whole file. save and
 * load go the way of the page's calls, with the calling window as a parameter, while stored_bytes
 * reads the file directly, past the commands. The tests then compare answers, files and log lines,
 * and look for secrets showing up in clear.
 */
#include "app_fixture.h"
#include "common/log.h"
#include "shell/protected_secrets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::json_of;

namespace {

// The sink is installed as a plain function and has no test object to write to, so its lines go to
// file scope; the mutex covers lines logged from other threads.
std::mutex sunk_mutex;
std::vector<std::string> sunk;

void sink(std::string_view level, std::string_view target, std::string_view message) {
  std::lock_guard lock(sunk_mutex);
  sunk.push_back(fmt::format("{}|{}|{}", level, target, message));
}

// The dispatcher with the secrets in a folder of the test's own and the user's key
// in another.
struct SecretsFixture : ::testing::Test {
  // f must stay the first member: the two paths below are initialized from its directory.
  AppFixture f;
  std::filesystem::path folder = f.dir / "secrets";
  std::filesystem::path file = folder / "turn-credential.protected";

  SecretsFixture() {
    std::filesystem::create_directories(folder);
    f.env.set("LOCALAPPDATA", (f.dir / "local").string());
    f.states.manage(std::make_shared<shell::ProtectedSecretFolder>(shell::ProtectedSecretFolder{folder}));
    std::lock_guard lock(sunk_mutex);
    sunk.clear();
    set_log_sink(&sink, LogLevel::Warn);
  }
  // Takes the sink out again so that later tests do not log into this list.
  ~SecretsFixture() override { set_log_sink(nullptr, LogLevel::Warn); }

  webview::ReplyAnswer save(const std::string& value, const std::string& label = "main") {
    return f.call(label, "save_protected_secret", {{"name", "turnCredential"}, {"value", value}});
  }
  webview::ReplyAnswer load(const std::string& label = "main") {
    return f.call(label, "load_protected_secret", {{"name", "turnCredential"}});
  }
  std::string stored_bytes() const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(SecretsFixture, RoundTripSealsTheValueAndAnEmptyValueRemovesIt) {
  EXPECT_EQ(json_of(load()), Json(nullptr));
  EXPECT_EQ(json_of(save("turn-pass-1")), Json(nullptr));
  EXPECT_EQ(json_of(load()), Json("turn-pass-1"));
  EXPECT_EQ(stored_bytes().find("turn-pass-1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "turn-credential.protected.tmp"));
  EXPECT_EQ(json_of(save("second")), Json(nullptr));
  EXPECT_EQ(json_of(load()), Json("second"));
  EXPECT_EQ(json_of(save("")), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(json_of(load()), Json(nullptr));
  EXPECT_EQ(json_of(save("")), Json(nullptr));  // nothing to remove
  std::lock_guard lock(sunk_mutex);
  for (const auto& line : sunk) EXPECT_EQ(line.find("turn-pass-1"), std::string::npos) << line;
}

TEST_F(SecretsFixture, RefusesOtherWindowsUnknownNamesAndLongValues) {
  for (const char* label : {"pip-1", "privacy-curtain", "stream-pointer-visuals"}) {
    EXPECT_EQ(error_of(save("x", label)), "Only the main window can manage protected secrets") << label;
    EXPECT_EQ(error_of(load(label)), "Only the main window can manage protected secrets") << label;
  }
  EXPECT_EQ(error_of(f.call("main", "save_protected_secret", {{"name", "vaultKey"}, {"value", "x"}})),
            "Unknown protected secret");
  EXPECT_EQ(error_of(f.call("main", "load_protected_secret", {{"name", "../turnCredential"}})),
            "Unknown protected secret");
  EXPECT_EQ(error_of(f.call("main", "load_protected_secret")),
            "invalid args `name` for command `load_protected_secret`: command load_protected_secret missing "
            "required key name");
  EXPECT_EQ(json_of(save(std::string(shell::kMaxProtectedSecretBytes, 'a'))), Json(nullptr));
  EXPECT_EQ(error_of(save(std::string(shell::kMaxProtectedSecretBytes + 1, 'b'))),
            "Protected secret is too large (at most 4096 bytes)");
  // The limit is inclusive: 4096 bytes were accepted and 4097 refused, and the refused save left
  // the earlier value in place.
  EXPECT_EQ(json_of(load()), Json(std::string(shell::kMaxProtectedSecretBytes, 'a')));
}

TEST_F(SecretsFixture, AFileThatDoesNotOpenIsMovedAsideAndCountsAsNone) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"damaged", [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << "PXDP\x01garbage"; }},
      {"truncated",
       [&] {
         // Read in full before the next line opens the same file, which empties it at once.
         auto bytes = stored_bytes();
         std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1);
       }},
      {"sealed with another key", [&] { f.env.set("LOCALAPPDATA", (f.dir / "other-user").string()); }},
  };
  for (const auto& c : cases) {
    // Every case seals under the same key folder, whatever the case before it set; the third one
    // then fails to open only because its spoil points to another folder.
    f.env.set("LOCALAPPDATA", (f.dir / "local").string());
    ASSERT_EQ(json_of(save("turn-pass-2")), Json(nullptr)) << c.name;
    c.spoil();
    EXPECT_EQ(json_of(load()), Json(nullptr)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(folder / "turn-credential.protected.corrupt")) << c.name;
  }
  // Held until the test ends, so no command may run below this line: a warning would need the same
  // mutex.
  std::lock_guard lock(sunk_mutex);
  ASSERT_EQ(sunk.size(), 3u);
  for (const auto& line : sunk) {
    EXPECT_EQ(line, "WARN|shell.secrets|Protected secret turnCredential could not be opened and was moved aside");
    EXPECT_EQ(line.find("turn-pass"), std::string::npos);
  }
}

}  // namespace
