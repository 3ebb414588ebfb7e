// The portable update end to end in a temporary folder: launch_update writes and
// starts the real relaunch script (the sh twin), which waits for the running program,
// swaps in the signed package and starts it. The running program is a real process
// started from the target path; the test waits on the script's log lines and on what
// the started program records, never on time.
#include "common/encoding.h"
#include "fixtures.h"
#include "platform/win/system/launcher.h"
#include "system/update_launch.h"
#include "system/updater_config.h"
#include "update_signing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

using namespace pexolan;
using namespace pexolan::system;
using pexolan::testing::eventually;
using pexolan::testing::read_file;
using pexolan::testing::ScopedEnv;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kScriptLimit{90};  // the 10 s wait and 15 tries on two loaded cores

fs::path helper() { return pexolan::testing::built_program("tests/system/update_launch_app"); }

// A program of the test started from `exe`, reaped by a thread of its own as soon as
// it ends (so that its process id is gone, as it is when the application's own parent
// reaps it). With "--hold" it runs until ended and says "ready" once its handling of
// SIGTERM is in place; else its output goes to `output`.
class ChildProgram {
 public:
  ChildProgram(const fs::path& exe, std::vector<std::string> args, const fs::path& output = {},
               const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int ready[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.empty()) {
      EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    reaper_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ended_ = true;
    });
    if (output.empty()) {
      ::close(ready[1]);
      std::string said;
      char buffer[64];
      for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(ready[0]);
      EXPECT_EQ(said, "ready\n");
    }
  }
  ~ChildProgram() {
    if (!ended_) ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  bool ended() const { return ended_; }
  int signal() const { return signal_; }
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<int> signal_{0};
  std::atomic<int> exit_code_{-1};
  std::thread reaper_;
};

// The log's lines without their time stamps ("[<seconds>] " and "[PS HH:mm:ss] ").
std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(fs::exists(log) ? read_file(log) : std::string());
  static const std::regex stamp(R"(^\[(\d+|PS \d\d:\d\d:\d\d)\] )");
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

bool has_line_starting(const fs::path& log, const std::string& start) {
  for (const auto& line : log_lines(log)) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

std::size_t records(const fs::path& record) {
  if (!fs::exists(record)) return 0;
  const std::string text = read_file(record);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class UpdateRelaunch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = new pexolan::testing::TempDir();
    signer_ = new pexolan::testing::UpdateSigner(keys_dir_->path());
    // The new program is the helper itself with the signature trailer behind it.
    package_ = new std::string(signer_->sign(helper(), "portable", "1.3.0", *keys_dir_ / "package"));
  }
  static void TearDownTestSuite() {
    delete package_;
    delete signer_;
    delete keys_dir_;
  }

  // A temporary folder and an application folder under `name`, the old program in
  // place and the signed package staged.
  void prepare(const std::string& name) {
    temp_ = root_ / name / "temp";
    app_ = root_ / name / "app";
    fs::create_directories(temp_);
    fs::create_directories(app_);
    target_ = app_ / "pexolan";
    fs::copy_file(helper(), target_);
    fs::permissions(target_, fs::perms::owner_all);
    staged_ = temp_ / "pexolan_update.exe";
    pexolan::testing::write_file(staged_, *package_);
    log_ = temp_ / "pexolan-updater.log";
    record_ = temp_ / "record";
  }

  UpdateLaunchHooks hooks(std::uint32_t parent) {
    UpdateLaunchHooks h;
    h.keys = std::vector{signer_->key()};
    h.running_version = "1.2.3";
    h.temp_dir = temp_;
    h.log_file = log_;
    h.process_id = parent;
    h.launcher = &launcher_;
    const fs::path log = log_;
    h.log = [log](std::string_view line) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::ofstream(log, std::ios::app) << updater_log_line(
          std::chrono::duration_cast<std::chrono::seconds>(now).count(), line);
    };
    return h;
  }

  static std::string base64_of_key() {
    const auto key = signer_->key();
    return base64_encode(std::string(key.begin(), key.end()));
  }

  // The script's last line: the start or the FALHA line.
  bool script_done() const {
    return has_line_starting(log_, "Reiniciando ") || has_line_starting(log_, "FALHA: ");
  }

  std::vector<std::string> script_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : log_lines(log_)) {
      if (!line.starts_with("Encerrando ") && !line.starts_with("Iniciando helper ")) lines.push_back(line);
    }
    return lines;
  }

  void expect_replaced_and_started() {
    EXPECT_TRUE(eventually([&] { return records(record_) == 1; }, kScriptLimit));
    EXPECT_EQ(read_file(target_), *package_);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The old program goes once the new one runs; the staged package is gone.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path(target_).concat(".old")); }));
    EXPECT_FALSE(fs::exists(fs::path(target_).concat(".new")));
    EXPECT_FALSE(fs::exists(staged_));
  }

  pexolan::testing::TempDir root_;
  win::SystemLauncher launcher_;
  fs::path temp_, app_, target_, staged_, log_, record_;
  static pexolan::testing::TempDir* keys_dir_;
  static pexolan::testing::UpdateSigner* signer_;
  static std::string* package_;
};
pexolan::testing::TempDir* UpdateRelaunch::keys_dir_ = nullptr;
pexolan::testing::UpdateSigner* UpdateRelaunch::signer_ = nullptr;
std::string* UpdateRelaunch::package_ = nullptr;

TEST_F(UpdateRelaunch, AProgramThatEndsIsReplacedAndTheNewOneStarted) {
  // The second folder holds both quote forms that end a PowerShell string.
  for (const std::string name : {"plain", "D'\xC3\x81vila\xE2\x80\x99s"}) {
    SCOPED_TRACE(name);
    prepare(name);
    ScopedEnv record("PEXOLAN_TEST_RECORD", record_.string());
    ChildProgram old(target_, {"--hold", "term"});
    ASSERT_TRUE(launch_update(target_, staged_, false, hooks(static_cast<std::uint32_t>(old.pid()))));
    // The application ends after a successful launch.
    ::kill(old.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return script_done(); }, kScriptLimit)) << read_file(log_);
    expect_replaced_and_started();
    const std::string pid = std::to_string(old.pid());
    EXPECT_EQ(script_lines(), (std::vector<std::string>{"Aguardando PID " + pid + " encerrar...",
                                                        "Executavel antigo movido para " + target_.string() + ".old",
                                                        "Novo binario movido para " + target_.string(),
                                                        "Reiniciando " + target_.string()}));
  }
}

TEST_F(UpdateRelaunch, AProgramThatDoesNotEndIsKilledAfterTenSeconds) {
  prepare("hangs");
  ScopedEnv record("PEXOLAN_TEST_RECORD", record_.string());
  ChildProgram old(target_, {"--hold", "ignore"});
  ASSERT_TRUE(launch_update(target_, staged_, false, hooks(static_cast<std::uint32_t>(old.pid()))));
  ::kill(old.pid(), SIGTERM);  // ignored
  ASSERT_TRUE(eventually([&] { return script_done(); }, kScriptLimit)) << read_file(log_);
  EXPECT_TRUE(old.ended());
  EXPECT_EQ(old.signal(), SIGKILL);
  expect_replaced_and_started();
  const std::string pid = std::to_string(old.pid());
  EXPECT_EQ(script_lines(), (std::vector<std::string>{"Aguardando PID " + pid + " encerrar...",
                                                      "PID " + pid + " ainda ativo apos 10s; executando taskkill /F",
                                                      "Executavel antigo movido para " + target_.string() + ".old",
                                                      "Novo binario movido para " + target_.string(),
                                                      "Reiniciando " + target_.string()}));
}

TEST_F(UpdateRelaunch, AProcessThatNoLongerRunsTheTargetIsLeftAlone) {
  prepare("reused");
  ScopedEnv record("PEXOLAN_TEST_RECORD", record_.string());
  // The id the script waits for belongs to another program by now.
  const fs::path other = root_ / "reused" / "other";
  fs::copy_file(helper(), other);
  fs::permissions(other, fs::perms::owner_all);
  ChildProgram stranger(other, {"--hold", "ignore"});
  ASSERT_TRUE(launch_update(target_, staged_, false, hooks(static_cast<std::uint32_t>(stranger.pid()))));
  ASSERT_TRUE(eventually([&] { return script_done(); }, kScriptLimit)) << read_file(log_);
  expect_replaced_and_started();
  EXPECT_TRUE(has_line_starting(log_, "PID " + std::to_string(stranger.pid()) + " ainda ativo apos 10s"));
  EXPECT_FALSE(stranger.ended());
}

TEST_F(UpdateRelaunch, WhenEveryMoveFailsTheOldProgramIsRestored) {
  prepare("locked");
  ScopedEnv record("PEXOLAN_TEST_RECORD", record_.string());
  // A folder where the new file would be written makes every try fail.
  fs::create_directories(fs::path(target_).concat(".new") / "held");
  const std::string old_bytes = read_file(target_);
  ChildProgram old(target_, {"--hold", "term"});
  ASSERT_TRUE(launch_update(target_, staged_, false, hooks(static_cast<std::uint32_t>(old.pid()))));
  ::kill(old.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return script_done(); }, kScriptLimit)) << read_file(log_);
  const auto lines = script_lines();
  ASSERT_EQ(lines.size(), 1u + 1u + 15u + 1u + 1u) << read_file(log_);
  EXPECT_EQ(lines[1], "Executavel antigo movido para " + target_.string() + ".old");
  for (int i = 1; i <= 15; ++i) {
    EXPECT_TRUE(lines[1 + i].starts_with("Tentativa " + std::to_string(i) + " Move-Item falhou: ")) << lines[1 + i];
  }
  EXPECT_EQ(lines[17], "Executavel antigo restaurado em " + target_.string());
  EXPECT_EQ(lines.back(), "FALHA: Nao foi possivel substituir ou localizar " + target_.string());
  EXPECT_EQ(read_file(target_), old_bytes);
  EXPECT_FALSE(fs::exists(fs::path(target_).concat(".old")));
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_EQ(records(record_), 0u);
}

// The installer must outlive the application that starts it: this one waits for the
// application to end and then writes its arguments beside itself. It waits on the id
// the application hands down, not on $PPID: an application that ends before the shell
// has started leaves it a $PPID of whoever adopted it, which may never end.
TEST_F(UpdateRelaunch, TheInstallerStartsOnlyWhereItOutlivesTheApplicationsJob) {
  const fs::path payload = root_ / "installer-payload";
  pexolan::testing::write_file(payload,
                               "#!/bin/sh\nwhile kill -0 \"$PEXOLAN_TEST_APP_PID\" 2>/dev/null; do sleep 0.05; done\n"
                               "echo \"$@\" > \"$0.args\"\n");
  const std::string installer = signer_->sign(payload, "installer", "1.3.0", root_ / "installer");
  struct Case {
    std::string name;
    std::string policy;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"installer, policy set", "installer-policy", "ok"},
      // Started now it would be in the kill-on-close job and end with the application.
      {"installer, policy change failed", "installer-nopolicy",
       "Falha ao iniciar o instalador: o instalador ficaria no job da aplicação e seria encerrado junto com ela"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.name);
    const fs::path package = temp_ / "Pexolan-Setup-Update.exe";
    pexolan::testing::write_file(package, installer);
    fs::permissions(package, fs::perms::owner_all);
    pexolan::testing::TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    const fs::path answer = root_ / c.name / "answer";
    ChildProgram app(target_, {"--app", package.string(), base64_of_key(), temp_.string(), log_.string(), c.policy},
                     answer, {"XDG_RUNTIME_DIR=" + runtime.path().string()});
    ASSERT_TRUE(eventually([&] { return app.ended(); }, kScriptLimit));
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(read_file(answer), c.answer + "\n");
    const fs::path args = fs::path(package).concat(".args");
    if (c.answer == "ok") {
      EXPECT_TRUE(eventually([&] { return fs::exists(args) && read_file(args) == "/S\n"; }, kScriptLimit));
    } else {
      EXPECT_TRUE(has_line_starting(log_, "Falha ao iniciar o instalador: o instalador ficaria no job"));
      EXPECT_FALSE(has_line_starting(log_, "Iniciando instalador"));
      EXPECT_FALSE(fs::exists(args));
    }
  }
}

TEST_F(UpdateRelaunch, TheScriptOutlivesTheApplicationUnderItsJob) {
  struct Case {
    std::string name;
    std::string policy;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"policy set", "policy", "ok"},
      // The second start lands in the kill-on-close job: ended, and the launch fails.
      {"policy change failed", "nopolicy",
       "Falha ao iniciar processo auxiliar de atualização: o processo auxiliar ficou no job da aplicação e seria "
       "encerrado junto com ela"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.name);
    pexolan::testing::TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    const std::string old_bytes = read_file(target_);
    const fs::path answer = root_ / c.name / "answer";
    ChildProgram app(target_, {"--app", staged_.string(), base64_of_key(), temp_.string(), log_.string(), c.policy},
                     answer, {"XDG_RUNTIME_DIR=" + runtime.path().string(), "PEXOLAN_TEST_RECORD=" + record_.string()});
    ASSERT_TRUE(eventually([&] { return app.ended(); }, kScriptLimit));
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(read_file(answer), c.answer + "\n");
    if (c.answer == "ok") {
      // The application has ended and its job with it; the script saw it end and goes on.
      ASSERT_TRUE(eventually([&] { return script_done(); }, kScriptLimit)) << read_file(log_);
      expect_replaced_and_started();
      const std::string pid = std::to_string(app.pid());
      EXPECT_EQ(script_lines(), (std::vector<std::string>{"Aguardando PID " + pid + " encerrar...",
                                                          "Executavel antigo movido para " + target_.string() + ".old",
                                                          "Novo binario movido para " + target_.string(),
                                                          "Reiniciando " + target_.string()}));
    } else {
      EXPECT_TRUE(has_line_starting(log_, "Falha ao iniciar PowerShell auxiliar: o processo auxiliar ficou no job"));
      EXPECT_FALSE(has_line_starting(log_, "Executavel antigo"));
      EXPECT_EQ(read_file(target_), old_bytes);
      EXPECT_EQ(records(record_), 0u);
    }
  }
}

}  // namespace
