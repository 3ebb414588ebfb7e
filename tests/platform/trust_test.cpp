// The update package trust check: packages signed by scripts/sign-update with keys
// made by openssl, changed or cut in every way the trailer allows; the statement's
// strict reading and the key setting.
#include "common/encoding.h"
#include "fixtures.h"
#include "update_signing.h"
#include "platform/win/system/trust.h"

#include <gtest/gtest.h>

using namespace pexolan;
using namespace pexolan::win;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
using pexolan::testing::flipped;
using pexolan::testing::with_footer_length;
namespace fs = std::filesystem;

namespace {

// Checks packages on disk against a trust request, and the parsers for the update statement and
// the key setting, mostly through tables of cases. The suite makes its keys and payload once; a
// package is then signed, altered in memory, written to a file and given to verify_trust(). A
// package lays out the payload, the statement, the signature and a footer in that order, and the
// altered offsets depend on it. The expected text separates a package that cannot be verified from
// a genuine one that does not fit the request.
class PackageTrust : public ::testing::Test {
 protected:
  // Runs once for the suite, so keys are not made anew for each test. The directory comes first
  // because the signer works in it.
  static void SetUpTestSuite() {
    dir_ = new pexolan::testing::TempDir();
    signer_ = new pexolan::testing::UpdateSigner(dir_->path());
    good_key_ = new UpdatePublicKey(signer_->key("good"));
    other_key_ = new UpdatePublicKey(signer_->key("other"));
    std::string payload;
    // Repeatable bytes that vary: the values start 11, 48, 85, and as 37 is odd all 256 occur
    // before the pattern repeats.
    for (int i = 0; i < 100'000; ++i) payload.push_back(static_cast<char>(i * 37 + 11));
    write_file(*dir_ / "payload", payload);
  }
  static void TearDownTestSuite() {
    // Deleted by hand because the statics are raw pointers; the directory goes last, after the
    // signer that uses it.
    delete good_key_;
    delete other_key_;
    delete signer_;
    delete dir_;
  }

  // The payload signed with the good key.
  static std::string signed_package(const std::string& kind, const std::string& version,
                                    const std::string& platform = "linux-x86_64", const std::string& key = "good") {
    // Each call signs to the same output path, but the package is returned as a string, so earlier
    // results stay usable after later calls.
    return signer_->sign(*dir_ / "payload", kind, version, *dir_ / "signed", platform, key);
  }

  static pexolan::testing::TempDir* dir_;
  static pexolan::testing::UpdateSigner* signer_;
  static UpdatePublicKey* good_key_;
  static UpdatePublicKey* other_key_;
};
pexolan::testing::TempDir* PackageTrust::dir_ = nullptr;
pexolan::testing::UpdateSigner* PackageTrust::signer_ = nullptr;
UpdatePublicKey* PackageTrust::good_key_ = nullptr;
UpdatePublicKey* PackageTrust::other_key_ = nullptr;

TEST_F(PackageTrust, PackagesToVerdicts) {
  const std::string good = signed_package("portable", "1.3.0");
  const std::string payload = read_file(*dir_ / "payload");
  // The statement starts where the payload ends, at offset 100000, so flipping byte statement_at +
  // 50 changes the statement and not the payload.
  const std::size_t statement_at = payload.size();
  const std::string bad(kTrustBadSignatureText);
  const std::string mismatch(kTrustMismatchText);
  struct Case {
    std::string name;
    std::string package;
    PackageKind kind;
    std::vector<UpdatePublicKey> keys;
    std::string error;  // empty: trusted
  };
  const std::vector<UpdatePublicKey> good_keys{*good_key_};
  // Damage to any part, a wrong key or a missing trailer gives the bad signature text. Packages
  // with a valid signature but another platform, kind or a version that is not newer give the
  // mismatch text. With no key at all the answer has its own text.
  const std::vector<Case> cases = {
      {"good", good, PackageKind::Portable, good_keys, ""},
      {"good under the second of two keys", good, PackageKind::Portable, {*other_key_, *good_key_}, ""},
      {"unsigned", payload, PackageKind::Portable, good_keys, bad},
      {"empty file", "", PackageKind::Portable, good_keys, bad},
      {"footer cut", good.substr(0, good.size() - 3), PackageKind::Portable, good_keys, bad},
      {"a byte after the footer", good + "x", PackageKind::Portable, good_keys, bad},
      {"length past the file's start", with_footer_length(good, static_cast<std::uint32_t>(good.size())),
       PackageKind::Portable, good_keys, bad},
      {"length over the statement limit", with_footer_length(good, 1025), PackageKind::Portable, good_keys, bad},
      {"length zero", with_footer_length(good, 0), PackageKind::Portable, good_keys, bad},
      {"length one short", with_footer_length(good, static_cast<std::uint32_t>(good.size() - payload.size() - 77)),
       PackageKind::Portable, good_keys, bad},
      {"payload changed", flipped(good, 10), PackageKind::Portable, good_keys, bad},
      {"payload grown", "x" + good, PackageKind::Portable, good_keys, bad},
      {"statement changed", flipped(good, statement_at + 50), PackageKind::Portable, good_keys, bad},
      {"signature changed", flipped(good, good.size() - kPackageFooterBytes - 5), PackageKind::Portable, good_keys,
       bad},
      {"another key", good, PackageKind::Portable, {*other_key_}, bad},
      {"no key configured", good, PackageKind::Portable, {}, std::string(kTrustNoKeyText)},
      {"another platform", signed_package("portable", "1.3.0", "windows-x86_64"), PackageKind::Portable, good_keys,
       mismatch},
      {"the other kind", signed_package("installer", "1.3.0"), PackageKind::Portable, good_keys, mismatch},
      {"an installer asked as one", signed_package("installer", "1.3.0"), PackageKind::Installer, good_keys, ""},
      {"the running version", signed_package("portable", "1.2.3"), PackageKind::Portable, good_keys, mismatch},
      {"an older version", signed_package("portable", "1.2.0"), PackageKind::Portable, good_keys, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = *dir_ / "package";
    // One file is rewritten for each case, so no case sees the previous package.
    write_file(file, c.package);
    TrustRequest request;
    request.kind = c.kind;
    request.keys = c.keys;
    // Newer than a running 1.2.3, for the versions these packages carry.
    request.is_newer = [](std::string_view version) { return version == "1.3.0"; };
    auto verdict = verify_trust(file, request);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().text();
    } else {
      // An ASSERT, since error() may only be read from a failed verdict.
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().text(), c.error);
    }
  }
  // This request accepts any version, so only the path itself can make the two checks below fail.
  TrustRequest request{PackageKind::Portable, [](std::string_view) { return true; }, {*good_key_}};
  auto missing = verify_trust(*dir_ / "none", request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // A missing file reports the system's error, while a directory is answered like a package with a
  // bad signature.
  auto folder = verify_trust(dir_->path(), request);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), bad);
}

TEST(UpdateStatement, StrictReading) {
  const std::string digest(64, 'a');
  // The one accepted form: six lines in fixed order, each closed by a line feed, with a digest of
  // 64 lower-case hex digits.
  const std::string good = "pexolan-update-v1\nplatform=linux-x86_64\nkind=installer\nversion=1.3.0-rc.1+b7\nsize=42\nsha256=" + digest + "\n";
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // Replaces the first occurrence in the good text. The searched part must be there: otherwise
  // find() gives npos and replace() throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Nearly every case differs from the good text in one point. Limits are tried on both sides,
  // such as a version of 64 characters against 65, and 18446744073709551616 is 2 to the 64th, one
  // more than 64 bits hold.
  const std::vector<Case> cases = {
      {"good", good, true},
      {"no last line end", good.substr(0, good.size() - 1), false},
      {"a line more", good + "extra=1\n", false},
      {"an empty line more", good + "\n", false},
      {"CR LF", replaced("\nkind", "\r\nkind"), false},
      {"other first line", replaced("pexolan-update-v1", "pexolan-update-v2"), false},
      {"lines swapped", replaced("kind=installer\nversion=1.3.0-rc.1+b7", "version=1.3.0-rc.1+b7\nkind=installer"), false},
      {"unknown kind", replaced("kind=installer", "kind=script"), false},
      {"empty version", replaced("version=1.3.0-rc.1+b7", "version="), false},
      {"version with a blank", replaced("version=1.3.0-rc.1+b7", "version=1.3 0"), false},
      {"version of 64", replaced("version=1.3.0-rc.1+b7", "version=" + std::string(64, '1')), true},
      {"version of 65", replaced("version=1.3.0-rc.1+b7", "version=" + std::string(65, '1')), false},
      {"size with a leading zero", replaced("size=42", "size=042"), false},
      {"size zero", replaced("size=42", "size=0"), true},
      {"size over 64 bits", replaced("size=42", "size=18446744073709551616"), false},
      {"size negative", replaced("size=42", "size=-1"), false},
      {"upper-case digest", replaced(digest, std::string(64, 'A')), false},
      {"short digest", replaced(digest, std::string(63, 'a')), false},
      {"key without value", replaced("platform=linux-x86_64", "platform"), false},
      {"over 1024 bytes", replaced("platform=linux-x86_64", "platform=" + std::string(1000, 'a')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_update_statement(c.text);
    EXPECT_EQ(got.has_value(), c.valid);
    if (got) {
      // Writing an accepted statement back must give the same bytes, so two different texts cannot
      // stand for the same statement.
      EXPECT_EQ(update_statement_text(*got), c.text);
    } else {
      // A malformed statement is refused with the same text as a bad signature.
      EXPECT_EQ(got.error().text(), kTrustBadSignatureText);
    }
  }
}

TEST(UpdatePublicKeys, SettingTexts) {
  // A key is 32 raw bytes in base64. The case with 31 bytes below is valid base64 and is refused
  // for its length alone.
  const std::string a = base64_encode(std::string(32, 'a'));
  const std::string b = base64_encode(std::string(32, 'b'));
  struct Case {
    std::string text;
    // Zero keys and a refusal are different results: a blank setting parses to an empty list, a
    // malformed one is an error.
    std::optional<std::size_t> keys;  // nullopt: refused
  };
  // Blanks and tabs around a key are dropped, but an empty item is refused, whether it follows a
  // last comma or stands between two. One bad item refuses the whole setting, even beside good
  // keys.
  const std::vector<Case> cases = {
      {"", 0},
      {"  ", 0},
      {a, 1},
      {a + "," + b, 2},
      {" " + a + " ,\t" + b + " ", 2},
      {a + ",", std::nullopt},
      {a + ",," + b, std::nullopt},
      {base64_encode(std::string(31, 'a')), std::nullopt},
      {"not base64!", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_update_public_keys(c.text);
    if (c.keys) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), *c.keys);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // A build without the setting trusts nothing.
  EXPECT_TRUE(configured_update_public_keys().empty());
}

}  // namespace
