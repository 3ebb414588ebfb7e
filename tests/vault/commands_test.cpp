// The four device vault commands through the runtime: view, patch, password, lock.
#include "common/panic.h"
#include "vault/pexolan_host.h"
#include "vault_sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::vault {
namespace {

namespace fs = std::filesystem;
using testing::VaultSandbox;

// The count is in units, not bytes: 64 repeats of a four-byte emoji give 256 bytes but 64 scalars,
// which is what the alias cases below count. A count of zero leaves the text empty.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Tells a file that was replaced from one that was rewritten in place. The check is an EXPECT
// because a function that returns a value cannot use ASSERT, so a failed stat marks the test as
// failed and the caller goes on.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// The index goes into the public key, so an entry can still be recognised after the list is cut:
// controller(99) carries "k99". The object has no "macAddress" key on purpose of the list test,
// which expects null for it in the view.
OrderedJson controller(int i) {
  return OrderedJson::parse(R"({"publicKey":"k)" + std::to_string(i) +
                            R"(","deviceId":"1","label":"l","firstAuthedAt":1,"lastSeenAt":2,"autoAccept":false,)"
                            R"("permissions":[true,true,true,true,true,true,false]})");
}

// The index becomes the device id as a string, so peer(199) is found again as "199". Such short
// ids are accepted here, while the vault's own id must have nine digits.
OrderedJson peer(int i) {
  return OrderedJson::parse(R"({"deviceId":")" + std::to_string(i) +
                            R"(","alias":"a","favorite":false,"lastConnectedAt":1,"preferredMode":"desktop","notes":""})");
}

// Runs the commands as a caller would, but blocks the test thread until the answer is there, so a
// test can read the file or the flag right after a helper returns. Every call asks the sandbox for
// its environment anew, so a fault hook given to one call does not reach the next.
class VaultCommands : public ::testing::Test {
 protected:
  Result<OrderedJson> load() { return runtime_.block_on(load_device_vault(runtime_, box_.vault_env())); }
  // Takes the road of a patch that arrives as text: parse, decode, then run the command. Pass only
  // patches that decode, because the EXPECTs do not stop the function and the results are
  // dereferenced right after them. Patches that must be refused belong in PatchReading.
  Result<OrderedJson> update(const std::string& patch_json) {
    auto node = parse_json_document(patch_json);
    EXPECT_TRUE(node) << node.error().text();
    auto patch = decode_vault_update_payload(*node);
    EXPECT_TRUE(patch) << patch.error().text();
    return runtime_.block_on(update_device_vault(runtime_, *patch, box_.vault_env()));
  }
  // An empty password is a valid argument and clears the stored one. The answer is the vault's
  // view after the change.
  Result<OrderedJson> set_password(std::string password) {
    return runtime_.block_on(set_unattended_password(runtime_, std::move(password), box_.vault_env()));
  }
  // A wrong password is a successful result holding false. An error here means that the vault
  // could not be read or locked.
  Result<Json> verify(std::string password) {
    return runtime_.block_on(verify_unattended_password(runtime_, std::move(password), box_.vault_env()));
  }

  // Declared before the runtime because members are destroyed in reverse order: the runtime goes
  // first, while the sandbox it works on still exists.
  VaultSandbox box_;
  Runtime runtime_{2, 2};
};

TEST_F(VaultCommands, LoadCreatesTheVaultAndAnswersItsView) {
  auto view = load();
  ASSERT_TRUE(view) << view.error().text();
  // The keys are gathered by iteration and compared as a vector, so their order is checked along
  // with their names. A new view field has to be added at its right place in this list.
  std::vector<std::string> keys;
  for (auto it = view->begin(); it != view->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "alias", "publicKeySpki", "privateKeyPkcs8", "unattendedEnabled",
                                            "alwaysAllowTrusted", "autoTrustOnPassword", "requirePasswordForTrusted",
                                            "minimizeToTray", "lanDiscoverable", "hasPassword", "passwordSalt",
                                            "trustedControllers", "recentPeers"}));
  EXPECT_TRUE(is_valid_device_id((*view)["deviceId"].get<std::string>()));
  // A fresh vault has no key pair. Both key fields are still present, as null, so a reader of the
  // view need not test for missing keys.
  EXPECT_TRUE((*view)["publicKeySpki"].is_null());
  EXPECT_TRUE((*view)["privateKeyPkcs8"].is_null());
  EXPECT_FALSE((*view)["hasPassword"].get<bool>());
  EXPECT_TRUE((*view)["passwordSalt"].is_null());
  EXPECT_EQ((*view)["trustedControllers"], OrderedJson::array());
  EXPECT_EQ((*view)["recentPeers"], OrderedJson::array());
  EXPECT_TRUE(fs::exists(box_.vault_path()));

  // Four characters is the shortest password accepted, so this also touches the lower bound.
  ASSERT_TRUE(set_password("abcd"));
  auto with_password = load();
  ASSERT_TRUE(with_password);
  // The salt is what a viewer needs for the password exchange; the hash never leaves.
  EXPECT_EQ((*with_password)["passwordSalt"], *load_or_create_device_vault(box_.vault_path())->password_salt);
  EXPECT_FALSE(with_password->contains("passwordHash"));
  // Setting a password saves the whole vault again, and the identity made by the first load must
  // survive that.
  EXPECT_EQ((*with_password)["deviceId"], (*view)["deviceId"]);
}

// Four patches that change nothing: no keys, a null value, the positional form with its eleven
// places all null, and a key the reader does not know. Null means "leave as it is", not "clear".
TEST_F(VaultCommands, EmptyPatchRewritesTheFileUnchanged) {
  auto before = load();
  ASSERT_TRUE(before);
  for (const std::string& patch : {std::string("{}"), std::string(R"({"alias":null})"),
                                   std::string("[null,null,null,null,null,null,null,null,null,null,null]"),
                                   std::string(R"({"unknownKey":[1,{"x":2}]})")}) {
    // Read before each update, since the previous round has already put another file in place. A
    // different inode afterwards shows that the save replaces the file instead of writing into it,
    // even when no setting changed.
    const ino_t inode = inode_of(box_.vault_path());
    auto after = update(patch);
    ASSERT_TRUE(after) << patch;
    // Comparing the dumps covers key order and every value of the view, including the device id.
    EXPECT_EQ(after->dump(), before->dump()) << patch;
    EXPECT_NE(inode_of(box_.vault_path()), inode) << patch;
  }
}

// The name becomes part of the test's name, so it must be unique in the suite and consist of
// letters, digits and underscores.
struct AliasCase {
  std::string name;
  std::string input;
  std::string stored;  // empty: unchanged
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// listing or a failure would show the raw bytes of the struct.
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

// Joins the vault fixture with the parameter, so the cases can use load() and update() on a
// sandbox of their own.
class AliasPatch : public VaultCommands, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(AliasPatch, TrimsThenCutsToSixtyFourScalars) {
  auto before = load();
  ASSERT_TRUE(before);
  // The patch is built as JSON and dumped, not pasted together, so that tabs and line breaks in
  // the input arrive properly escaped.
  auto after = update(OrderedJson{{"alias", GetParam().input}}.dump());
  ASSERT_TRUE(after) << after.error().text();
  // An alias that is empty after trimming is ignored without an error, so the expected text is
  // then the one the vault had before.
  const std::string expected = GetParam().stored.empty() ? (*before)["alias"].get<std::string>() : GetParam().stored;
  EXPECT_EQ((*after)["alias"].get<std::string>(), expected);
  // Loading again shows that the cut alias reached the file and not just the answer of the update.
  EXPECT_EQ((*load())["alias"].get<std::string>(), expected);
}

// The limit counts Unicode scalars, not bytes or visible characters. An "e" with a combining
// accent is two scalars, so 40 of them make 80, and the cut at 64 keeps 32. Trimming comes first
// and is not repeated: a blank, 63 letters and " bbb" trim to 67 scalars, and the cut leaves the
// 63 letters with the blank behind them. The ideographic space, the no-break space and the line
// separator count as white space, but the zero width space does not, so it is stored as an alias.
INSTANTIATE_TEST_SUITE_P(
    Cases, AliasPatch,
    ::testing::Values(
        AliasCase{"two_words_padded", "  Ana Maria  ", "Ana Maria"},
        AliasCase{"only_blanks", " \t\r\n ", ""},
        AliasCase{"empty", "", ""},
        AliasCase{"unicode_spaces", "\xe3\x80\x80" "Sala\xc2\xa0\xe2\x80\xa8", "Sala"},
        AliasCase{"seventy_letters", std::string(70, 'x'), std::string(64, 'x')},
        AliasCase{"sixty_four_emoji_kept_whole", repeat("\xf0\x9f\x98\x80", 64), repeat("\xf0\x9f\x98\x80", 64)},
        AliasCase{"sixty_five_emoji", repeat("\xf0\x9f\x98\x80", 65), repeat("\xf0\x9f\x98\x80", 64)},
        AliasCase{"combining_marks_count", repeat("e\xcc\x81", 40), repeat("e\xcc\x81", 32)},
        AliasCase{"cut_after_trim_keeps_blank", " " + std::string(63, 'a') + " bbb", std::string(63, 'a') + " "},
        AliasCase{"zero_width_space_is_not_white", "\xe2\x80\x8b", "\xe2\x80\x8b"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VaultCommands, KeyTextsOutsideTheirBoundsAreIgnored) {
  ASSERT_TRUE(load());
  // The flag tells whether the value replaces the old one. A value that is not stored must leave
  // the old one, and the update must still succeed.
  struct Case {
    std::string key;
    std::string value;
    bool stored;
  };
  // The order matters, as the cases share one vault. 512 and 2048 characters are the longest texts
  // stored, and one more is ignored; since a full-length text was stored just before, the refused
  // one has a real value to leave alone. An empty text does not clear a key. The content is not
  // checked, which is why text that is not base64 is stored.
  const std::vector<Case> cases = {
      {"publicKeySpki", std::string(512, 'p'), true},  {"publicKeySpki", std::string(513, 'q'), false},
      {"publicKeySpki", "", false},                    {"publicKeySpki", "not base64 !", true},
      {"privateKeyPkcs8", std::string(2048, 'r'), true}, {"privateKeyPkcs8", std::string(2049, 's'), false},
      {"privateKeyPkcs8", "", false},
  };
  for (const Case& c : cases) {
    // Taken anew for every case, because an earlier case may have changed the same key.
    auto before = load();
    auto after = update(OrderedJson{{c.key, c.value}}.dump());
    ASSERT_TRUE(after) << c.key;
    if (c.stored) {
      EXPECT_EQ((*after)[c.key], c.value);
    } else {
      EXPECT_EQ((*after)[c.key], (*before)[c.key]) << c.key << " " << c.value.size();
    }
  }
}

TEST_F(VaultCommands, ListsAreReplacedAndCapped) {
  // Both lists are longer than their caps of 100 and 200, and no load comes first, so the update
  // has to work without one.
  OrderedJson controllers = OrderedJson::array();
  for (int i = 0; i < 150; ++i) controllers.push_back(controller(i));
  OrderedJson peers = OrderedJson::array();
  for (int i = 0; i < 250; ++i) peers.push_back(peer(i));
  auto view = update(OrderedJson{{"trustedControllers", controllers}, {"recentPeers", peers}}.dump());
  ASSERT_TRUE(view) << view.error().text();
  ASSERT_EQ((*view)["trustedControllers"].size(), 100u);
  // Entry 99 is the one sent at index 99, so the cap keeps the front of the list and drops the
  // tail.
  EXPECT_EQ((*view)["trustedControllers"][99]["publicKey"], "k99");
  EXPECT_TRUE((*view)["trustedControllers"][0]["macAddress"].is_null());
  ASSERT_EQ((*view)["recentPeers"].size(), 200u);
  EXPECT_EQ((*view)["recentPeers"][199]["deviceId"], "199");

  // A missing key keeps the list, while an empty list replaces it with nothing. Emptying one list
  // must not touch the other.
  auto untouched = update(R"({"alias":"x"})");
  EXPECT_EQ((*untouched)["recentPeers"].size(), 200u);
  auto emptied = update(R"({"recentPeers":[]})");
  EXPECT_EQ((*emptied)["recentPeers"].size(), 0u);
  EXPECT_EQ((*emptied)["trustedControllers"].size(), 100u);
}

// The flag is shared by the whole process and lives outside the vault. Both commands write it: an
// update from the patch, and a load from the stored setting. The test ends with the flag at true,
// the value of a fresh vault.
TEST_F(VaultCommands, MinimizeToTrayFollowsThePatchAtOnce) {
  ASSERT_TRUE(load());
  EXPECT_TRUE(minimize_to_tray_flag().load());
  ASSERT_TRUE(update(R"({"minimizeToTray":false})"));
  EXPECT_FALSE(minimize_to_tray_flag().load());
  // Set by hand against the stored false, so that the next check can pass only if the load writes
  // the flag again.
  minimize_to_tray_flag().store(true);
  ASSERT_TRUE(load());
  EXPECT_FALSE(minimize_to_tray_flag().load());  // the saved setting
  ASSERT_TRUE(update(R"({"minimizeToTray":true})"));
  EXPECT_TRUE(minimize_to_tray_flag().load());
}

// The flag follows the patch before the outcome of the save is known, so after a failed save it
// differs from the file until the next load brings it back.
TEST_F(VaultCommands, TheFlagIsSetEvenWhenTheSaveFails) {
  ASSERT_TRUE(load());
  VaultUpdatePayload patch;
  patch.minimize_to_tray = false;
  // Only the write step fails; the other steps are let through. The hook returns an error instead
  // of throwing, which leaves the vault lock usable, as the load further down shows.
  FileFaultHook fault = [](FileStep step, const fs::path&) -> Result<void> {
    if (step == FileStep::Write) return fail("Read-only file system (os error 30)");
    return ok();
  };
  auto view = runtime_.block_on(update_device_vault(runtime_, patch, box_.vault_env(fault)));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "Read-only file system (os error 30)");
  EXPECT_FALSE(minimize_to_tray_flag().load());
  // This load gets an environment without the fault and takes the setting from the file, which the
  // failed save left alone.
  ASSERT_TRUE(load());
  EXPECT_TRUE(minimize_to_tray_flag().load());  // the file still holds true
}

// The error is compared as a whole, so a change of wording in the reader shows up here.
struct PatchErrorCase {
  std::string name;
  std::string patch;
  std::string error;
};
void PrintTo(const PatchErrorCase& c, std::ostream* os) { *os << c.name; }

// Needs no sandbox or runtime, because decoding a patch touches no vault.
class PatchReading : public ::testing::TestWithParam<PatchErrorCase> {};

TEST_P(PatchReading, RefusesWithTheReadersText) {
  // Every case is well-formed JSON, so parsing has to succeed and the refusal must come from the
  // decoding step.
  auto node = parse_json_document(GetParam().patch);
  ASSERT_TRUE(node);
  auto patch = decode_vault_update_payload(*node);
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().text(), GetParam().error);
  // The same from an already parsed value.
  auto from_value = decode_vault_update_payload(Json::parse(GetParam().patch));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().text(), GetParam().error);
}

// The positional form takes exactly eleven elements, and the text tells too few from too many: ten
// are reported with the struct and its element count, twelve with "fewer elements in array". A bad
// entry inside a list fails the whole patch. None of these texts carries a line and column, unlike
// the errors of the vault file's own reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchReading,
    ::testing::Values(
        PatchErrorCase{"alias_number", R"({"alias":5})", "invalid type: integer `5`, expected a string"},
        PatchErrorCase{"flag_string", R"({"minimizeToTray":"no"})", "invalid type: string \"no\", expected a boolean"},
        PatchErrorCase{"list_number", R"({"trustedControllers":5})", "invalid type: integer `5`, expected a sequence"},
        PatchErrorCase{"controller_without_label",
                       R"({"trustedControllers":[{"publicKey":"k","deviceId":"1","firstAuthedAt":1,"lastSeenAt":2,"autoAccept":true,"permissions":[true,true,true,true,true,true,true]}]})",
                       "missing field `label`"},
        PatchErrorCase{"array_of_ten", "[null,null,null,null,null,null,null,null,null,null]",
                       "invalid length 10, expected struct VaultUpdatePayload with 11 elements"},
        PatchErrorCase{"array_of_twelve", "[null,null,null,null,null,null,null,null,null,null,null,null]",
                       "invalid length 12, expected fewer elements in array"},
        PatchErrorCase{"string", "\"x\"", "invalid type: string \"x\", expected struct VaultUpdatePayload"},
        PatchErrorCase{"null", "null", "invalid type: null, expected struct VaultUpdatePayload"},
        PatchErrorCase{"boolean", "true", "invalid type: boolean `true`, expected struct VaultUpdatePayload"},
        PatchErrorCase{"number", "7", "invalid type: integer `7`, expected struct VaultUpdatePayload"}),
    [](const auto& info) { return info.param.name; });

// Goes through the ways a password can be absent: never set, cleared with an empty text, or stored
// as an empty hash. "abc" is one character short and is refused with the message meant for the
// user.
TEST_F(VaultCommands, HasPasswordFollowsTheStoredHash) {
  EXPECT_FALSE((*load())["hasPassword"].get<bool>());
  EXPECT_TRUE((*set_password("abcd"))["hasPassword"].get<bool>());
  EXPECT_FALSE((*set_password(""))["hasPassword"].get<bool>());
  auto refused = set_password("abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "A senha deve ter entre 4 e 128 caracteres.");

  // The empty hash is saved straight to the file, past the password command, to show that a hash
  // which is present but empty counts as no password.
  auto vault = load_or_create_device_vault(box_.vault_path());
  ASSERT_TRUE(vault);
  vault->password_hash = "";
  ASSERT_TRUE(save_device_vault(box_.vault_path(), *vault));
  EXPECT_FALSE((*load())["hasPassword"].get<bool>());
}

TEST_F(VaultCommands, VerifyAnswersAJsonBoolean) {
  ASSERT_TRUE(set_password("abcd"));
  EXPECT_EQ(verify("abcd").value(), Json(true));
  EXPECT_EQ(verify("abce").value(), Json(false));
  // With unattended access switched off even the right password answers false. Switching it on
  // again makes the same password valid, so the hash was kept meanwhile.
  ASSERT_TRUE(update(R"({"unattendedEnabled":false})"));
  EXPECT_EQ(verify("abcd").value(), Json(false));
  ASSERT_TRUE(update(R"({"unattendedEnabled":true})"));
  EXPECT_EQ(verify("abcd").value(), Json(true));
}

// Each update loads the whole vault, changes its own field and saves the whole vault. If two of
// them overlapped, the later save would bring back the old value of the other's field, and one of
// the checks below would fail.
TEST_F(VaultCommands, ConcurrentUpdatesBothLand) {
  ASSERT_TRUE(load());
  for (int round = 0; round < 5; ++round) {
    const std::string alias = "Sala " + std::to_string(round);
    // Alternates between true and false, so from the second round on both fields really change. In
    // the first round the flag is already true in a fresh vault.
    const bool discoverable = round % 2 == 0;
    VaultUpdatePayload by_alias;
    by_alias.alias = alias;
    VaultUpdatePayload by_flag;
    by_flag.lan_discoverable = discoverable;
    std::thread first = spawn_thread("update-alias", [&] {
      EXPECT_TRUE(runtime_.block_on(update_device_vault(runtime_, by_alias, box_.vault_env())));
    });
    std::thread second = spawn_thread("update-flag", [&] {
      EXPECT_TRUE(runtime_.block_on(update_device_vault(runtime_, by_flag, box_.vault_env())));
    });
    // Both threads must end before the view is read, and before the patches they hold by reference
    // go out of scope at the end of the round.
    first.join();
    second.join();
    auto view = load();
    EXPECT_EQ((*view)["alias"], alias);
    EXPECT_EQ((*view)["lanDiscoverable"], discoverable);
  }
}

TEST_F(VaultCommands, DataDirectoryErrorIsAnsweredUnchanged) {
  VaultEnv env = box_.vault_env();
  const std::string text = "Falha ao criar diretório de dados /x: Permission denied (os error 13)";
  // Fails before any vault path is known. Loading and verifying must both hand the text on as it
  // is, without a prefix of their own.
  env.data_dir = [text]() -> Result<fs::path> { return fail(text); };
  auto view = runtime_.block_on(load_device_vault(runtime_, env));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), text);
  auto checked = runtime_.block_on(verify_unattended_password(runtime_, "x", env));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), text);
}

// A body that ends abnormally breaks the vault lock for the rest of the process, so
// this runs in a child process of its own.
TEST(VaultLockDeathTest, AbnormalEndBreaksTheLockForGood) {
  // In this style the child starts the test program anew and runs just this test, instead of
  // carrying on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each way to fail has its own exit code: 10 for the first load, 11 for the broken update, 12
  // for a command that does not report the poisoned lock, 13 for a changed file. Zero means that
  // every step went as expected.
  auto scenario = []() -> int {
    VaultSandbox box;
    Runtime runtime(1, 1);
    auto first = runtime.block_on(load_device_vault(runtime, box.vault_env()));
    if (!first) return 10;
    const std::string stored = pexolan::testing::read_file(box.vault_path());
    // Throws instead of returning an error, at whichever file step comes first. That is the
    // difference from an ordinary failed save, after which the lock still works.
    FileFaultHook crash = [](FileStep, const fs::path&) -> Result<void> { throw std::runtime_error("disk on fire"); };
    VaultUpdatePayload patch;
    patch.alias = "never";
    // The exception does not leave block_on; it arrives as an error with its text behind "Blocking
    // task failed: ".
    auto crashed = runtime.block_on(update_device_vault(runtime, patch, box.vault_env(crash)));
    if (crashed || crashed.error().text() != "Blocking task failed: disk on fire") return 11;
    auto loaded = runtime.block_on(load_device_vault(runtime, box.vault_env()));
    auto set = runtime.block_on(set_unattended_password(runtime, "abcd", box.vault_env()));
    auto checked = runtime.block_on(verify_unattended_password(runtime, "abcd", box.vault_env()));
    // A command that succeeds contributes an empty text, which does not match either, so an
    // unexpected success also ends with 12.
    for (const std::string& text : {loaded ? std::string() : loaded.error().text(),
                                    set ? std::string() : set.error().text(),
                                    checked ? std::string() : checked.error().text()}) {
      if (text != "Vault lock poisoned") return 12;
    }
    // The update broke off before it replaced the file, so the bytes from the first load must
    // still be there.
    if (pexolan::testing::read_file(box.vault_path()) != stored) return 13;
    return 0;
  };
  // Ends the child at once with the scenario's code, without running exit handlers or static
  // destructors. The empty pattern accepts whatever the child writes to stderr.
  EXPECT_EXIT(std::_Exit(scenario()),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pexolan::vault
