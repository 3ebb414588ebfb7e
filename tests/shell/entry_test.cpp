// The program's roles and crash path, checked on real processes.
#include "fixtures.h"
#include "shell/lib_entry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pexolan;
using pexolan::testing::built_program;
using pexolan::testing::read_file;
using pexolan::testing::run_process;
using pexolan::testing::TempDir;

namespace {

// Both tokens are 64 characters long, the second made of capitals and digits. The role cases
// accept either one and turn down the short "abc".
const std::string kToken(64, 'a');
const std::string kUpperToken = std::string(32, 'A') + std::string(32, '9');

// A copy of a built program in an installed location of a fresh root, with the
// data, temporary and runtime folders inside that root.
struct Sandbox {
  TempDir root;
  fs::path exe;
  explicit Sandbox(const std::string& program) {
    // Only the last part of the program path is kept: "src/app/pexolan" becomes "Program
    // Files/Pexolan/pexolan" under the root. The space in the folder name is thereby part of each
    // run.
    exe = root / "Program Files" / "Pexolan" / fs::path(program).filename();
    fs::create_directories(exe.parent_path());
    fs::copy_file(built_program(program), exe);
    fs::create_directories(root / "tmp");
    // The chmod that follows closes the folder to others whatever the umask is, because a runtime
    // folder open to others is not used.
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
  }
  // A value of nullopt stands for a variable that is not set. The list is returned by value, so a
  // test can change its own copy, and an empty mode makes the probe panic nowhere.
  std::vector<std::pair<std::string, std::optional<std::string>>> env(const std::string& mode = "") const {
    return {{"APPDATA", (root / "roaming").string()},
            {"LOCALAPPDATA", (root / "local").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"PROGRAMDATA", (root / "programdata").string()},
            {"PEXOLAN_AUDIO", "simulated"},
            {"PROBE_MODE", mode}};
  }
  fs::path logs() const { return root / "roaming" / "Pexolan" / "logs"; }
  std::vector<fs::path> session_logs() const {
    std::vector<fs::path> out;
    // With an error code, a missing logs folder gives an empty list instead of an exception. The
    // cases that expect no session log rely on this.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs(), ec)) out.push_back(e.path());
    return out;
  }
  // Holds only while XDG_RUNTIME_DIR points to the run folder, as env() sets it.
  fs::path crash_file() const { return root / "run" / "pexolan-crash.log"; }
  fs::path service_log() const { return root / "programdata" / "Pexolan" / "logs" / "service.log"; }
};

// An application case is stopped once it prints that it started; the line that says so
// may not have reached the log file yet, so its log is checked for an earlier line.
struct RoleCase {
  // Becomes part of the test name, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  std::vector<std::string> args;
  bool session_log;       // a session log file is written
  // An empty text means that there is no output to check.
  const char* log_text;   // text expected in the log or standard output
  bool application = false;  // the application role: it keeps running and is stopped once started
  bool service_log = false;  // the text is expected in the service log
};

// The application prints where its session log is once it has started.
constexpr const char* kApplicationStarted = "[INFO ][startup] Session log: ";

class ProgramRoles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(ProgramRoles, ChoosesTheRoleFromTheCommandLine) {
  const RoleCase& c = GetParam();
  Sandbox box("src/app/pexolan");
  auto env = box.env();
  env.emplace_back("DISPLAY", std::nullopt);  // the application then runs headless
  // For the application the text to wait for is passed along; with an empty text the process runs
  // to its own end.
  auto result = run_process(box.exe, c.args, env, c.application ? kApplicationStarted : "");
  if (c.application) {
    EXPECT_NE(result.out.find(kApplicationStarted), std::string::npos) << result.out << result.err;
  } else {
    // Refused helper arguments also end with 0, so those cases are told apart by having no session
    // log. An application that was stopped has no exit code worth checking.
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  auto logs = box.session_logs();
  EXPECT_EQ(logs.size(), c.session_log ? 1u : 0u);
  // The count above does not stop the test, so an empty list has to be ruled out before the first
  // log is read.
  std::string text = c.session_log && !logs.empty() ? read_file(logs[0]) : result.out;
  // Takes precedence over the other sources. A missing service log becomes an empty text, which
  // then fails the search below.
  if (c.service_log) text = fs::exists(box.service_log()) ? read_file(box.service_log()) : "";
  if (c.log_text[0] != '\0') {
    EXPECT_NE(text.find(c.log_text), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(box.crash_file()));
}

// "Connection refused" shows that the helper accepted its arguments and went on to connect. Ports
// "+80" and 65535 are accepted, while 0, 65536 and -1 are not. The helper switch counts only as
// the first argument: after "x" the application starts instead. "--service" works in any position,
// but "--SERVICE" is not recognised and also starts the application.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramRoles,
    ::testing::Values(
        RoleCase{"application", {}, true, "Kimbrask diagnostics logger initialized successfully.", true},
        RoleCase{"tray_switch", {"--tray"}, true, "Kimbrask diagnostics logger initialized successfully.", true},
        RoleCase{"helper", {"--pexolan-rc-helper", "+80", kToken}, true, "[ERROR][remote_control_helper] Connection refused"},
        RoleCase{"old_helper_switch", {"--kimbrask-rc-helper", "65535", kUpperToken}, true,
                 "[ERROR][remote_control_helper] Connection refused"},
        RoleCase{"helper_port_zero", {"--pexolan-rc-helper", "0", kToken}, false, ""},
        RoleCase{"helper_port_too_big", {"--pexolan-rc-helper", "65536", kToken}, false, ""},
        RoleCase{"helper_negative_port", {"--pexolan-rc-helper", "-1", kToken}, false, ""},
        RoleCase{"helper_short_token", {"--pexolan-rc-helper", "80", "abc"}, false, ""},
        RoleCase{"helper_extra_argument", {"--pexolan-rc-helper", "80", kToken, "x"}, false, ""},
        RoleCase{"helper_switch_second", {"x", "--pexolan-rc-helper", "80", kToken}, true,
                 "Kimbrask diagnostics logger initialized successfully.", true},
        // Started by hand, outside the service manager: the dispatcher fails as expected.
        RoleCase{"service", {"--service"}, false,
                 "Se executado manualmente fora do SCM, isso é esperado.", false, true},
        RoleCase{"service_anywhere", {"a", "b", "--service"}, false, "] Processo iniciado com --service (PID=",
                 false, true},
        RoleCase{"service_case_matters", {"--SERVICE"}, true,
                 "Kimbrask diagnostics logger initialized successfully.", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct CrashCase {
  const char* name;
  const char* mode;
  std::vector<std::string> args;
  int exit_code;
  const char* motivo;
};

// The parameterised cases are registered as "Cases/CrashPath", so the plain tests named CrashPath
// below form a separate suite and do not use this class.
class CrashPath : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashPath, WritesTheReportAndEndsAsSpecified) {
  const CrashCase& c = GetParam();
  Sandbox box("tests/shell/entry_probe");
  auto result = run_process(box.exe, c.args, box.env(c.mode));
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  std::string report = read_file(box.crash_file());
  // Fixes the order of the heading, the reason and the location. Stopping here prints the whole
  // report once instead of several follow-up failures.
  ASSERT_TRUE(report.starts_with("=== Pexolan Crash Report ===\nMotivo: " + std::string(c.motivo) + "\nLocal: "))
      << report;
  // Only the file name is checked, so moving lines within the probe does not break the test.
  EXPECT_NE(report.find("entry_probe.cpp:"), std::string::npos);
  EXPECT_NE(report.find("\nBacktrace:\n"), std::string::npos);
  // The closing blank line keeps reports apart when another one is appended to the same file.
  EXPECT_TRUE(report.ends_with("\n\n"));
  struct stat st {};
  ASSERT_EQ(::stat(box.crash_file().c_str(), &st), 0);
  // The mask keeps the nine permission bits. Only the owner may read and write the report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A panic on the main thread ends with 101. The worker case leaves a report too but ends with 0,
// because the main thread joins the worker and returns normally. The service case needs both the
// switch, which selects the role, and the mode, which makes that role panic.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashPath,
    ::testing::Values(CrashCase{"text_payload", "panic-text", {}, 101, "probe text payload"},
                      CrashCase{"opaque_payload", "panic-opaque", {}, 101, "Erro fatal desconhecido"},
                      CrashCase{"worker_thread", "panic-worker", {}, 0, "worker failed"},
                      CrashCase{"service_role", "panic-service", {"--service"}, 101, "service failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrashPath, ApplicationShowsTheMessageBox) {
  Sandbox box("tests/shell/entry_probe");
  auto result = run_process(box.exe, {}, box.env("panic-text"));
  // The probe passes in a message box that writes to standard error, so title and text can be read
  // from there.
  EXPECT_NE(result.err.find("Pexolan - Erro Fatal na Inicialização"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("O Pexolan encontrou um erro inesperado e precisou ser encerrado.\n\n"
                            "Motivo: probe text payload\nLocal: "),
            std::string::npos);
  EXPECT_NE(result.err.find("\n\nLog salvo em:\n" + box.crash_file().string()), std::string::npos);
}

TEST(CrashPath, ServiceRoleWritesTheServiceLogInsteadOfABox) {
  Sandbox box("tests/shell/entry_probe");
  auto result = run_process(box.exe, {"--service"}, box.env("panic-service"));
  // The title of the box must be absent, since the service role reports to its log instead.
  EXPECT_EQ(result.err.find("Erro Fatal"), std::string::npos);
  std::string log = read_file(box.service_log());
  EXPECT_NE(log.find("] PANIC: service failed at "), std::string::npos) << log;
  EXPECT_NE(log.find("entry_probe.cpp:"), std::string::npos);
}

TEST(CrashPath, SessionLogEntryComesBeforeTheReport) {
  Sandbox box("tests/shell/entry_probe");
  auto result = run_process(box.exe, {}, box.env("log-then-panic"));
  EXPECT_EQ(result.exit_code, 101);
  auto logs = box.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  std::string log = read_file(logs[0]);
  EXPECT_NE(log.find("][FATAL PANIC] Location: "), std::string::npos) << log;
  // Lines in the session log end with a carriage return and a line feed, unlike the plain line
  // feeds of the crash report.
  EXPECT_NE(log.find("Thread: Some(\"main\")\r\nPayload: after log\r\nBacktrace:\r\n["), std::string::npos);
  // The panic entry is written to the file only.
  EXPECT_EQ(result.out.find("FATAL PANIC"), std::string::npos);
  EXPECT_TRUE(fs::exists(box.crash_file()));
}

TEST(CrashPath, WorkerPanicEndsOnlyThatThread) {
  Sandbox box("tests/shell/entry_probe");
  auto result = run_process(box.exe, {}, box.env("panic-worker"));
  EXPECT_EQ(result.exit_code, 0);
  // The probe logs this line after joining the worker, so finding it proves that the main thread
  // got past the panic.
  EXPECT_NE(result.out.find("main thread still running"), std::string::npos);
  EXPECT_NE(result.err.find("Motivo: worker failed"), std::string::npos);
}

TEST(CrashPath, TwoCrashesAppendTwoBlocks) {
  Sandbox box("tests/shell/entry_probe");
  // Both runs share one sandbox and therefore one crash file; the second must not replace what the
  // first wrote.
  run_process(box.exe, {}, box.env("panic-text"));
  run_process(box.exe, {}, box.env("panic-opaque"));
  std::string report = read_file(box.crash_file());
  std::size_t blocks = 0;
  // Searching on from one past the last match finds the next heading and lets the loop end.
  for (auto pos = report.find("=== Pexolan Crash Report ==="); pos != std::string::npos;
       pos = report.find("=== Pexolan Crash Report ===", pos + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 2u);
}

TEST(CrashReportFile, RefusesALinkInPlaceOfTheFile) {
  TempDir root;
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  pexolan::testing::write_file(root / "victim", "precious");
  fs::create_symlink(root / "victim", root / "run" / "pexolan-crash.log");
  // A negative descriptor means that the file was not opened. The content check that follows shows
  // that the target of the link was neither emptied nor written to.
  EXPECT_LT(shell::open_crash_report(root / "run" / "pexolan-crash.log", false), 0);
  EXPECT_EQ(read_file(root / "victim"), "precious");
}

TEST(CrashReportFile, UsesAPrivateFolderWhenTheRuntimeFolderIsMissing) {
  TempDir root;
  // These variables are changed in the test process itself, because the path function is called
  // directly and not in a child process.
  pexolan::testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", root.path().string());
  auto found = shell::crash_report_path();
  ASSERT_TRUE(found);
  const fs::path path = *found;
  EXPECT_EQ(path.filename(), "pexolan-crash.log");
  // Exactly one folder lies between the temporary folder and the file. The root starts out empty,
  // so the call itself must have created that folder.
  EXPECT_EQ(path.parent_path().parent_path(), root.path());
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder would show up with its own mode.
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without a runtime folder, another user can make "pexolan-<uid>" in the temporary
// folder first: it is refused, nothing is written into it, and the box names no
// report file that was never written.
TEST(CrashPath, AForeignRuntimeFolderGetsNoReportAndTheBoxNamesNone) {
  Sandbox box("tests/shell/entry_probe");
  const fs::path foreign = box.root / "tmp" / ("pexolan-" + std::to_string(::getuid()));
  fs::create_directories(foreign);
  ::chmod(foreign.c_str(), 0777);
  // Giving a folder to another user needs root rights. Without the change of owner this would not
  // be the foreign folder the test is about, so it stops here.
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0) << "the tests run as root";
  auto env = box.env("panic-text");
  // The existing entry is changed in place, so the list does not hold the variable twice with
  // different values.
  for (auto& [name, value] : env) {
    if (name == "XDG_RUNTIME_DIR") value = std::nullopt;
  }
  auto result = run_process(box.exe, {}, env);
  EXPECT_EQ(result.exit_code, 101) << result.err;
  EXPECT_FALSE(fs::exists(foreign / "pexolan-crash.log"));
  // The report must not fall back to the open temporary folder either.
  EXPECT_FALSE(fs::exists(box.root / "tmp" / "pexolan-crash.log"));
  EXPECT_NE(result.err.find("Motivo: probe text payload\nLocal: "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(foreign.string()), std::string::npos) << result.err;
  // The box may leave out the saved file, but a file it does name must exist. The heading with its
  // line feed is 14 characters long, so the path starts 14 after the match and runs to the next
  // line feed, or to the end of the output if there is none.
  if (auto saved = result.err.find("Log salvo em:\n"); saved != std::string::npos) {
    std::string named = result.err.substr(saved + 14);
    named = named.substr(0, named.find('\n'));
    EXPECT_TRUE(fs::is_regular_file(named)) << named;
  }
}

}  // namespace
