// The device vault file: creation, loading, quarantine and the written form.
#include "common/utf8.h"
#include "platform/win/system/system_info.h"
#include "vault/pexolan_host.h"
#include "vault/vault_files.h"
#include "vault_sandbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace pexolan::vault {
namespace {

namespace fs = std::filesystem;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
using testing::VaultSandbox;

// The alias a fresh vault takes on this machine.
std::string expected_fresh_alias() {
  // The tests run on machines with different host names, so the expected alias is worked out from
  // the current one. A name that is missing, not valid UTF-8 or made of blanks alone gives the
  // default; the search for a non-blank character also catches the empty name. Any other name is
  // taken as it is, without trimming.
  auto name = win::physical_dns_host_name();
  if (!name || !is_valid_utf8(*name) || name->find_first_not_of(" \t\r\n") == std::string::npos) {
    return kDefaultAlias;
  }
  return *name;
}

// A stored vault's JSON with one key's value replaced or the key removed (nullopt).
std::string stored_json(const std::string& key = "", std::optional<std::string> value = "") {
  // Some values differ from those of a fresh vault, such as alwaysAllowTrusted and
  // lanDiscoverable, so a vault that was read can be told from one that was newly made.
  OrderedJson j = OrderedJson::parse(
      R"({"deviceId":"123456789","alias":"Casa","publicKeySpki":"pub","privateKeyPkcs8":"priv",)"
      R"("unattendedEnabled":true,"alwaysAllowTrusted":false,"autoTrustOnPassword":true,)"
      R"("requirePasswordForTrusted":false,"minimizeToTray":true,"lanDiscoverable":false,)"
      R"("passwordSalt":null,"passwordHash":null,"trustedControllers":[],"recentPeers":[]})");
  // An empty key returns the record unchanged.
  if (!key.empty()) {
    if (value) {
      // The value is JSON text, so a string needs its own quotes: "\"12345678\"" stores a string,
      // while "123456789" stores a number. A known key keeps its place in the order, and a new one
      // goes to the end.
      j[key] = OrderedJson::parse(*value);
    } else {
      j.erase(key);
    }
  }
  return j.dump();
}

// Works on the vault file directly, without the runtime and the commands. Every test has its own
// sandbox, but the tray flag is shared by the process, so tests that check it set it first.
class DeviceVaultStore : public ::testing::Test {
 protected:
  // The text is protected first, as the loader expects, so what a test sees is the reader's
  // verdict on the JSON and not a failure to unprotect it.
  void write_protected(const std::string& text) { VaultSandbox::write_bytes(box_.vault_path(), VaultSandbox::protect(text)); }
  // On an error the test is marked as failed and goes on with a default vault, so nothing is read
  // from an empty result. Tests that expect an error call the loader themselves.
  DeviceVault load() {
    auto vault = load_or_create_device_vault(box_.vault_path());
    EXPECT_TRUE(vault) << vault.error().text();
    return vault ? *vault : DeviceVault{};
  }
  // The suffix is appended to the file name with +=, as a slash would look for an entry inside the
  // vault file.
  bool quarantined() const { return fs::exists(fs::path(box_.vault_path()) += ".corrupt"); }
  std::string corrupt_bytes() const { return read_file(fs::path(box_.vault_path()) += ".corrupt"); }

  VaultSandbox box_;
};

TEST_F(DeviceVaultStore, FirstLoadCreatesAndSavesAFreshVault) {
  // Set against the default, so that the true found below must come from the load.
  minimize_to_tray_flag().store(false);
  DeviceVault vault = load();
  ASSERT_TRUE(is_valid_device_id(vault.device_id));
  // A new id lies between 100000000 and 999999999, so it has nine digits and no leading zero.
  // Stored ids are judged more loosely: "012345678" is accepted further down.
  const unsigned long id = std::stoul(vault.device_id);
  EXPECT_GE(id, 100000000u);
  EXPECT_LE(id, 999999999u);
  EXPECT_EQ(vault.alias, expected_fresh_alias());
  EXPECT_TRUE(minimize_to_tray_flag().load());
  // The save goes through a temporary file, and nothing of it may remain.
  EXPECT_FALSE(fs::exists(fs::path(box_.vault_path()) += ".tmp"));
  EXPECT_FALSE(quarantined());

  // The host name may hold characters that JSON escapes, so it is dumped the same way before it is
  // put into the expected text.
  const std::string alias_json = Json(vault.alias).dump();
  // Fixes the stored form byte for byte: key order, default values, and null for what is not set.
  // Unlike the view for the page, the file does hold the password hash.
  EXPECT_EQ(VaultSandbox::unprotect_file(box_.vault_path()),
            R"({"deviceId":")" + vault.device_id + R"(","alias":)" + alias_json +
                R"(,"publicKeySpki":null,"privateKeyPkcs8":null,"unattendedEnabled":true,"alwaysAllowTrusted":true,)"
                R"("autoTrustOnPassword":true,"requirePasswordForTrusted":false,"minimizeToTray":true,)"
                R"("lanDiscoverable":true,"passwordSalt":null,"passwordHash":null,"trustedControllers":[],)"
                R"("recentPeers":[]})");

  // The second load must find the saved vault. If the first had not been saved, a new id would be
  // drawn here.
  DeviceVault again = load();
  EXPECT_EQ(again, vault);
}

TEST_F(DeviceVaultStore, StoredSettingsLoadAndSetTheTrayFlag) {
  write_protected(stored_json("minimizeToTray", "false"));
  // The opposite of the stored value, so the check below proves that the load wrote the flag.
  minimize_to_tray_flag().store(true);
  DeviceVault vault = load();
  EXPECT_EQ(vault.device_id, "123456789");
  EXPECT_EQ(vault.public_key_spki, "pub");
  EXPECT_FALSE(vault.always_allow_trusted);
  EXPECT_FALSE(vault.minimize_to_tray);
  EXPECT_FALSE(minimize_to_tray_flag().load());
  // Puts the shared flag back to its default for tests that follow in the same process.
  minimize_to_tray_flag().store(true);
}

// Used by two suites with opposite expectations: one in which the text must load, and one in which
// it must be quarantined.
struct LoadCase {
  std::string name;
  std::string json;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class DeviceVaultLoadsAsStored : public DeviceVaultStore, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DeviceVaultLoadsAsStored, KeepsTheStoredIdentity) {
  write_protected(GetParam().json);
  DeviceVault vault = load();
  EXPECT_FALSE(quarantined());
  // One case stores an id with a leading zero, and the others share the first one. A vault made
  // afresh would almost surely have neither.
  EXPECT_TRUE(vault.device_id == "123456789" || vault.device_id == "012345678") << vault.device_id;
}

// What the reader tolerates: missing keys whose value may be null, keys it does not know, white
// space around the record, and the record as an array of fourteen values in key order.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceVaultLoadsAsStored,
    ::testing::Values(
        LoadCase{"all_keys", stored_json()},
        LoadCase{"no_public_key", stored_json("publicKeySpki", std::nullopt)},
        LoadCase{"no_password_hash", stored_json("passwordHash", std::nullopt)},
        LoadCase{"leading_zero_id", stored_json("deviceId", "\"012345678\"")},
        LoadCase{"unknown_key", stored_json("futureSetting", R"({"a":[1,2]})")},
        LoadCase{"surrounding_white_space", " \r\n\t" + stored_json() + "\n "},
        LoadCase{"array_form",
                 R"(["123456789","Casa",null,null,true,true,true,false,true,true,null,null,[],[]])"}),
    [](const auto& info) { return info.param.name; });

class DeviceVaultQuarantines : public DeviceVaultStore, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DeviceVaultQuarantines, MovesTheFileAsideAndCreatesAFreshVault) {
  // Kept so that the file set aside can be compared with it. The copy must hold the protected
  // bytes as they were, not the decoded text.
  const std::vector<std::uint8_t> blob = VaultSandbox::protect(GetParam().json);
  VaultSandbox::write_bytes(box_.vault_path(), blob);
  DeviceVault vault = load();
  EXPECT_TRUE(quarantined());
  EXPECT_EQ(corrupt_bytes(), std::string(blob.begin(), blob.end()));
  EXPECT_TRUE(is_valid_device_id(vault.device_id));
  EXPECT_EQ(vault.alias, expected_fresh_alias());
  EXPECT_EQ(load(), vault);  // the fresh vault was saved
}

// A key that cannot be null must be present and have its exact type: 1 is no boolean, and null is
// no list. The id must be a string of nine ASCII digits, so U+0663, a digit in Unicode, is
// refused. The repeated key is made by dropping the opening brace of a full record and putting a
// second deviceId in front; the trailing comma replaces the closing brace with ",}". The array
// form fails with thirteen or fifteen values. One bad controller condemns the whole file.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceVaultQuarantines,
    ::testing::Values(
        LoadCase{"not_json", "vault?"},
        LoadCase{"missing_lan_discoverable", stored_json("lanDiscoverable", std::nullopt)},
        LoadCase{"missing_require_password", stored_json("requirePasswordForTrusted", std::nullopt)},
        LoadCase{"missing_recent_peers", stored_json("recentPeers", std::nullopt)},
        LoadCase{"missing_alias", stored_json("alias", std::nullopt)},
        LoadCase{"null_list", stored_json("trustedControllers", "null")},
        LoadCase{"flag_as_number", stored_json("minimizeToTray", "1")},
        LoadCase{"id_eight_digits", stored_json("deviceId", "\"12345678\"")},
        LoadCase{"id_ten_digits", stored_json("deviceId", "\"1234567890\"")},
        LoadCase{"id_with_letter", stored_json("deviceId", "\"12345678a\"")},
        LoadCase{"id_as_number", stored_json("deviceId", "123456789")},
        LoadCase{"id_non_ascii_digit", stored_json("deviceId", "\"12345678\u0663\"")},
        LoadCase{"repeated_key", R"({"deviceId":"123456789",)" + stored_json().substr(1)},
        LoadCase{"trailing_data", stored_json() + " {}"},
        LoadCase{"trailing_comma", stored_json().substr(0, stored_json().size() - 1) + ",}"},
        LoadCase{"array_of_thirteen", R"(["123456789","Casa",null,null,true,true,true,false,true,true,null,null,[]])"},
        LoadCase{"array_of_fifteen",
                 R"(["123456789","Casa",null,null,true,true,true,false,true,true,null,null,[],[],1])"},
        LoadCase{"bad_controller", stored_json("trustedControllers", R"([{"publicKey":"k"}])")}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceVaultStore, RawDamageIsQuarantinedToo) {
  // Two damages below the JSON level: a file without any bytes, and bytes that cannot be
  // unprotected.
  const std::string empty, junk = "not a protected blob at all, just bytes";
  for (const std::string& raw : {empty, junk}) {
    // In the second round this overwrites the fresh vault that the first round saved, so the vault
    // is damaged again while the first copy is still there.
    write_file(box_.vault_path(), raw);
    DeviceVault vault = load();
    EXPECT_TRUE(is_valid_device_id(vault.device_id));
  }
  // The second quarantine keeps the first copy and takes the next free name.
  EXPECT_EQ(corrupt_bytes(), empty);
  EXPECT_EQ(read_file(fs::path(box_.vault_path()) += ".corrupt.1"), junk);
}

// A vault entry that is not a plain file of a sane size is a read failure: the error
// is returned, the entry stays, and no fresh vault replaces it.
TEST_F(DeviceVaultStore, EntriesThatAreNotRegularFilesOrTooLargeAreNotRead) {
  // The function creates the entry at the vault's path, and the error is the full text the loader
  // must return for it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // Reading through the link would never end, as /dev/zero has no end, and opening a pipe without
  // a writer could block, so neither may be read like a plain file. The link itself is refused,
  // whatever it points to.
  const std::vector<Case> cases = {
      {"link_to_dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Too many levels of symbolic links (os error 40)"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file"},
      {"oversized",
       [](const fs::path& p) {
         write_file(p, "");
         // One byte over the limit is enough. Growing the file by its size avoids writing that
         // much data.
         fs::resize_file(p, kMaxDeviceVaultFileBytes + 1);
       },
       fmt::format("File is too large ({} bytes, at most {})", kMaxDeviceVaultFileBytes + 1,
                   kMaxDeviceVaultFileBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entry of the round before. In the first round there is nothing to remove, which
    // is not an error.
    fs::remove(box_.vault_path());
    c.make(box_.vault_path());
    // Looks at the entry itself and does not follow a link, so the later comparison shows that the
    // link is still a link.
    const auto status = fs::symlink_status(box_.vault_path());
    auto vault = load_or_create_device_vault(box_.vault_path());
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error().text(), c.error);
    EXPECT_EQ(fs::symlink_status(box_.vault_path()).type(), status.type());
    EXPECT_FALSE(quarantined());
    EXPECT_FALSE(fs::exists(fs::path(box_.vault_path()) += ".tmp"));
  }
}

TEST_F(DeviceVaultStore, ForeignKeyVaultIsMovedAsideAndNothingElseIsLost) {
  // Another user's vault, beside room records and the user's own key.
  ASSERT_TRUE(win::crypt_protect_data(std::vector<std::uint8_t>{1}));
  // The call above has made sure that the user's key exists, so there are real bytes to compare at
  // the end.
  const std::string key_before = read_file(box_.key_file());
  write_file(box_.rooms() / "0123456789abcdef0123456789abcdef.vault", "room bytes");
  // The JSON inside is valid and only the key is foreign, so the quarantine can come from nothing
  // but the failed unprotecting.
  const std::vector<std::uint8_t> foreign = box_.protect_foreign(stored_json());
  VaultSandbox::write_bytes(box_.vault_path(), foreign);

  DeviceVault vault = load();
  EXPECT_NE(vault.device_id, "123456789");
  EXPECT_EQ(corrupt_bytes(), std::string(foreign.begin(), foreign.end()));
  // Giving up on the foreign vault must not renew the user's key, since whatever else was
  // protected with it would then be unreadable.
  EXPECT_EQ(read_file(box_.key_file()), key_before);
  EXPECT_EQ(read_file(box_.rooms() / "0123456789abcdef0123456789abcdef.vault"), "room bytes");
  EXPECT_EQ(load(), vault);
}

TEST_F(DeviceVaultStore, UnreadableFileIsReportedAndKept) {
  // A directory in the vault's place: it exists but cannot be read as a file.
  fs::create_directories(box_.vault_path());
  // A failed read says nothing about the content, so the loader returns the error and neither
  // moves the entry nor makes a new vault.
  auto vault = load_or_create_device_vault(box_.vault_path());
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().text(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(box_.vault_path()));
  EXPECT_FALSE(quarantined());
}

TEST_F(DeviceVaultStore, UnreadableAttributesAreReportedNotReplaced) {
  write_file(box_.data_dir() / "plain-file", "x");
  // The parent of this path is a plain file, so even asking for the vault's attributes fails. That
  // must not pass for a missing vault, which would be answered with a fresh one.
  auto vault = load_or_create_device_vault(box_.data_dir() / "plain-file" / "device.vault");
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().text(), "Not a directory (os error 20)");
}

TEST_F(DeviceVaultStore, UnavailableProtectionKeepsTheFile) {
  // Written while the protection still works; the key folder is made unusable afterwards.
  write_protected(stored_json());
  const std::string stored = read_file(box_.vault_path());
  // The user's key folder cannot be made: a file stands where it should be.
  pexolan::testing::ScopedEnv env("LOCALAPPDATA", (box_.root() / "not-a-folder").string());
  write_file(box_.root() / "not-a-folder", "");
  auto vault = load_or_create_device_vault(box_.vault_path());
  ASSERT_FALSE(vault);
  // The error must carry a hexadecimal code, but the test does not fix which one.
  EXPECT_NE(vault.error().text().find("(0x"), std::string::npos) << vault.error().text();
  // A key that cannot be reached is not a damaged vault. Quarantine here would cost the user an
  // identity that loads again once the folder is usable.
  EXPECT_EQ(read_file(box_.vault_path()), stored);
  EXPECT_FALSE(quarantined());
}

TEST_F(DeviceVaultStore, UnknownKeysAreGoneAfterTheNextSave) {
  write_protected(stored_json("futureSetting", "5"));
  DeviceVault vault = load();
  ASSERT_TRUE(save_device_vault(box_.vault_path(), vault));
  // Equal to the record without the extra key, so the save dropped just that one and kept the
  // other values and their order.
  EXPECT_EQ(VaultSandbox::unprotect_file(box_.vault_path()), stored_json());
}

TEST_F(DeviceVaultStore, WrittenTextIsCompactWithExactEscapes) {
  DeviceVault vault;
  vault.device_id = "555555555";
  // Holds the characters with short escapes, two control characters without one, and some that
  // must stay as they are: DEL, two-byte and four-byte UTF-8, and the slash.
  vault.alias = std::string("q\"b\\s\b\t\n\f\r\x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80 /");
  // Empty but present: it must be written as "" and not as null, and must come back as an empty
  // text.
  vault.password_salt = "";
  auto text = serialize_device_vault(vault);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"deviceId":"555555555","alias":"q\"b\\s\b\t\n\f\r\u0001\u001f)"
            "\x7f \xc3\xa9 \xf0\x9f\x98\x80 /"
            R"(","publicKeySpki":null,"privateKeyPkcs8":null,"unattendedEnabled":true,"alwaysAllowTrusted":true,)"
            R"("autoTrustOnPassword":true,"requirePasswordForTrusted":false,"minimizeToTray":true,)"
            R"("lanDiscoverable":true,"passwordSalt":"","passwordHash":null,"trustedControllers":[],"recentPeers":[]})");
  // Reading the text back proves that the escapes lose nothing.
  auto back = parse_device_vault(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, vault);
}

TEST_F(DeviceVaultStore, FileRoadErrorsNameTheRecordAndPosition) {
  auto short_array = parse_device_vault(R"(["123456789"])");
  ASSERT_FALSE(short_array);
  // The text has thirteen characters: two brackets around an id that takes eleven with its quotes.
  // Column 13 is therefore the closing bracket, where the reader learns that the array is too
  // short.
  EXPECT_EQ(short_array.error().text(), "invalid length 1, expected struct DeviceVault with 14 elements at line 1 column 13");
  auto not_record = parse_device_vault("true");
  ASSERT_FALSE(not_record);
  // Columns count from one, and the error points at the last character of "true".
  EXPECT_EQ(not_record.error().text(), "invalid type: boolean `true`, expected struct DeviceVault at line 1 column 4");
}

}  // namespace
}  // namespace pexolan::vault
