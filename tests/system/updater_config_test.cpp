// "updater.json": texts to settings, save arguments to the written file, and the
// updater log's lines.
#include "fixtures.h"
#include "common/file_replace.h"
#include "system/updater_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace pexolan;
using namespace pexolan::system;
using pexolan::remove_quarantined_copies;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Checks loading, saving and logging of the updater against real files in a temporary directory.
// The fixture passes a data directory and an executable path to the code under test; a test then
// plants a text or another kind of entry at the settings path, loads or saves, and compares both
// the returned settings and what is left on disk. Two baselines tell the outcomes apart:
// defaults() for a missing file and repaired() for a damaged one. The cases of a table share one
// fixture directory, so each round first clears or overwrites what the round before it left. The
// log tests work in a directory of their own, reached through XDG_RUNTIME_DIR.
class UpdaterSettings : public ::testing::Test {
 protected:
  // The data directory is given as a function that creates it when called, so a test can run
  // before the folder exists. The lambda holds its own copy of the path and does not depend on the
  // fixture. The executable's folder is what the default update folder follows from:
  // /opt/app/pexolan gives /opt/app/updates, as defaults() expects.
  UpdaterPlaces places() const {
    fs::path data = dir_.path() / "data";
    return UpdaterPlaces{[data]() -> Result<fs::path> {
                           fs::create_directories(data);
                           return data;
                         },
                         fs::path("/opt/app/pexolan")};
  }
  fs::path file() const { return dir_.path() / "data" / "updater.json"; }
  // Creates the parent folder itself, because a test may store a text before any load or save has
  // asked places() for the data directory.
  void store(const std::string& text) const {
    fs::create_directories(file().parent_path());
    write_file(file(), text);
  }

  pexolan::testing::TempDir dir_;
};

// The values are positional: update folder, host URL, external URL, LAN server on, automatic check
// on, automatic install off. A field added or moved in UpdaterConfig has to be followed here and
// in the tables below.
UpdaterConfig defaults() {
  return UpdaterConfig{"/opt/app/updates", "", default_release_manifest_url(), true, true, false};
}

// What a damaged file is replaced by: the defaults, the LAN server off.
UpdaterConfig repaired() {
  UpdaterConfig config = defaults();
  config.host_server_enabled = false;
  return config;
}

// Builds an expectation from a fresh copy of the defaults, so a case names only the fields in
// which it differs.
UpdaterConfig with(std::function<void(UpdaterConfig&)> change) {
  UpdaterConfig config = defaults();
  change(config);
  return config;
}

TEST(UpdaterDefaults, ReleaseUrlIsHttpsWithTheFixedPath) {
  EXPECT_TRUE(default_release_manifest_url().starts_with("https://"));
  EXPECT_TRUE(default_release_manifest_url().ends_with("/pexolan-releases/version.json"));
}

TEST_F(UpdaterSettings, FileTextsToSettings) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    UpdaterConfig expected;
  };
  // Sets all three flags opposite to their defaults, so a key that was ignored on load would show
  // in the comparison.
  const std::string full =
      R"({"updateDir":"/srv/u","hostUrl":"10.0.0.2","externalUrl":"https://x.test/v.json","hostServerEnabled":false,"autoCheck":false,"autoInstall":true})";
  const UpdaterConfig full_config{"/srv/u", "10.0.0.2", "https://x.test/v.json", false, false, true};
  // Three outcomes are covered. updateDir, autoCheck and autoInstall are required, and leaving one
  // out counts as damage; the other three keys fall back to their defaults when absent, but a null
  // in hostUrl or hostServerEnabled is damage. An array is read by position and needs exactly six
  // values, so five or seven are repaired. White space may follow the value, while any other text
  // may not.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, defaults()},
      {"all six", full, full_config},
      {"white space after", full + "\n \t\r\n", full_config},
      {"without autoCheck", R"({"updateDir":"/srv/u","autoInstall":true})", repaired()},
      {"without autoInstall", R"({"updateDir":"/srv/u","autoCheck":true})", repaired()},
      {"without updateDir", R"({"autoCheck":true,"autoInstall":true})", repaired()},
      {"optional keys absent", R"({"updateDir":"/srv/u","autoCheck":false,"autoInstall":true})",
       UpdaterConfig{"/srv/u", "", default_release_manifest_url(), true, false, true}},
      {"blank externalUrl", R"({"updateDir":"/srv/u","externalUrl":"  \t","autoCheck":true,"autoInstall":false})",
       with([](UpdaterConfig& c) { c.update_dir = "/srv/u"; })},
      {"empty updateDir stays", R"({"updateDir":"","hostUrl":"","autoCheck":true,"autoInstall":false})",
       with([](UpdaterConfig& c) { c.update_dir = ""; })},
      {"blanks kept on load", R"({"updateDir":" /srv/u ","hostUrl":" h ","autoCheck":true,"autoInstall":false})",
       with([](UpdaterConfig& c) {
         // Loading keeps the blanks around a value; trimming happens on save, as the "blanks
         // trimmed" case further down shows.
         c.update_dir = " /srv/u ";
         c.host_url = " h ";
       })},
      {"unknown key", R"({"updateDir":"/srv/u","extra":[1,{"a":null}],"autoCheck":true,"autoInstall":false})",
       with([](UpdaterConfig& c) { c.update_dir = "/srv/u"; })},
      {"duplicate key", R"({"updateDir":"/srv/u","autoCheck":true,"autoCheck":true,"autoInstall":false})", repaired()},
      {"byte-order mark", "\xEF\xBB\xBF" + full, repaired()},
      {"null hostUrl", R"({"updateDir":"/srv/u","hostUrl":null,"autoCheck":true,"autoInstall":false})", repaired()},
      {"null hostServerEnabled",
       R"({"updateDir":"/srv/u","hostServerEnabled":null,"autoCheck":true,"autoInstall":false})", repaired()},
      {"number for a flag", R"({"updateDir":"/srv/u","autoCheck":1,"autoInstall":false})", repaired()},
      {"string for a flag", R"({"updateDir":"/srv/u","autoCheck":"true","autoInstall":false})", repaired()},
      {"second value after", full + " {}", repaired()},
      {"text after", full + "x", repaired()},
      {"array of six", R"(["/srv/u","h","https://x.test/v.json",false,true,true])",
       UpdaterConfig{"/srv/u", "h", "https://x.test/v.json", false, true, true}},
      {"array of five", R"(["/srv/u","h","https://x.test/v.json",false,true])", repaired()},
      {"array of seven", R"(["/srv/u","h","https://x.test/v.json",false,true,true,1])", repaired()},
      {"not an object", R"("updater")", repaired()},
      {"torn", full.substr(0, full.size() / 2), repaired()},
      {"empty file", "", repaired()},
      {"invalid UTF-8 in a string", "{\"updateDir\":\"\xff\",\"autoCheck\":true,\"autoInstall\":false}", repaired()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code overload keeps a missing file from throwing, which is the normal state in the
    // first round.
    fs::remove(file(), ec);
    // Without this, a ".corrupt" copy from an earlier damaged case would still be there, and the
    // checks on that name below would judge the wrong case.
    remove_quarantined_copies(file());
    if (c.text) store(*c.text);
    EXPECT_EQ(load_updater_config(places()), c.expected);
    // With no file there is no text to compare with, so the checks on the disk are skipped.
    if (!c.text) continue;
    // The expected value also selects the disk checks. This works because no good text in the
    // table yields exactly repaired(): each of them loads an update folder other than
    // /opt/app/updates.
    if (c.expected == repaired()) {
      // Moved aside whole and replaced, so the next load reads the repair.
      EXPECT_EQ(read_file(file().string() + ".corrupt"), *c.text);
      EXPECT_EQ(load_updater_config(places()), repaired());
      // The second load must find the repaired file good. Had it been set aside as well, a second
      // numbered copy would appear.
      EXPECT_FALSE(fs::exists(file().string() + ".corrupt.1"));
    } else {
      EXPECT_EQ(read_file(file()), *c.text);  // a good file is never changed by a load
      EXPECT_FALSE(fs::exists(file().string() + ".corrupt"));
    }
  }
}

// With neither place known, loading still yields usable settings, whereas saving has nowhere to
// write and must report it.
TEST_F(UpdaterSettings, DefaultsWithoutADataDirectoryOrAnExecutable) {
  UpdaterPlaces nowhere{[]() -> Result<fs::path> { return fail("Falha ao criar diretório de dados /x: denied"); },
                        std::nullopt};
  UpdaterConfig expected = defaults();
  // Without an executable path there is no folder to derive the default from, so the fixed
  // fallback is expected. The LAN server stays on here: a missing directory is not treated as
  // damage.
  expected.update_dir = std::string(kFallbackUpdateDir);
  EXPECT_EQ(load_updater_config(nowhere), expected);
  auto saved = save_updater_config(nowhere, UpdaterConfigUpdate{"/srv/u", {}, {}, {}, true, false});
  ASSERT_FALSE(saved);
  // The data directory's own error text must come through unchanged.
  EXPECT_EQ(saved.error().text(), "Falha ao criar diretório de dados /x: denied");
}

TEST_F(UpdaterSettings, SaveArgumentsToTheWrittenFile) {
  // The stored values differ from the defaults in both URLs and in the LAN server flag, so a value
  // kept from the file cannot be mistaken for one filled in by default.
  const std::string stored =
      R"({"updateDir":"/old","hostUrl":"stored-host","externalUrl":"https://stored.test/m.json","hostServerEnabled":false,"autoCheck":true,"autoInstall":false,"extra":1})";
  struct Case {
    std::string name;
    bool with_stored_file;
    UpdaterConfigUpdate update;
    UpdaterConfig expected;
  };
  // In an update, {} means "not given" and keeps the stored value, while an empty string is a
  // given value: it clears hostUrl but brings back the default externalUrl. The update folder and
  // the last two flags are given in every case.
  const std::vector<Case> cases = {
      {"blank folder is the default one", true, {" \t ", {}, {}, {}, true, false},
       UpdaterConfig{"/opt/app/updates", "stored-host", "https://stored.test/m.json", false, true, false}},
      {"absent values keep the stored ones", true, {"/new", {}, {}, {}, false, true},
       UpdaterConfig{"/new", "stored-host", "https://stored.test/m.json", false, false, true}},
      {"empty hostUrl clears it", true, {"/new", "", {}, {}, true, false},
       UpdaterConfig{"/new", "", "https://stored.test/m.json", false, true, false}},
      {"empty externalUrl is the default", true, {"/new", {}, "", {}, true, false},
       UpdaterConfig{"/new", "stored-host", default_release_manifest_url(), false, true, false}},
      {"blanks trimmed", true, {"  /new \n", "  h:1 ", "\thttps://e.test/ ", true, true, true},
       UpdaterConfig{"/new", "h:1", "https://e.test/", true, true, true}},
      {"no stored file", false, {"/new", {}, {}, {}, true, false},
       UpdaterConfig{"/new", "", default_release_manifest_url(), true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file(), ec);
    if (c.with_stored_file) store(stored);
    auto saved = save_updater_config(places(), c.update);
    ASSERT_TRUE(saved) << saved.error().text();
    // The returned settings and a fresh load must agree, which shows that trimming and defaults
    // are applied before the file is written and not only to the returned value.
    EXPECT_EQ(*saved, c.expected);
    EXPECT_EQ(load_updater_config(places()), c.expected);
    EXPECT_EQ(read_file(file()).find("extra"), std::string::npos);  // unknown keys are dropped
    // A save that succeeded leaves no temporary file beside the settings.
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  }
}

TEST_F(UpdaterSettings, WrittenWithTwoSpacesInFieldOrder) {
  ASSERT_TRUE(save_updater_config(places(), UpdaterConfigUpdate{"/u", "h", "https://e.test/v.json", false, true, false}));
  // Compares the whole text, so key order, indentation and the absence of a final newline are all
  // fixed by this test.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"updateDir\": \"/u\",\n"
            "  \"hostUrl\": \"h\",\n"
            "  \"externalUrl\": \"https://e.test/v.json\",\n"
            "  \"hostServerEnabled\": false,\n"
            "  \"autoCheck\": true,\n"
            "  \"autoInstall\": false\n"
            "}");
}

// The user switched the LAN server off; then the file is damaged in each way a file
// can be. None of them may switch the server back on, each is kept as ".corrupt",
// and the user's next choice is saved as usual.
TEST_F(UpdaterSettings, DamageNeverSwitchesTheLanServerBackOn) {
  // This file has the LAN server on, so a load that followed the link to it would show up as a
  // switched-on server.
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  write_file(elsewhere,
             R"({"updateDir":"/srv/u","hostServerEnabled":true,"autoCheck":true,"autoInstall":false})");
  struct Case {
    std::string name;
    // Returns nothing, which lets the FIFO case use ASSERT_EQ inside its lambda. A failure there
    // leaves only the lambda, and the test goes on to the checks below.
    std::function<void()> damage;
  };
  // Several of these would hang or exhaust a plain read: /dev/zero never ends, opening a FIFO for
  // reading waits for a writer, and the large file holds 1 GiB of zeros.
  const std::vector<Case> cases = {
      {"garbage", [&] { write_file(file(), "\x01\x02 not json"); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }},
      {"link to a valid file", [&] { fs::create_symlink(elsewhere, file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"1 GiB file", [&] { write_file(file(), ""); fs::resize_file(file(), std::uintmax_t{1} << 30); }},
      {"folder", [&] { fs::create_directory(file()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_quarantined_copies(file());
    // Each round starts from a stored "off". This save also overwrites the "on" that the round
    // before it ended with.
    ASSERT_TRUE(save_updater_config(places(), UpdaterConfigUpdate{"/u", {}, {}, false, true, false}));
    ASSERT_FALSE(load_updater_config(places()).host_server_enabled);
    // The name must be free first, because making a link, a FIFO or a folder does not replace an
    // existing file.
    fs::remove(file());
    c.damage();
    EXPECT_EQ(load_updater_config(places()), repaired());
    // symlink_status looks at the entry itself. Plain status would follow a link to the valid file
    // and report a regular file even if the link were still in place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(file().string() + ".corrupt")));
    EXPECT_FALSE(load_updater_config(places()).host_server_enabled);
    // The flag is not given, so the save takes it from the repaired file, where it is off.
    auto saved = save_updater_config(places(), UpdaterConfigUpdate{"/u", {}, {}, {}, true, false});
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->host_server_enabled);  // stays off until the user sets it
    ASSERT_TRUE(save_updater_config(places(), UpdaterConfigUpdate{"/u", {}, {}, true, true, false}));
    EXPECT_TRUE(load_updater_config(places()).host_server_enabled);
    std::error_code ec;
    // The copy set aside may be a folder, and remove_all handles that as well as a single file or
    // link.
    fs::remove_all(file().string() + ".corrupt", ec);
  }
  EXPECT_TRUE(fs::exists(elsewhere));  // the link's target is never touched
}

// Times before 1970 are written as 0, so -12 gives "[0]". A line break within the message is kept,
// so one entry can span several lines.
TEST(UpdaterLog, LineForm) {
  struct Case {
    std::int64_t seconds;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {1700000000, "Iniciando atualização", "[1700000000] Iniciando atualização\n"},
      {0, "", "[0] \n"},
      {-12, "antes de 1970", "[0] antes de 1970\n"},
      {5, "duas\nlinhas", "[5] duas\nlinhas\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(updater_log_line(c.seconds, c.message), c.line);
}

TEST(UpdaterLog, AppendsToThePrivateFolderAndNeverThroughALink) {
  pexolan::testing::TempDir dir;
  // Mode 0700 is what the XDG specification asks of a runtime directory. It is set before the log
  // path is requested.
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  pexolan::testing::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
  const auto path = updater_log_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), dir.path());
  EXPECT_EQ(path->filename(), "pexolan-updater.log");

  // The times taken before and after the appends bound the logged ones. All are whole seconds,
  // hence the inclusive comparisons.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  append_updater_log("um");
  append_updater_log("dois");
  const std::string text = read_file(*path);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.front(), '[');
    // For "[1700000000] um" the bracket is found at 11, so the ten digits start at 1 and the
    // message at 13.
    const std::size_t close = line.find("] ");
    const std::int64_t seconds = std::stoll(line.substr(1, close - 1));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    messages.push_back(line.substr(close + 2));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"um", "dois"}));
  struct stat info{};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A link planted at the log's name is not written through.
  fs::remove(*path);
  write_file(dir.path() / "elsewhere", "kept");
  fs::create_symlink(dir.path() / "elsewhere", *path);
  // The call reports nothing to the test, so the unchanged text of the link's target is the
  // evidence.
  append_updater_log("tres");
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "kept");
}

}  // namespace
