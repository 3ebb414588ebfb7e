// The updater's settings commands through the dispatcher: refused arguments change
// nothing, and the answers carry the settings' keys in order.
#include "app_fixture.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::json_of;
using pexolan::testing::ordered_json_of;

namespace {

// Each case spoils one argument, and the settings are read before and after all of them to show
// that a refusal leaves no partial change.
TEST(UpdaterCommands, ArgumentsAreCheckedBeforeAnySave) {
  AppFixture f;
  struct Case {
    Json args;
    std::string error;
  };
  // The second case also leaves out hostUrl, externalUrl and hostServerEnabled, yet the refusal
  // names autoCheck. The third carries a usable updateDir next to the bad value, so saving
  // arguments one by one as they are read would show up in the final comparison.
  const std::vector<Case> cases = {
      {Json::object(), "invalid args `updateDir` for command `set_updater_config`: command set_updater_config missing "
                       "required key updateDir"},
      {{{"updateDir", "/u"}, {"autoInstall", false}},
       "invalid args `autoCheck` for command `set_updater_config`: command set_updater_config missing required key "
       "autoCheck"},
      {{{"updateDir", "/u"}, {"hostServerEnabled", "yes"}, {"autoCheck", true}, {"autoInstall", false}},
       "invalid args `hostServerEnabled` for command `set_updater_config`: invalid type: string \"yes\", expected a "
       "boolean"},
      {{{"updateDir", 5}, {"autoCheck", true}, {"autoInstall", false}},
       "invalid args `updateDir` for command `set_updater_config`: invalid type: integer `5`, expected a string"},
  };
  // The dumped text is the reference for the comparison after the loop, so it must be taken before
  // the first refused call.
  const std::string before = ordered_json_of(f.call("main", "get_updater_config")).dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of(f.call("main", "set_updater_config", c.args)), c.error);
  }
  EXPECT_EQ(ordered_json_of(f.call("main", "get_updater_config")).dump(), before);
}

TEST(UpdaterCommands, TheSettingsAnswerHasItsSixKeysInOrder) {
  AppFixture f;
  const OrderedJson got = ordered_json_of(f.call("main", "get_updater_config"));
  std::vector<std::string> keys;
  // Only the names are collected. The ordered JSON type keeps them in the order of the answer,
  // where a sorting one would hide a change of order.
  for (const auto& item : got.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"updateDir", "hostUrl", "externalUrl", "hostServerEnabled", "autoCheck",
                                            "autoInstall"}));
}

// The update package commands: arguments refused before any work, the version
// refused before the file is read, and the private temporary folder.
TEST(UpdatePackageCommands, ThroughTheDispatcher) {
  AppFixture f;
  // The folder is declared before the variable that points to it, because the variable's value is
  // the folder's path. Destruction runs the other way round, so the folder outlives the changed
  // environment.
  pexolan::testing::TempDir temp;
  pexolan::testing::ScopedEnv env("TMPDIR", temp.path().string());
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::string p2p = "apply_p2p_update_file";
  // The last case passes every argument check but offers the running version itself with a path
  // that does not exist. Getting the version message instead of a file error shows which check
  // comes first, and that an equal version does not count as newer.
  const std::vector<Case> cases = {
      {"get_p2p_update_source", Json::object(),
       "invalid args `remoteIsPortable` for command `get_p2p_update_source`: command get_p2p_update_source missing "
       "required key remoteIsPortable"},
      {"apply_p2p_update_file", {{"filePath", "/x"}, {"sha256", ""}, {"isInstaller", false}},
       "invalid args `version` for command `" + p2p + "`: command " + p2p + " missing required key version"},
      {"apply_p2p_update_file", {{"version", "9.0.0"}, {"sha256", ""}, {"isInstaller", false}},
       "invalid args `filePath` for command `" + p2p + "`: command " + p2p + " missing required key filePath"},
      {"apply_p2p_update_file", {{"version", "9.0.0"}, {"filePath", "/x"}, {"isInstaller", false}},
       "invalid args `sha256` for command `" + p2p + "`: command " + p2p + " missing required key sha256"},
      {"apply_p2p_update_file", {{"version", "9.0.0"}, {"filePath", "/x"}, {"sha256", ""}, {"isInstaller", "yes"}},
       "invalid args `isInstaller` for command `" + p2p + "`: invalid type: string \"yes\", expected a boolean"},
      {"apply_p2p_update_file",
       {{"version", PEXOLAN_VERSION}, {"filePath", "/nonexistent"}, {"sha256", ""}, {"isInstaller", false}},
       "Versão recebida não é superior à versão atual."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(error_of(f.call("main", c.command, c.args)), c.error);
  }
  // The folder name carries the user's numeric id, so user 1000 gets "pexolan-1000" under TMPDIR.
  // Users who share one temporary folder thus get different names.
  EXPECT_EQ(json_of(f.call("main", "get_temp_update_dir")),
            Json((temp.path() / ("pexolan-" + std::to_string(::getuid()))).string()));
}

}  // namespace
