/*
 * Exercises the functions that list, create, rename and delete files, prepare downloads, register
 * shareable sources and expand dropped paths, on real files in a temporary folder. The fixture
 * points HOME and its siblings into that folder, so results that depend on the environment can be
 * compared as exact strings, and a test may change a variable halfway to move on to the next
 * fallback. Plain calls return a result that is checked directly, while the awaitable ones go
 * through run(), which blocks on the fixture's runtime. Downloads and registered sources also
 * share the fixture's state object, where the ids given in one call are looked up by the next.
 * Failures are compared by their full text, so a changed message breaks a test here.
 */
#include "files/file_browser.h"

#include "common/sha256.h"
#include "files_fixture.h"
#include "platform/win/system/logical_drives.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace pexolan::testing;

namespace {

// GoogleTest builds a new object for every test, so each one starts with its own temporary folder,
// environment, runtime and file state.
class FileBrowser : public ::testing::Test, public ChatFilesFixture {};

// Keeps the order of the listing, so one comparison checks both which names came back and how they
// were sorted.
std::vector<std::string> names_of(const files::DirectoryListing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  return names;
}

// Sizes, extensions, times and order are checked on one folder whose names are chosen to hit the
// edge cases of each rule.
TEST_F(FileBrowser, ListingsPutFoldersFirstThenSortByLowercasedName) {
  const fs::path folder = dir / "list";
  fs::create_directories(folder / "zeta");
  fs::create_directories(dir / "elsewhere");
  write_file(folder / "Beta.txt", "bb");
  write_file(folder / "alpha.txt", "a");
  write_file(folder / ".profile", "");
  write_file(folder / "archive.tar.GZ", "");
  write_file(folder / "name.", "");
  write_file(folder / "Ärger.md", "");
  // The byte 0xFF can't occur in UTF-8. The listing must still show the file, with U+FFFD (bytes
  // EF BF BD) in place of that byte.
  write_file(folder / std::string("bad\xff"), "");
  // A link to a folder is listed as a file: is_dir is false below, and "gamma" sorts among the
  // files instead of beside "zeta".
  fs::create_symlink(dir / "elsewhere", folder / "gamma");
  auto listing = files::list_directory(folder.string());
  ASSERT_TRUE(listing) << error_text(listing);
  EXPECT_EQ(listing->path, folder.string());
  EXPECT_EQ(listing->parent, dir.path().string());
  // "zeta" comes first because it is the one real folder. Lowercasing puts "bad" before "beta",
  // where a raw comparison would put "Beta.txt" ahead of "alpha.txt". "Ärger.md" ends the list
  // because its first UTF-8 byte lies above the ASCII letters.
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"zeta", ".profile", "alpha.txt", "archive.tar.GZ",
                                                          "bad\xEF\xBF\xBD", "Beta.txt", "gamma", "name.",
                                                          "Ärger.md"}));
  // Indexing a std::map with an unknown name creates an empty entry. The name check above must
  // therefore stay ahead of these lookups, or an expectation of "" or 0 could pass for an entry
  // that was not listed.
  std::map<std::string, files::FileEntry> by_name;
  for (const auto& entry : listing->entries) by_name[entry.name] = entry;
  EXPECT_TRUE(by_name["zeta"].is_dir);
  EXPECT_EQ(by_name["zeta"].size, 0u);
  EXPECT_FALSE(by_name["gamma"].is_dir);
  EXPECT_EQ(by_name["alpha.txt"].extension, "txt");
  EXPECT_EQ(by_name["Beta.txt"].size, 2u);
  EXPECT_EQ(by_name["Beta.txt"].path, (folder / "Beta.txt").string());
  // The extension is what follows the last dot, in lowercase: "archive.tar.GZ" gives "gz". A name
  // whose one dot comes first, a name ending in a dot and a folder all give an empty extension.
  EXPECT_EQ(by_name[".profile"].extension, "");
  EXPECT_EQ(by_name["archive.tar.GZ"].extension, "gz");
  EXPECT_EQ(by_name["name."].extension, "");
  EXPECT_EQ(by_name["zeta"].extension, "");
  struct stat info {};
  ASSERT_EQ(::stat((folder / "alpha.txt").c_str(), &info), 0);
  // Nanoseconds are cut down to whole milliseconds, not rounded: 5 s and 999,999,999 ns become
  // 5999.
  EXPECT_EQ(by_name["alpha.txt"].modified_ms,
            static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000);

  // Before 1970 counts as 0.
  const timespec old_times[2] = {{-5, 0}, {-5, 0}};
  // Sets both access and modification time to five seconds before the epoch. Since modified_ms is
  // unsigned, a negative time converted without a clamp would turn into a huge number.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "alpha.txt").c_str(), old_times, 0), 0);
  auto again = files::list_directory(folder.string() + "/");
  ASSERT_TRUE(again);
  // Index 2 still holds this file, after "zeta" and ".profile", because the time plays no part in
  // the order.
  EXPECT_EQ(again->entries[2].name, "alpha.txt");
  EXPECT_EQ(again->entries[2].modified_ms, 0u);
  EXPECT_EQ(again->entries[2].path, (folder / "alpha.txt").string());  // no doubled separator
}

TEST_F(FileBrowser, ListingPathsParentsAndRefusals) {
  // With USERPROFILE unset, the home folder comes from HOME, which the fixture sets to dir/home.
  // The variable has to go first, since it wins over HOME when present.
  env.set("USERPROFILE", std::nullopt);
  fs::create_directories(dir / "home");
  const std::string home = (dir / "home").string();
  // Here listed is the path the listing reports back and parent is the folder above it, which is
  // absent for the root. "/tmp/" keeps its trailing slash in the reported path, yet its parent is
  // still "/".
  struct Case {
    std::string path;
    std::string listed;
    std::optional<std::string> parent;
  } cases[] = {
      {"", home, dir.path().string()},
      {"   ", home, dir.path().string()},
      {"\xe2\x80\x83\t", home, dir.path().string()},
      {"/", "/", std::nullopt},
      {"/tmp", "/tmp", "/"},
      {"/tmp/", "/tmp/", "/"},
  };
  for (const auto& c : cases) {
    auto listing = files::list_directory(c.path);
    ASSERT_TRUE(listing) << c.path << ": " << error_text(listing);
    EXPECT_EQ(listing->path, c.listed) << c.path;
    EXPECT_EQ(listing->parent, c.parent) << c.path;
  }
  // HOME is still set at this point, so this shows that USERPROFILE takes precedence.
  env.set("USERPROFILE", (dir / "profile").string());
  fs::create_directories(dir / "profile");
  EXPECT_EQ(files::list_directory("")->path, (dir / "profile").string());

  write_file(dir / "plain.txt", "x");
  // A file, a missing path and a path with a leading space share one message. The last shows that
  // a path which is not entirely blank is used as given: " /tmp" is not trimmed to "/tmp".
  for (const std::string& bad : {(dir / "plain.txt").string(), (dir / "missing").string(), std::string(" /tmp")}) {
    EXPECT_EQ(error_text(files::list_directory(bad)), "Diretório não encontrado ou inacessível.") << bad;
  }
  fs::create_directories(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::none);
  // Root ignores permission bits and could open the folder, so the expectation holds for ordinary
  // users only.
  if (::geteuid() != 0) {
    EXPECT_EQ(error_text(files::list_directory((dir / "closed").string())),
              "Falha ao abrir pasta: Permission denied (os error 13)");
  }
}

TEST_F(FileBrowser, AListingStopsAtTwoThousandEntries) {
  const fs::path folder = dir / "many";
  fs::create_directories(folder);
  // 500 more files than the cap, so the listing has to cut off. Which 2000 are kept depends on the
  // order the file system returns them, and the test therefore checks the count and the sorting
  // but no particular name.
  for (int i = 0; i < 2500; ++i) write_file(folder / ("f" + std::to_string(i)), "");
  auto listing = files::list_directory(folder.string());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 2000u);
  // Comparing raw names is enough here because they consist of a lowercase "f" and digits, which
  // lowercasing leaves alone. The order is textual, so "f10" comes before "f2".
  EXPECT_TRUE(std::is_sorted(listing->entries.begin(), listing->entries.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST_F(FileBrowser, DrivesStartWithThePersonalFoldersThenLetters) {
  // The drives are added out of order, D before C, to show that the result is sorted by letter.
  win::ScriptedLogicalDrives drives;
  // A drive without volume information, such as an empty CD drive, is still listed, with 0 for
  // both sizes.
  drives.add('D', win::DriveType::CdRom, std::nullopt);
  drives.add('C', win::DriveType::Fixed, win::VolumeSpace{1000, 400});
  drives.add('N', win::DriveType::Remote, win::VolumeSpace{50, 5});
  drives.add('R', win::DriveType::RamDisk, win::VolumeSpace{8, 8});
  drives.add('U', win::DriveType::Removable, win::VolumeSpace{16, 1});
  // The test never creates these folders: the three personal entries are built from the home path
  // whether or not they exist, and carry no sizes.
  const std::string home = (dir / "home").string();
  EXPECT_EQ(files::fm_list_drives(drives),
            (std::vector<files::DriveEntry>{
                {"Área de Trabalho", home + "/Desktop", "folder", 0, 0},
                {"Downloads", home + "/Downloads", "folder", 0, 0},
                {"Documentos", home + "/Documents", "folder", 0, 0},
                {"Disco (C:)", "C:\\", "fixed", 1000, 400},
                {"Disco (D:)", "D:\\", "cdrom", 0, 0},
                {"Disco (N:)", "N:\\", "network", 50, 5},
                {"Disco (R:)", "R:\\", "drive", 8, 8},
                {"Disco (U:)", "U:\\", "removable", 16, 1},
            }));
  // Without a home folder the personal entries disappear, and the system's own drive source adds
  // no letters on this platform, which leaves an empty list.
  env.set("HOME", std::nullopt);
  win::SystemLogicalDrives none;
  // Comparing the dumped text also fixes the order of the keys and their camelCase spelling, which
  // a comparison of parsed JSON would not.
  EXPECT_TRUE(files::fm_list_drives(none).empty());
  EXPECT_EQ(files::write_drive_entries({{"n", "p", "fixed", 1, 2}}).dump(),
            R"([{"name":"n","path":"p","kind":"fixed","totalBytes":1,"freeBytes":2}])");
}

TEST_F(FileBrowser, CreateRenameAndDelete) {
  const fs::path deep = dir / "a" / "b" / "c";
  // Missing parents are created along the way, and the second call shows that an existing folder
  // counts as success.
  EXPECT_TRUE(files::create_directory(deep.string()));
  EXPECT_TRUE(files::create_directory(deep.string()));
  EXPECT_TRUE(fs::is_directory(deep));
  write_file(dir / "file", "f");
  // A regular file in the middle of the path can't hold a child, so the system's ENOTDIR comes
  // through as error 20.
  EXPECT_EQ(error_text(files::create_directory((dir / "file" / "x").string())), "Not a directory (os error 20)");

  // Rename: a file is replaced, a folder never, not even an empty one.
  write_file(dir / "from.txt", "new");
  write_file(dir / "to.txt", "old");
  EXPECT_TRUE(files::rename_entry((dir / "from.txt").string(), (dir / "to.txt").string()));
  EXPECT_EQ(read_file(dir / "to.txt"), "new");
  fs::create_directories(dir / "empty-target");
  fs::create_directories(dir / "moving");
  write_file(dir / "moving" / "inside", "i");
  // POSIX rename() by itself would replace an empty folder with another folder. Getting EEXIST
  // here depends on the target being checked first, and the two lines after it confirm that
  // neither side was touched.
  EXPECT_EQ(error_text(files::rename_entry((dir / "moving").string(), (dir / "empty-target").string())),
            "File exists (os error 17)");
  EXPECT_TRUE(fs::exists(dir / "moving" / "inside"));
  EXPECT_TRUE(fs::is_empty(dir / "empty-target"));
  write_file(dir / "one.txt", "1");
  // A bare rename of a file onto a folder would report EISDIR (21). The expected 17 shows that the
  // same refusal applies whatever kind the source is.
  EXPECT_EQ(error_text(files::rename_entry((dir / "one.txt").string(), (dir / "empty-target").string())),
            "File exists (os error 17)");
  // A target under another parent is a move, and works as long as that parent exists; "a" was made
  // at the start of the test.
  EXPECT_TRUE(files::rename_entry((dir / "moving").string(), (dir / "a" / "moved").string()));
  EXPECT_EQ(error_text(files::rename_entry((dir / "nothing").string(), (dir / "x").string())),
            "No such file or directory (os error 2)");

  // Delete: missing paths are skipped, links go as links.
  fs::create_directories(dir / "kept-target");
  write_file(dir / "kept-target" / "precious", "p");
  fs::create_symlink(dir / "kept-target", dir / "link-to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directories(dir / "tree" / "sub");
  write_file(dir / "tree" / "sub" / "x", "x");
  // A link inside a deleted tree is the dangerous case: following it would empty kept-target,
  // whose file is read back below.
  fs::create_symlink(dir / "kept-target", dir / "tree" / "inner-link");
  write_file(dir / "lone", "l");
  auto count = files::delete_entries({(dir / "missing").string(), (dir / "tree").string(), (dir / "lone").string(),
                                      (dir / "link-to-folder").string(), (dir / "dangling").string()});
  ASSERT_TRUE(count) << error_text(count);
  // Counts requested paths, not files removed: "tree" is one despite its contents, and "lone" and
  // the folder link make three. The missing path adds nothing, and neither does the dangling link,
  // which is skipped as if absent and stays on disk, as checked below.
  EXPECT_EQ(*count, 3u);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "lone"));
  EXPECT_FALSE(fs::is_symlink(dir / "link-to-folder"));
  EXPECT_EQ(read_file(dir / "kept-target" / "precious"), "p");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(*files::delete_entries({}), 0u);
}

// Paths are handled in the given order and nothing is rolled back: the one before the failure
// stays deleted and the one after it is not reached.
TEST_F(FileBrowser, ADeleteStopsAtTheFirstFailure) {
  write_file(dir / "first", "1");
  write_file(dir / "third", "3");
  // A file of the process file system: it exists, and nobody may remove it.
  auto r = files::delete_entries({(dir / "first").string(), "/proc/self/status", (dir / "third").string()});
  EXPECT_EQ(error_text(r), "Operation not permitted (os error 1)");
  EXPECT_FALSE(fs::exists(dir / "first"));
  EXPECT_TRUE(fs::exists(dir / "third"));
}

TEST_F(FileBrowser, DeleteAndPrepareLimits) {
  // 201 paths is one too many. A real file is put first so that a check made only after deleting
  // had begun would be noticed.
  std::vector<std::string> paths(201, (dir / "none").string());
  write_file(dir / "keep", "k");
  paths[0] = (dir / "keep").string();
  EXPECT_EQ(error_text(run(files::fm_delete_entries(runtime, paths))), "Muitos itens para excluir de uma só vez.");
  EXPECT_TRUE(fs::exists(dir / "keep"));
  paths.pop_back();
  // At exactly 200 paths the call goes through. The other 199 paths don't exist and are skipped,
  // so the count is 1.
  EXPECT_EQ(*run(files::fm_delete_entries(runtime, paths)), 1u);
}

// Two downloads are prepared beside files that already hold their names, then one is completed to
// see where it ends up.
TEST_F(FileBrowser, PreparedDownloadsPickFreeNamesInTheChosenFolder) {
  const fs::path folder = dir / "into";
  fs::create_directories(folder);
  write_file(folder / "report.pdf", "r");
  write_file(folder / "report (1).pdf", "r1");
  write_file(folder / "notes", "n");
  const std::string content = "pdf bytes";
  ASSERT_TRUE(*run(files::fm_prepare_download_to_dir(runtime, *state, "a", folder.string(), "report.pdf",
                                                      content.size(), sha256_hex(content))));
  // The hash is written in uppercase, which is accepted as well, and a size of 0 is valid.
  ASSERT_TRUE(*run(files::fm_prepare_download_to_dir(runtime, *state, "b", folder.string(), "notes", 0,
                                                      std::string(64, 'A'))));
  std::set<std::string> parts;
  for (const auto& entry : fs::directory_iterator(folder)) parts.insert(entry.path().filename().string());
  int matched = 0;
  for (const auto& name : parts) {
    // The number goes before the extension, and the partial file is named after the stem alone:
    // with "report.pdf" and "report (1).pdf" taken, the download becomes "report (2)" plus a
    // random part. "notes" has no extension and gets "notes (1)".
    if (std::regex_match(name, std::regex(R"(report \(2\)\.pexolan-[0-9a-f]{32}\.part)"))) ++matched;
    if (std::regex_match(name, std::regex(R"(notes \(1\)\.pexolan-[0-9a-f]{32}\.part)"))) ++matched;
  }
  EXPECT_EQ(matched, 2);
  ASSERT_TRUE(files::write_download_chunk(*state, "a", 0,
                                          {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                                          262'144));
  auto finished = run(files::finish_chat_download(runtime, *state, "a"));
  ASSERT_TRUE(finished) << error_text(finished);
  // Finishing gives the file the free name found during preparation, with its extension back in
  // place.
  EXPECT_EQ(*finished, (folder / "report (2).pdf").string());

  // Neither of these two folders exists. They stay absent through all the refusals below, which
  // shows that the arguments are checked before anything is created.
  const fs::path missing = dir / "new" / "deeper";
  // Each row breaks one rule and leaves the other arguments valid, so the message can be traced to
  // a single cause. 2^53 is refused because JavaScript numbers are exact integers only below it:
  // 2^53 and 2^53 + 1 read as the same value.
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string hash;
    std::string error;
  } cases[] = {
      {std::string(181, 'n'), 0, std::string(64, 'a'), "Invalid file name"},
      {"..", 0, std::string(64, 'a'), "Invalid file name"},
      {"a/b", 0, std::string(64, 'a'), "Invalid file name"},
      {"ok", std::uint64_t{1} << 53, std::string(64, 'a'), "File size cannot be represented exactly"},
      {"ok", 0, std::string(63, 'a'), "Invalid file metadata"},
      {"ok", 0, std::string(65, 'a'), "Invalid file metadata"},
      {"ok", 0, std::string(63, 'a') + "g", "Invalid file metadata"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(run(files::fm_prepare_download_to_dir(runtime, *state, "c", missing.string(), c.name, c.size,
                                                                c.hash))),
              c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
  // The same id that was refused above is usable with valid arguments, and both missing folder
  // levels are now created.
  EXPECT_TRUE(*run(files::fm_prepare_download_to_dir(runtime, *state, "c", missing.string(), "ok", 0,
                                                      std::string(64, 'a'))));
  EXPECT_TRUE(fs::is_directory(missing));
}

TEST_F(FileBrowser, RegisteredFileSourcesAreReadable) {
  const auto path = file("shared.txt", "shared content");
  auto first = run(files::fm_register_file_source(runtime, *state, path.string()));
  auto second = run(files::fm_register_file_source(runtime, *state, path.string()));
  ASSERT_TRUE(first && second);
  // Registering one path twice yields two independent sources, so discarding by id affects one
  // registration and not the file.
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->path, path.string());
  // An absent length means up to the end of the file. "shared " is 7 bytes long, so reading from
  // offset 7 gives "content".
  auto bytes = run(files::read_source_range(runtime, *state, second->id, 7, std::nullopt, 262'144));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "content");
  fs::create_directories(dir / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end.
  // Both must be turned away by their type, or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& refused : {dir / "folder", dir / "fifo", fs::path("/dev/zero")}) {
    EXPECT_EQ(error_text(run(files::fm_register_file_source(runtime, *state, refused.string()))),
              "Only regular files can be shared");
  }
  // The refused paths left nothing behind: just the two registrations of shared.txt are held.
  EXPECT_EQ((*state->sources.lock())->size(), 2u);
}

// ---- Dropped paths ----

TEST_F(FileBrowser, DroppedFoldersExpandToTheirFilesWithoutFollowingLinks) {
  // The tree mixes nested files, an empty folder, awkward names and links that lead out of it or
  // back into it.
  const fs::path data = dir / "data";
  fs::create_directories(data / "sub");
  fs::create_directories(data / "empty");
  write_file(data / "a.txt", "a");
  write_file(data / "sub" / "b.txt", "b");
  // On this platform a backslash is an ordinary character in a name, so it must come through
  // unchanged and not be turned into a separator.
  write_file(data / "back\\slash", "c");
  write_file(data / std::string("bad\xff"), "d");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "secret", "s");
  fs::create_symlink(dir / "outside", data / "link-to-folder");
  fs::create_symlink(dir / "outside" / "secret", data / "link-to-file");
  // Two links to their own folder: a walk that followed them would never end.
  fs::create_symlink(data, data / "sub" / "loop-one");
  fs::create_symlink(data / "sub", data / "sub" / "loop-two");

  // Five drops: a folder, a missing path, a folder with a trailing slash, a link to a folder, and
  // a file that the first drop already covers.
  auto drops = files::collect_drop_paths({data.string(), (dir / "missing").string(), (dir / "outside").string() + "/",
                                          (data / "link-to-folder").string(), (data / "a.txt").string()});
  // Keyed by local path, so a later drop of the same file overwrites the earlier one. That is why
  // the total is checked separately below.
  std::map<std::string, std::string> relative;
  for (const auto& drop : drops) relative[drop.local_path] = drop.relative_path;
  EXPECT_EQ(relative, (std::map<std::string, std::string>{
                          {(data / "a.txt").string(), "a.txt"},  // the second drop overrides "data/a.txt" here
                          {(data / "sub" / "b.txt").string(), "data/sub/b.txt"},
                          {(data / "back\\slash").string(), "data/back\\slash"},
                          {(data / "bad\xEF\xBF\xBD").string(), "arquivo"},
                          {(dir / "outside" / "secret").string(), "outside/secret"},
                      }));
  // Four files come from "data", one from "outside" and one from the direct drop of a.txt. The
  // missing path, the empty folder and the links add none, and the repeated file is not merged.
  EXPECT_EQ(drops.size(), 6u);
  // Results follow the order of the drops, and a file dropped by itself gets its bare name,
  // without the "data/" prefix.
  EXPECT_EQ(drops.back(), (files::DropPath{(data / "a.txt").string(), "a.txt"}));
  EXPECT_TRUE(files::collect_drop_paths({}).empty());
  EXPECT_EQ(files::write_drop_path_list({{"/x/a", "a"}}).dump(), R"([{"localPath":"/x/a","relativePath":"a"}])");
}

TEST_F(FileBrowser, ExpansionStopsAtTwoHundredFiftySixFiles) {
  const fs::path many = dir / "many";
  fs::create_directories(many);
  for (int i = 0; i < 300; ++i) write_file(many / ("f" + std::to_string(i)), "");
  write_file(dir / "later.txt", "");
  // The limit covers the whole call and not each drop: the folder alone uses up all 256 places, so
  // later.txt is left out.
  auto drops = files::collect_drop_paths({many.string(), (dir / "later.txt").string()});
  EXPECT_EQ(drops.size(), 256u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto& drop : drops) EXPECT_EQ(drop.relative_path.rfind("many/f", 0), 0u) << drop.relative_path;

  // 300 dropped files one by one: the first 256 in order.
  std::vector<std::string> dropped;
  for (int i = 0; i < 300; ++i) dropped.push_back((many / ("f" + std::to_string(i))).string());
  auto singles = files::collect_drop_paths(dropped);
  ASSERT_EQ(singles.size(), 256u);
  EXPECT_EQ(singles[255], (files::DropPath{dropped[255], "f255"}));
}

// A folder 120 levels deep, expanded in a child process whose limit of open files
// (64) is below its depth: every file comes back, the deepest included.
TEST_F(FileBrowser, ADeepFolderExpandsFullyUnderALowLimitOfOpenFiles) {
  constexpr int kDepth = 120;
  const fs::path top = dir / "deep";
  fs::path level = top;
  std::string relative = "deep";
  std::set<std::string> expected;
  // Files are placed at depths 30, 60, 90 and 120, which makes four expected paths.
  // create_directories fills in the levels between them.
  for (int depth = 1; depth <= kDepth; ++depth) {
    level /= "d";
    relative += "/d";
    if (depth % 30 == 0 || depth == kDepth) {
      fs::create_directories(level);
      write_file(level / "f.txt", "x");
      expected.insert(relative + "/f.txt");
    }
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The limit applies to a whole process, so lowering it in a child leaves the other tests alone.
  // The child leaves through _exit, which skips the destructors: otherwise it would clean up the
  // fixture's folder while the parent is still using it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const rlimit limit{64, 64};
    // The exit codes tell the failures apart: 2 when the limit could not be set, 3 when the result
    // was not written in full.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    std::string found;
    for (const auto& drop : files::collect_drop_paths({top.string()})) found += drop.relative_path + "\n";
    // One write is enough: the four lines come to 644 bytes, far below what a pipe holds, so it
    // doesn't block or come back short.
    const bool written = ::write(out[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // The read returns 0 once every write end is closed. The parent must have closed its own copy
  // first, or this loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::set<std::string> found;
  // Splits at line breaks, which don't occur in the names made here. Text after the last break
  // would be dropped, but the child ends each path with one.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    found.insert(text.substr(start, end - start));
  }
  EXPECT_EQ(found, expected);
}

// Each step makes a candidate with higher priority available, so the answer climbs from the
// temporary folder to PUBLIC and then to the user's profile.
TEST_F(FileBrowser, DesktopDropFolderFallsBackToPublicThenTemp) {
  env.set("USERPROFILE", (dir / "profile").string());
  env.set("PUBLIC", (dir / "public").string());
  env.set("TMPDIR", (dir / "tmp").string());
  // None of the Desktop folders exists yet. The last resort is returned without having been
  // created, and it carries a trailing slash that the other answers lack.
  EXPECT_EQ(files::resolve_desktop_drop_dir(), (dir / "tmp").string() + "/");
  fs::create_directories(dir / "public" / "Desktop");
  EXPECT_EQ(files::resolve_desktop_drop_dir(), (dir / "public" / "Desktop").string());
  // The candidate just has to exist; its type isn't looked at.
  write_file(dir / "profile" / "Desktop", "a file counts too");
  EXPECT_EQ(files::resolve_desktop_drop_dir(), (dir / "profile" / "Desktop").string());
  // With USERPROFILE gone, HOME takes its place and still comes before PUBLIC, whose Desktop
  // folder exists as well.
  env.set("USERPROFILE", std::nullopt);
  fs::create_directories(dir / "home" / "Desktop");
  EXPECT_EQ(files::resolve_desktop_drop_dir(), (dir / "home" / "Desktop").string());
}

}  // namespace
