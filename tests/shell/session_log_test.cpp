/*
 * Tests the session log from its pure formatting functions up to a log shared by many threads. The
 * SessionLog tests give a log pipes in place of standard output and standard error and, apart from
 * the one that never opens it, open it in a temporary folder with a fixed start time and process
 * id. Opening creates the file, writes the banner and deletes old sessions, so tests that need
 * older files write them before open. Until open succeeds there is no path, and the commands that
 * need the file return an error.
 */
#include "shell/lib_session_log.h"

#include "fixtures.h"
#include "platform/win/system/launcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::CapturePipe;
using pexolan::testing::read_file;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;

namespace {

// This is 2025-03-07 09:05:02.041 UTC, fixed so that the names of the files the tests look for are
// known in advance.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741338302041));

// Splits at CRLF only, so a bare line feed stays inside its line. A blank line gives an empty
// entry, but the CRLF at the very end adds none: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> split_crlf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The pipes are declared before the log, which takes their write ends when it is constructed. The
// empty third option is the function that removes old files; one test supplies its own.
struct LogFixture {
  CapturePipe out, err;
  shell::SessionLog log{shell::SessionLog::Options{out.write_fd(), err.write_fd(), {}}};
};

TEST(SessionLogFormat, TimestampIsUtcWithMilliseconds) {
  EXPECT_EQ(shell::log_timestamp_at(kStart), "2025-03-07 09:05:02.041 UTC");
  // Times before 1970 are held at the epoch; -5 ms does not become a date in 1969.
  EXPECT_EQ(shell::log_timestamp_at(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))),
            "1970-01-01 00:00:00.000 UTC");
  EXPECT_TRUE(std::regex_match(shell::log_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC)")));
}

// WARN has four letters and gets one space, CRITICAL has eight and keeps them all, so the column
// widens but no level is shortened.
TEST(SessionLogFormat, LevelIsPaddedToFiveAndNeverCut) {
  struct Case {
    const char* level;
    const char* bracket;
  } cases[] = {{"WARN", "[WARN ]"}, {"ERROR", "[ERROR]"}, {"INFO", "[INFO ]"}, {"CRITICAL", "[CRITICAL]"}, {"", "[     ]"}};
  for (const auto& c : cases) {
    EXPECT_EQ(shell::format_log_line("T", c.level, "startup", "x"), std::string("[T]") + c.bracket + "[startup] x\r\n");
  }
  // Messages are written unchanged, line breaks included.
  EXPECT_EQ(shell::format_log_line("T", "INFO", "a", "one\ntwo"), "[T][INFO ][a] one\ntwo\r\n");
}

TEST(SessionLogFormat, FileNameCarriesStartTimeAndProcessId) {
  EXPECT_EQ(shell::session_file_name(kStart, 4242), "session-1741338302041-4242.log");
  // A negative start time becomes 0, which keeps a minus sign out of a name whose parts are
  // separated by hyphens.
  EXPECT_EQ(shell::session_file_name(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)), 7),
            "session-0-7.log");
}

TEST(SessionLogFormat, FrontendLevelsAreUpperCasedByUnicodeRules) {
  EXPECT_EQ(shell::unicode_upper("info"), "INFO");
  EXPECT_EQ(shell::unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(shell::unicode_upper("ação"), "AÇÃO");
}

TEST(SessionLog, BeforeOpenLinesGoToStandardOutputOnly) {
  LogFixture f;
  f.log.write_line("INFO", "startup", "x");
  EXPECT_TRUE(std::regex_match(f.out.read(), std::regex(R"(\[[^\]]+ UTC\]\[INFO \]\[startup\] x\r\n)")));
  EXPECT_EQ(f.log.path_text(), "");
  EXPECT_EQ(f.log.current_path().error().text(), "Arquivo de log ainda não foi criado.");
}

TEST(SessionLog, NewFileStartsWithTheBanner) {
  TempDir dir;
  LogFixture f;
  f.log.open(dir.path(), 4242, kStart);
  fs::path path = dir.path() / "session-1741338302041-4242.log";
  ASSERT_EQ(f.log.path_text(), path.string());
  f.log.write_line("INFO", "system", "hello");
  auto lines = split_crlf(read_file(path));
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], std::string(80, '='));
  EXPECT_EQ(lines[1], "Pexolan Execution & Diagnostics Log (session-1741338302041-4242.log)");
  EXPECT_TRUE(lines[2].starts_with("Session Started: ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" UTC"));
  EXPECT_EQ(lines[3], "OS: Linux (Architecture: x86_64)");
  EXPECT_EQ(lines[4], "App Version: 1.2.3 (debug=false)");
  EXPECT_EQ(lines[5], "Log File: " + path.string());
  EXPECT_EQ(lines[6], std::string(80, '='));
  EXPECT_EQ(lines[7], "");
  EXPECT_TRUE(lines[8].ends_with("[INFO ][system] hello")) << lines[8];
  // A second process of the same millisecond and id cannot take over the file.
  LogFixture other;
  other.log.open(dir.path(), 4242, kStart);
  EXPECT_TRUE(other.err.read().starts_with("[LOGGER] Failed to initialize log file: "));
  EXPECT_EQ(other.log.path_text(), "");
}

TEST(SessionLog, RotationKeepsTheEightNewestSessionFiles) {
  TempDir dir;
  // With the new file there are thirteen sessions and eight may stay, so five go: 1001 to 1005.
  // The new session counts towards the eight, which leaves room for seven old ones.
  for (int i = 1; i <= 12; ++i) write_file(dir / ("session-" + std::to_string(1000 + i) + "-1.log"), "old");
  // Names that only resemble a session file: no number, no process id, another name and an id too
  // large for 32 bits. Two of them start with the low number 1, so they would be among the first
  // deleted if they were counted.
  const std::vector<std::string> decoys = {"session-abc-1.log", "session-1.log", "notes.txt",
                                           "session-1-99999999999.log"};
  for (const auto& d : decoys) write_file(dir / d, "keep");
  fs::create_directory(dir / "session-1-2.log");  // a folder is not counted
  fs::create_symlink(dir / "notes.txt", dir / "session-2-2.log");  // nor a link

  LogFixture f;
  f.log.open(dir.path(), 7, kStart);
  auto names = names_in(dir.path());
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(names.count("session-" + std::to_string(1000 + i) + "-1.log")) << i;
  for (int i = 6; i <= 12; ++i) EXPECT_TRUE(names.count("session-" + std::to_string(1000 + i) + "-1.log")) << i;
  EXPECT_TRUE(names.count("session-1741338302041-7.log"));
  for (const auto& d : decoys) EXPECT_TRUE(names.count(d)) << d;
  EXPECT_TRUE(names.count("session-1-2.log"));
  EXPECT_TRUE(names.count("session-2-2.log"));
}

TEST(SessionLog, RotationOrdersByNumberThenByNameBytes) {
  TempDir dir;
  // 9 old files: 2 and 10 compare as numbers; the two of time 5 tie and sort by name.
  for (const char* name : {"session-10-1.log", "session-2-1.log", "session-5-2.log", "session-5-10.log",
                           "session-20-1.log", "session-21-1.log", "session-22-1.log", "session-23-1.log",
                           "session-24-1.log"}) {
    write_file(dir / name, "");
  }
  LogFixture f;
  f.log.open(dir.path(), 1, kStart);  // 10 files: the two oldest go
  auto names = names_in(dir.path());
  EXPECT_FALSE(names.count("session-2-1.log"));
  EXPECT_FALSE(names.count("session-5-10.log"));  // "5-10" sorts before "5-2" by bytes
  EXPECT_TRUE(names.count("session-5-2.log"));
  // Compared as text, session-10-1 would come before session-2-1 and be deleted as the oldest.
  EXPECT_TRUE(names.count("session-10-1.log"));
}

TEST(SessionLog, FileThatCannotBeRemovedLeavesTheNextNewerToGo) {
  TempDir dir;
  for (int i = 1; i <= 9; ++i) write_file(dir / ("session-" + std::to_string(i) + "-1.log"), "");
  CapturePipe out, err;
  shell::SessionLog log(shell::SessionLog::Options{
      out.write_fd(), err.write_fd(), [](const fs::path& p) {
        if (p.filename() == "session-1-1.log") return std::make_error_code(std::errc::device_or_resource_busy);
        std::error_code ec;
        fs::remove(p, ec);
        return ec;
      }});
  log.open(dir.path(), 1, kStart);  // 10 files: two to delete
  auto names = names_in(dir.path());
  EXPECT_TRUE(names.count("session-1-1.log"));
  // Two files have to go and the oldest refuses, so the next two are deleted instead. That leaves
  // 1, 4 to 9 and the new file: eight again.
  EXPECT_FALSE(names.count("session-2-1.log"));
  EXPECT_FALSE(names.count("session-3-1.log"));
  EXPECT_TRUE(names.count("session-4-1.log"));
  EXPECT_TRUE(err.read().starts_with("[LOGGER] Failed to remove old session log " +
                                     (dir.path() / "session-1-1.log").string() + ": "));
}

TEST(SessionLog, FailedOpenLeavesTheCellsEmpty) {
  TempDir dir;
  // A plain file in place of the folder makes open fail for any user, where a folder without write
  // permission would not stop root.
  write_file(dir / "logs", "a file where the folder should be");
  LogFixture f;
  f.log.open(dir / "logs", 1, kStart);
  EXPECT_TRUE(f.err.read().starts_with("[LOGGER] Failed to initialize log file: "));
  EXPECT_EQ(f.log.path_text(), "");
  win::RecordingLauncher launcher;
  EXPECT_EQ(f.log.open_in_editor(launcher).error().text(), "Arquivo de log ainda não foi criado.");
  EXPECT_EQ(f.log.clear().error().text(), "Arquivo de log ainda não foi criado.");
  EXPECT_TRUE(launcher.requests().empty());
}

TEST(SessionLog, ClearRewritesTheBannerInTheSameFile) {
  TempDir dir;
  LogFixture f;
  f.log.open(dir.path(), 1, kStart);
  f.log.write_line("INFO", "x", "before clear");
  ASSERT_TRUE(f.log.clear());
  auto text = read_file(dir / "session-1741338302041-1.log");
  EXPECT_EQ(text.find("before clear"), std::string::npos);
  auto lines = split_crlf(text);
  // An exact count: seven banner lines, a blank one and the notice of the clearing, with nothing
  // of the old contents left.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(lines[2].starts_with("Log Cleared: "));
  EXPECT_TRUE(lines[8].ends_with("[INFO ][system] Log file cleared by user request."));
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(SessionLog, OpenCommandsStartTheShellPrograms) {
  TempDir dir;
  LogFixture f;
  f.log.open(dir / "logs", 1, kStart);
  win::RecordingLauncher launcher;
  ASSERT_TRUE(f.log.open_in_editor(launcher));
  ASSERT_TRUE(f.log.open_folder(launcher, dir / "logs"));
  auto requests = launcher.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (win::LaunchRequest{"notepad.exe", {f.log.path_text()}}));
  EXPECT_EQ(requests[1], (win::LaunchRequest{"explorer.exe", {(dir / "logs").string()}}));

  launcher.fail_next_with("No such file or directory (os error 2)");
  EXPECT_EQ(f.log.open_in_editor(launcher).error().text(),
            "Falha ao abrir o bloco de notas: No such file or directory (os error 2)");
  launcher.fail_next_with("boom");
  EXPECT_EQ(f.log.open_folder(launcher, dir / "logs").error().text(), "Falha ao abrir a pasta de logs: boom");
  write_file(dir / "not-a-folder", "");
  EXPECT_TRUE(f.log.open_folder(launcher, dir / "not-a-folder").error().text().starts_with(
      "Falha ao acessar a pasta de logs: "));

  // The path is still stored in the log, so the error shows that the command checks the file on
  // disk before starting the editor.
  fs::remove(f.log.path_text());
  EXPECT_EQ(f.log.open_in_editor(launcher).error().text(), "Arquivo de log ainda não foi criado.");
}

TEST(SessionLog, FrontendLinesTakeTheirContextAsTarget) {
  TempDir dir;
  LogFixture f;
  f.log.open(dir.path(), 1, kStart);
  f.log.write_frontend_line("info", "from page", std::nullopt);
  f.log.write_frontend_line("critical", "boom", std::string("viewer"));
  auto text = read_file(f.log.path_text());
  EXPECT_NE(text.find("][INFO ][frontend] from page\r\n"), std::string::npos);
  EXPECT_NE(text.find("][CRITICAL][viewer] boom\r\n"), std::string::npos);
}

TEST(SessionLog, LinesFromManyThreadsNeverMix) {
  TempDir dir;
  LogFixture f;
  f.log.open(dir.path(), 1, kStart);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own number and a hundred copies of its own letter, 0 with a up to 7
      // with h, so bytes from another thread stand out.
      for (int i = 0; i < kLines; ++i) f.log.write_line("INFO", "t" + std::to_string(t), std::string(100, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = split_crlf(read_file(f.log.path_text()));
  int body = 0;
  // The back reference asks for 99 more of the captured letter, so a line of 100 mixed letters
  // does not match. The check below then ties letter to thread number: t2 must carry c.
  std::regex line_form(R"(\[[^\]]+ UTC\]\[INFO \]\[t(\d)\] ([a-h])\2{99})");
  for (std::size_t i = 8; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_form)) << lines[i];
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++body;
  }
  // 8 * 300 = 2400: the count catches lines that were lost, which the form of the remaining ones
  // would not show.
  EXPECT_EQ(body, kThreads * kLines);
}

TEST(SessionLog, PanicEntryGoesToTheFileOnly) {
  TempDir dir;
  LogFixture f;
  f.log.open(dir.path(), 1, kStart);
  // Empties the pipe of what was printed so far, so that the empty read below speaks for the panic
  // entries alone.
  f.out.read();
  PanicInfo info{std::string("worker failed"), PanicLocation{"src/capture/x.cpp", 12, 5},
                 std::string("capture"), Backtrace::capture()};
  f.log.write_panic_entry(info);
  // Without a message or a thread name the entry still has to be complete, with "Unknown panic
  // payload" and None in their places.
  PanicInfo opaque{std::nullopt, PanicLocation{"a.cpp", 1, 2}, std::nullopt, Backtrace::capture()};
  f.log.write_panic_entry(opaque);
  EXPECT_EQ(f.out.read(), "");
  auto text = read_file(f.log.path_text());
  std::regex entry(
      "\r\n\\[[^\\]]+ UTC\\]\\[FATAL PANIC\\] Location: src/capture/x.cpp:12:5\r\nThread: Some\\(\"capture\"\\)\r\n"
      "Payload: worker failed\r\nBacktrace:\r\n\\[.*\\]\r\n");
  EXPECT_TRUE(std::regex_search(text, entry)) << text;
  EXPECT_NE(text.find("Location: a.cpp:1:2\r\nThread: None\r\nPayload: Unknown panic payload\r\n"), std::string::npos);
}

TEST(ThreadNameDebugForm, EscapesLikeADebugString) {
  EXPECT_EQ(thread_name_debug(std::nullopt), "None");
  EXPECT_EQ(thread_name_debug(std::string("main")), "Some(\"main\")");
  // The quote, the backslash and the line break are each written as an escape, so the name stays
  // on one line of the entry.
  EXPECT_EQ(thread_name_debug(std::string("a\"b\\c\nd")), "Some(\"a\\\"b\\\\c\\nd\")");
}

}  // namespace
