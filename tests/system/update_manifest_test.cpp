// Release manifests, version order, folder manifests and update-server addresses.
#include "fixtures.h"
#include "system/update_manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pexolan;
using namespace pexolan::system;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Checks the text handling around an update manifest: reading JSON into a LocalUpdateManifest and
// writing it back, reducing version texts to number triples, reading a file with retries, choosing
// the manifest in a folder, and turning a typed address into a manifest URL. Most tests are
// tables: rows of inputs with expected results go through one loop, and SCOPED_TRACE names the row
// that failed. The tests share no state, and those that write to disk use a TempDir of their own.
// This helper builds the expected record for rows where just the version is set.
LocalUpdateManifest only_version(std::string version) {
  LocalUpdateManifest m;
  m.version = std::move(version);
  return m;
}

TEST(UpdateManifest, TextsToManifests) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<LocalUpdateManifest> expected;  // nullopt: invalid
  };
  // Filled by position, so the values follow the order in which the record declares its fields:
  // version, changelog, publishedAt, installerUrl, portableUrl, installerSha256, portableSha256,
  // exePath, sha256. The array of nine below uses the same order, and moving a field would break
  // both.
  LocalUpdateManifest full{"1.3.0", "notas", "2026-01-02", "setup.exe", "https://h.test/p.exe",
                           "AA", "bb", "C:\\p\\pexolan.exe", "cc"};
  // The key notes lands in changelog, so the expected record has no field of its own for it.
  LocalUpdateManifest with_notes = only_version("1.3.0");
  with_notes.changelog = "pelas notas";
  LocalUpdateManifest two_fields = only_version("2");
  two_fields.changelog = "c";
  // A manifest is an object, or an array read by position, and version must be present as a
  // string. Keys outside the known ones are ignored even when repeated, while a known key given
  // twice makes the text invalid; notes and changelog fill the same field, so having both counts
  // as given twice, in either order. Blanks may follow the value, other text may not. An array may
  // stop early, as ["2","c"] sets version and changelog, but a tenth element is refused.
  const std::vector<Case> cases = {
      {"only version", R"({"version":"1.2.4"})", only_version("1.2.4")},
      {"all nine",
       R"({"version":"1.3.0","changelog":"notas","publishedAt":"2026-01-02","installerUrl":"setup.exe","portableUrl":"https://h.test/p.exe","installerSha256":"AA","portableSha256":"bb","exePath":"C:\\p\\pexolan.exe","sha256":"cc"})",
       full},
      {"notes fill changelog", R"({"version":"1.3.0","notes":"pelas notas"})", with_notes},
      {"blank lines after", "{\"version\":\"1\"}\n\n\r\n\t ", only_version("1")},
      {"unknown keys skipped", R"({"size":12,"version":"1","extra":{"a":[null]}})", only_version("1")},
      {"notes and changelog", R"({"version":"1","notes":"a","changelog":"b"})", std::nullopt},
      {"changelog and notes", R"({"version":"1","changelog":"b","notes":"a"})", std::nullopt},
      {"notes twice", R"({"version":"1","notes":"a","notes":"b"})", std::nullopt},
      {"version twice", R"({"version":"1","version":"2"})", std::nullopt},
      {"unknown key twice is no field", R"({"version":"1","x":1,"x":2})", only_version("1")},
      {"null changelog", R"({"version":"1","changelog":null})", std::nullopt},
      {"number version", R"({"version":1})", std::nullopt},
      {"no version", R"({"changelog":"a"})", std::nullopt},
      {"second value after", R"({"version":"1"} {"version":"2"})", std::nullopt},
      {"text after", R"({"version":"1"}x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1\"}", std::nullopt},
      {"array of one", R"(["1"])", only_version("1")},
      {"array of two", R"(["2","c"])", two_fields},
      {"array of nine",
       R"(["1.3.0","notas","2026-01-02","setup.exe","https://h.test/p.exe","AA","bb","C:\\p\\pexolan.exe","cc"])", full},
      {"array of ten", R"(["1","","","","","","","","",""])", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"array with null", R"(["1",null])", std::nullopt},
      {"not a record", R"("1.2.3")", std::nullopt},
      {"empty text", "", std::nullopt},
      {"html page", "<html>not found</html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_update_manifest(c.text);
    if (c.expected) {
      // Stops the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(UpdateManifest, WrittenWithAllNineKeysAndNeverNotes) {
  auto read = parse_update_manifest(R"({"version":"1.3.0","notes":"n","exePath":"p.exe"})");
  ASSERT_TRUE(read);
  // Comparing the dumped text pins the key order as well as the values: absent fields are written
  // as empty strings, and the text read from notes comes out under changelog.
  EXPECT_EQ(to_json(*read).dump(),
            R"({"version":"1.3.0","changelog":"n","publishedAt":"","installerUrl":"","portableUrl":"",)"
            R"("installerSha256":"","portableSha256":"","exePath":"p.exe","sha256":""})");
  EXPECT_EQ(manifest_indented_text(only_version("1")),
            "{\n  \"version\": \"1\",\n  \"changelog\": \"\",\n  \"publishedAt\": \"\",\n  \"installerUrl\": \"\",\n"
            "  \"portableUrl\": \"\",\n  \"installerSha256\": \"\",\n  \"portableSha256\": \"\",\n"
            "  \"exePath\": \"\",\n  \"sha256\": \"\"\n}");
  // What is written reads back as the same record.
  auto again = parse_update_manifest(manifest_indented_text(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(VersionOrder, TextsToTriples) {
  struct Case {
    std::string text;
    AppVersion expected;
  };
  // The text is trimmed, leading lower-case v's are dropped, and the rest is cut at '.', '-' and
  // '+'; the first three pieces become the numbers. A piece that is not a plain 64-bit decimal
  // counts as 0, and so does an absent one. Thus +1.2.3 cuts into an empty piece, 1, 2 and 3 and
  // gives 0, 1, 2, while V1.2.4 keeps its capital and loses the first number.
  const std::vector<Case> cases = {
      {"1.2.3", {1, 2, 3}},
      {"1.2.3-beta.1", {1, 2, 3}},
      {"1.2.3+build7", {1, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"2", {2, 0, 0}},
      {"V1.2.4", {0, 2, 4}},
      {"  v1.2.4 ", {1, 2, 4}},
      {"vvv1.2.4", {1, 2, 4}},
      {"1.x.3", {1, 0, 3}},
      {"1..3", {1, 0, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"18446744073709551615.1.1", {18446744073709551615ull, 1, 1}},
      {"18446744073709551616.1.1", {0, 1, 1}},  // over 64 bits
      {"+1.2.3", {0, 1, 2}},
      {" 1.2.3a", {1, 2, 0}},
      {"", {0, 0, 0}},
      {"versão", {0, 0, 0}},
      {"1-2+3", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_app_version(c.text), c.expected);
  }
}

TEST(VersionOrder, Comparisons) {
  struct Case {
    std::string candidate;
    std::string current;
    bool newer;
  };
  // Numbers compare one by one from the left, so 1.10.0 is newer than 1.9.9 although it sorts
  // lower as text. A suffix takes no part: 1.2.3 and 1.2.3-rc1 both reduce to 1, 2, 3, and neither
  // is newer than the other. Unreadable text counts as 0.0.0.
  const std::vector<Case> cases = {
      {"1.2.4", "1.2.3", true},  {"1.2.3", "1.2.3", false},      {"1.2.3", "1.2.3-rc1", false},
      {"1.2.3-rc1", "1.2.3", false}, {"2", "1.9.9", true},       {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false}, {"0.9.9", "1.0.0", false},     {"garbage", "0.0.0", false},
      {"1.3.0", "1.2.99", true}, {"1.2.3", "1.3.0", false},      {"v1.2.4", "1.2.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate + " against " + c.current);
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer);
  }
}

TEST(ReadFileWithRetries, ReturnsTheBytesOrTheLastError) {
  pexolan::testing::TempDir dir;
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after MZ.
  write_file(dir / "p.exe", std::string("MZ\0\1", 4));
  auto present = read_file_with_retries(5, std::chrono::milliseconds(1), dir / "p.exe");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, std::string("MZ\0\1", 4));
  auto missing = read_file_with_retries(3, std::chrono::milliseconds(1), dir / "none.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // With zero attempts there is no system error to report, so a general text is returned even
  // though the file exists.
  auto no_attempt = read_file_with_retries(0, std::chrono::milliseconds(1), dir / "p.exe");
  ASSERT_FALSE(no_attempt);
  EXPECT_EQ(no_attempt.error().text(), "Falha de I/O");
  fs::create_directory(dir / "folder.exe");
  EXPECT_FALSE(read_file_with_retries(2, std::chrono::milliseconds(1), dir / "folder.exe"));
}

TEST(FolderManifest, LayoutsToTheChosenManifest) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // a "/" name: a folder
    std::optional<std::string> version;
  };
  // version.json is tried first, and latest.json steps in when the first is missing, is a folder
  // or cannot be parsed. Text that is not UTF-8 or is too long makes a file invalid as well. The
  // row over the cap puts kMaxManifestBytes letters inside the changelog, so the JSON around them
  // pushes the file past the limit; apart from its length it is a valid manifest.
  const std::vector<Case> cases = {
      {"both valid: version.json wins", {{"version.json", R"({"version":"1"})"}, {"latest.json", R"({"version":"9"})"}}, "1"},
      {"only latest.json", {{"latest.json", R"({"version":"2"})"}}, "2"},
      {"broken version.json", {{"version.json", "{nope"}, {"latest.json", R"({"version":"3"})"}}, "3"},
      {"version.json with text after", {{"version.json", R"({"version":"1"} x)"}, {"latest.json", R"({"version":"3"})"}}, "3"},
      {"version.json with a byte-order mark",
       {{"version.json", "\xEF\xBB\xBF{\"version\":\"1\"}"}, {"latest.json", R"({"version":"4"})"}}, "4"},
      {"version.json not UTF-8", {{"version.json", "{\"version\":\"1\",\"x\":\"\xff\"}"}}, std::nullopt},
      {"a folder named version.json", {{"version.json/", ""}, {"latest.json", R"({"version":"5"})"}}, "5"},
      {"over the manifest cap",
       {{"version.json", R"({"version":"1","changelog":")" + std::string(kMaxManifestBytes, 'a') + "\"}"}}, std::nullopt},
      {"neither", {{"other.json", R"({"version":"1"})"}}, std::nullopt},
      {"both broken", {{"version.json", "[]"}, {"latest.json", "{}"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, or a latest.json left by one layout would answer for the next.
    pexolan::testing::TempDir dir;
    for (const auto& [name, text] : c.files) {
      // The trailing slash only marks a folder in the table and is cut off before the folder is
      // created.
      if (name.ends_with('/')) {
        fs::create_directory(dir / name.substr(0, name.size() - 1));
      } else {
        write_file(dir / name, text);
      }
    }
    auto got = read_local_update_manifest(dir.path());
    if (c.version) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->version, *c.version);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // A folder that does not exist is treated like one without manifests: no result and no
  // exception.
  EXPECT_FALSE(read_local_update_manifest("/nonexistent/pexolan/updates"));
}

TEST(UpdateServerAddress, TextsToManifestUrls) {
  struct Case {
    std::string text;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"192.168.0.20", "http://192.168.0.20:49156/version.json"},
      {"  192.168.0.20/// ", "http://192.168.0.20:49156/version.json"},
      {"192.168.0.20:8080/", "http://192.168.0.20:8080/version.json"},
      {"https://h.test/", "https://h.test/version.json"},
      {"https://h.test/r/latest.json", "https://h.test/r/latest.json"},
      {"http://h.test:81/a", "http://h.test:81/a/version.json"},
      {"10.0.0.5:8080/m/latest.json", "http://10.0.0.5:8080/m/latest.json"},
      {"HTTP://h.test", "http://HTTP://h.test/version.json"},  // the scheme test is case-sensitive
      {"host/x.JSON", "http://host/x.JSON:49156/version.json"},
      {"host.json", "http://host.json:49156/version.json"},
      {"///", std::nullopt},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_update_url(c.text), c.url);
  }
}

}  // namespace
