// The updater's settings commands through the dispatcher: refused arguments change
// nothing, and the answers carry the settings' keys in order.
#include "app_fixture.h"

#include <gtest/gtest.h>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::ordered_json_of;

namespace {

TEST(UpdaterCommands, ArgumentsAreCheckedBeforeAnySave) {
  AppFixture f;
  struct Case {
    Json args;
    std::string error;
  };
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
  for (const auto& item : got.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"updateDir", "hostUrl", "externalUrl", "hostServerEnabled", "autoCheck",
                                            "autoInstall"}));
}

}  // namespace
