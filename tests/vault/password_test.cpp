// The unattended password: key derivation, setting, clearing and verification.
#include "common/encoding.h"
#include "vault/pexolan_host.h"
#include "vault_sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace pexolan::vault {
namespace {

using testing::VaultSandbox;

// Takes the bytes as they stand, with no copy and no change to the text, which must outlive the
// span.
std::span<const std::uint8_t> password_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// n counts units, not bytes: 64 times a two-byte character gives 128 bytes.
std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(PasswordKey, MatchesAnIndependentPbkdf2) {
  // Python: hashlib.pbkdf2_hmac('sha256', password, salt, 60000, 32).hex()
  EXPECT_EQ(hex_lower(derive_password_key(password_bytes("password"), password_bytes("salt"))),
            "0605614aeafbd8cd0f7456c18a2d3d4dfaddec9ed1395f1566b11b5afc42bc87");
  std::vector<std::uint8_t> salt;
  // The salt is the bytes 0 to 15. It begins with a zero byte, so a derivation that stopped at a
  // terminator would give another key.
  for (std::uint8_t i = 0; i < 16; ++i) salt.push_back(i);
  EXPECT_EQ(hex_lower(derive_password_key(password_bytes("p\xc3\xa4ssw\xc3\xb6rd"), salt)),
            "9e0e7cf5156eea0184a416a44b38d025966877045b3e57357833c6cf85cd0cff");
}

class UnattendedPassword : public ::testing::Test {
 protected:
  // The first call in a test also creates the vault. On failure it marks the test failed and
  // returns a default vault, as ASSERT can't be used in a function that returns a value.
  DeviceVault stored() {
    auto vault = load_or_create_device_vault(box_.vault_path());
    EXPECT_TRUE(vault) << vault.error().text();
    return vault ? *vault : DeviceVault{};
  }
  // Saves the vault without going through set, so tests can plant salts and hashes that set would
  // not write.
  void store(const DeviceVault& vault) { ASSERT_TRUE(save_device_vault(box_.vault_path(), vault)); }
  Result<OrderedJson> set(std::string_view password) {
    return set_unattended_password_blocking(box_.vault_path(), password);
  }
  // Has three outcomes to keep apart: true, false for a password that doesn't match or can't be
  // checked, and an error for stored text that can't be decoded.
  Result<bool> verify(std::string_view candidate) {
    return verify_unattended_password_blocking(box_.vault_path(), candidate);
  }

  VaultSandbox box_;
};

struct LengthCase {
  std::string name;
  std::string password;
  bool accepted;
};
// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// UnattendedPassword is already a Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PasswordLength : public UnattendedPassword, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(PasswordLength, BoundsCountUtf8Bytes) {
  // Sets a password first, so a refused one can be shown to leave the old salt and hash in place.
  ASSERT_TRUE(set("previous"));
  const DeviceVault before = stored();
  auto view = set(GetParam().password);
  if (GetParam().accepted) {
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_TRUE(verify(GetParam().password).value());
  } else {
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().text(), "A senha deve ter entre 4 e 128 caracteres.");
    EXPECT_EQ(stored(), before);
  }
}

// The limits are 4 and 128 bytes, both included. Two characters of two bytes make 4 and pass,
// while a single one of three bytes is too short. 64 * 2 = 128 passes and 65 * 2 = 130 does not.
INSTANTIATE_TEST_SUITE_P(Cases, PasswordLength,
                         ::testing::Values(LengthCase{"three_ascii", "abc", false}, LengthCase{"four_ascii", "abcd", true},
                                           LengthCase{"two_two_byte", "\xc3\xa9\xc3\xa9", true},
                                           LengthCase{"one_three_byte", "\xe2\x82\xac", false},
                                           LengthCase{"ascii_128", std::string(128, 'a'), true},
                                           LengthCase{"ascii_129", std::string(129, 'a'), false},
                                           LengthCase{"two_byte_64", repeated("\xc3\xa9", 64), true},
                                           LengthCase{"two_byte_65", repeated("\xc3\xa9", 65), false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UnattendedPassword, SetStoresSaltAndHashInStandardBase64) {
  auto view = set("abcd");
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)["hasPassword"].get<bool>());
  const DeviceVault vault = stored();
  ASSERT_TRUE(vault.password_salt && vault.password_hash);
  // Base64 turns each started group of 3 bytes into 4 characters. 16 bytes make 6 groups, 24
  // characters, and the last group holds one byte, hence "==". The hash's 32 bytes make 11 groups,
  // 44 characters, with two bytes in the last and one "=".
  EXPECT_EQ(vault.password_salt->size(), 24u);
  EXPECT_TRUE(vault.password_salt->ends_with("=="));
  EXPECT_EQ(vault.password_hash->size(), 44u);
  EXPECT_TRUE(vault.password_hash->ends_with("="));
  auto salt = base64_decode(*vault.password_salt);
  ASSERT_TRUE(salt);
  // What is stored as the hash is the derived key itself, which is why the password exchange can
  // work from the stored vault.
  EXPECT_EQ(base64_encode(derive_password_key(password_bytes("abcd"), *salt)), *vault.password_hash);

  // Setting the same password again draws a new salt, and with it the hash changes too.
  ASSERT_TRUE(set("abcd"));
  const DeviceVault again = stored();
  EXPECT_NE(again.password_salt, vault.password_salt);
  EXPECT_NE(again.password_hash, vault.password_hash);
}

TEST_F(UnattendedPassword, EmptyPasswordClearsBothFieldsOnly) {
  DeviceVault vault = stored();
  // Turned off beforehand to show that neither setting nor clearing a password switches unattended
  // access back on.
  vault.unattended_enabled = false;
  store(vault);
  ASSERT_TRUE(set(""));  // nothing was set before
  ASSERT_TRUE(set("s3cret"));
  auto view = set("");
  ASSERT_TRUE(view);
  EXPECT_FALSE((*view)["hasPassword"].get<bool>());
  const DeviceVault after = stored();
  EXPECT_FALSE(after.password_salt);
  EXPECT_FALSE(after.password_hash);
  EXPECT_FALSE(after.unattended_enabled);
  // Looks at the decrypted text of the file: cleared fields are written as null, not left out, and
  // stand side by side in this order.
  EXPECT_NE(VaultSandbox::unprotect_file(box_.vault_path()).find(R"("passwordSalt":null,"passwordHash":null)"),
            std::string::npos);
}

TEST_F(UnattendedPassword, VerifyAcceptsOnlyTheExactPassword) {
  ASSERT_TRUE(set("Segredo42"));
  const DeviceVault before = stored();
  struct Case {
    std::string candidate;
    bool expected;
  };
  // Near misses differ by one digit, a trailing space or a letter's case. The 300 characters are
  // over the limit for setting a password, yet here they are simply wrong and give no error.
  for (const Case& c : {Case{"Segredo42", true}, Case{"Segredo43", false}, Case{"Segredo42 ", false},
                        Case{"segredo42", false}, Case{"", false}, Case{std::string(300, 'x'), false}}) {
    auto same = verify(c.candidate);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, c.expected) << c.candidate;
  }
  EXPECT_EQ(stored(), before);  // verification changes nothing
}

TEST_F(UnattendedPassword, VerifyIsFalseWhileUnattendedIsOff) {
  ASSERT_TRUE(set("Segredo42"));
  DeviceVault vault = stored();
  vault.unattended_enabled = false;
  store(vault);
  // The password is the right one; only the switch makes the answer false. Turning it on again
  // below is enough, as the salt and hash were kept.
  EXPECT_FALSE(verify("Segredo42").value());
  vault.unattended_enabled = true;
  store(vault);
  EXPECT_TRUE(verify("Segredo42").value());
}

TEST_F(UnattendedPassword, MissingOrOddStoredFieldsAnswerFalse) {
  ASSERT_TRUE(set("Segredo42"));
  const DeviceVault good = stored();
  struct Case {
    std::string name;
    std::optional<std::string> salt;
    std::optional<std::string> hash;
  };
  // These fields are absent or decode to something other than 32 bytes, on either side of the
  // right size. That counts as no match, not as an error.
  const std::vector<Case> cases = {
      {"no_hash", good.password_salt, std::nullopt},
      {"no_salt", std::nullopt, good.password_hash},
      {"hash_31_bytes", good.password_salt, base64_encode(std::string(31, 'h'))},
      {"hash_33_bytes", good.password_salt, base64_encode(std::string(33, 'h'))},
      {"hash_empty", good.password_salt, ""},
  };
  for (const Case& c : cases) {
    DeviceVault vault = good;
    vault.password_salt = c.salt;
    vault.password_hash = c.hash;
    store(vault);
    // The empty candidate is tried too, so an absent field can't be taken for an empty password.
    for (std::string_view candidate : {"Segredo42", ""}) {
      auto same = verify(candidate);
      ASSERT_TRUE(same) << c.name << ": " << same.error().text();
      EXPECT_FALSE(*same) << c.name;
    }
  }
}

TEST_F(UnattendedPassword, AStoredSaltOfAnyLengthIsUsed) {
  DeviceVault vault = stored();
  // Three bytes, stored as "eHl6", where set would write 16. Verification uses the salt at
  // whatever length it decodes to, so only the hash has a required size.
  vault.password_salt = base64_encode(std::string("xyz"));
  vault.password_hash = base64_encode(derive_password_key(password_bytes("abcd"), password_bytes("xyz")));
  store(vault);
  EXPECT_TRUE(verify("abcd").value());
}

TEST_F(UnattendedPassword, UndecodableStoredFieldsAreErrors) {
  ASSERT_TRUE(set("Segredo42"));
  const DeviceVault good = stored();
  struct Case {
    std::optional<std::string> salt;
    std::optional<std::string> hash;
    std::string error;
  };
  // The numbers are character codes and offsets from zero: "!" is 33 and the space is 32, both at
  // offset 4. In "AB==" the two characters carry 12 bits for one byte, and the 4 spare bits must
  // be zero; "B", code 66, leaves one set. Five characters can't be base64, as one left over holds
  // less than a byte.
  const std::vector<Case> cases = {
      {"AAAA!AAAAAAAAAAAAAAAAA==", good.password_hash, "Invalid symbol 33, offset 4."},
      {"AAAAAAAAAAAAAAAAAAAAAA", good.password_hash, "Invalid padding"},
      {"AB==", good.password_hash, "Invalid last symbol 66, offset 1."},
      {good.password_salt, "AAAAA", "Invalid input length: 5"},
      {good.password_salt, "AAAA AAA", "Invalid symbol 32, offset 4."},
  };
  for (const Case& c : cases) {
    DeviceVault vault = good;
    vault.password_salt = c.salt;
    vault.password_hash = c.hash;
    store(vault);
    // The candidate is the right password, so the error can come only from the stored field.
    auto same = verify("Segredo42");
    ASSERT_FALSE(same) << c.error;
    EXPECT_EQ(same.error().text(), c.error);
  }
}

}  // namespace
}  // namespace pexolan::vault
