// The driver installer through the dispatcher, downloading from a loopback HTTPS
// server (Debian's python3, a certificate of a test CA made with openssl here); the
// elevated start of the installer is scripted per file name on the machine.
#include "app_fixture.h"

#include "common/runtime.h"
#include "common/sha256.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/gamepad_bus.h"
#include "platform/win/system/process.h"
#include "remote_control/gamepad.h"
#include "remote_control/gamepad_driver_install.h"
#include "remote_control/remote_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

// Runs the whole driver installation: download over HTTPS from a local python3 server, digest
// check, scripted installer start and the driver checks after it. The server and its certificates
// are shared by the tests of the suite, while each InstallApp has its own machine, bus and record
// of stage events. The effect of a scripted launch looks at the downloaded file and makes the
// driver appear on the bus. Most tests compare three things: the answer, the sequence of stages,
// and whether the installer's folder was gone when "idle" was sent.
extern char** environ;

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::ordered_json_of;
namespace fs = std::filesystem;
namespace rc = pexolan::remote_control;

namespace {

// The python3 server as a child: its port, its request lines, a line to release a hold.
class InstallerServer {
 public:
  // Starts the server and returns once it has printed its port. The certificates come first
  // because their paths are passed on the server's command line.
  explicit InstallerServer(const fs::path& dir) : dir_(dir) {
    make_certificates();
    int in[2], out[2];
    // With O_CLOEXEC the child does not inherit the pipe ends under their original numbers. The
    // dup2 actions below make copies without that flag, so it gets just its stdin and stdout. A
    // leaked write end would keep its stdin from ever reaching end of file.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(PEXOLAN_SOURCE_DIR) + "/tests/remote_control/installer_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script, (dir_ / "files").string(), (dir_ / "server.pem").string(),
                                  (dir_ / "server.key").string()};
    // The pointers refer into the strings of args, so args must stay unchanged until the spawn.
    // posix_spawn expects the list to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process by now. That is what lets a read report end of
    // file when the server exits, instead of blocking on a writer held here.
    stdin_ = in[1];
    stdout_ = out[0];
    // The first line has to be the port number. If the server failed to start, next_line returns a
    // marker such as "<closed>" and stoi throws, so the suite does not go on with port 0.
    port_ = std::stoi(next_line());
  }
  ~InstallerServer() {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal collects the child, so no zombie process stays behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdin_);
    ::close(stdout_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  fs::path files() const { return dir_ / "files"; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // The next line the server prints (waits at most 30 s).
  std::string next_line() {
    // A read may bring half a line or several at once. What follows the newline stays in buffer_
    // for the next call: after "GET /a\nGET" the result is "GET /a" and "GET" waits for its rest.
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      // Failures come back as text starting with '<', which no request line does, so callers can
      // tell them apart without a second result.
      if (::poll(&p, 1, 30'000) <= 0) return "<no line>";
      char chunk[256];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "<closed>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Skips request lines up to one for `path`.
  bool saw_request(const std::string& path) {
    // Lines read here are used up, also those that do not match. As the server is shared, requests
    // left over from earlier tests are skipped this way. An empty line or a '<' marker ends the
    // search.
    while (true) {
      const std::string line = next_line();
      if (line == "GET " + path) return true;
      if (line.empty() || line.front() == '<') return false;
    }
  }
  // The server waits for a line on its stdin before it goes on with a held answer, so the newline
  // is part of the three bytes.
  void release() { EXPECT_EQ(::write(stdin_, "go\n", 3), 3); }

 private:
  void make_certificates() {
    fs::create_directories(dir_ / "files");
    // Clients check an IP address against the subjectAltName, not the common name, so the loopback
    // address has to be listed here for the download to be accepted.
    pexolan::testing::write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    // The order matters, since each step needs files of the ones before: a self-signed CA, then
    // the server's key and signing request, then the certificate the CA issues for that request.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir_ / "ca.key").string(), "-out", (dir_ / "ca.pem").string(), "-days", "2", "-subj", "/CN=Installer Test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir_ / "server.key").string(), "-out", (dir_ / "server.csr").string(), "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", (dir_ / "server.csr").string(), "-CA", (dir_ / "ca.pem").string(), "-CAkey",
         (dir_ / "ca.key").string(), "-CAcreateserial", "-out", (dir_ / "server.pem").string(), "-days", "2",
         "-extfile", (dir_ / "ext.cnf").string()},
    };
    for (const auto& step : steps) {
      auto done = pexolan::testing::run_process("/usr/bin/openssl", step);
      EXPECT_EQ(done.exit_code, 0) << done.err;
    }
  }

  fs::path dir_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string buffer_;
};

// Fills up with zero bytes behind the head: 4096 with "MZ installer" gives 12 characters and 4084
// zeros. A size below the head's length would cut the head.
std::string bytes_text(std::size_t size, std::string_view head) {
  std::string out(head);
  out.resize(size, '\0');
  return out;
}

// Begins with MZ because a download without these two bytes is refused as invalid before its
// digest is looked at.
const std::string kInstaller = bytes_text(4096, "MZ installer");

win::ScriptedLaunch ends_with(std::uint32_t code) {
  win::ScriptedLaunch launch;
  launch.exit_code = code;
  return launch;
}
// The start succeeds but yields nothing to wait on, so no exit code can be learned.
win::ScriptedLaunch without_handle() {
  win::ScriptedLaunch launch;
  launch.no_handle = true;
  return launch;
}
// A process that does not end by itself, so the result depends on the installer_wait of the
// source.
win::ScriptedLaunch hanging() {
  win::ScriptedLaunch launch;
  launch.hangs = true;
  return launch;
}

class DriverInstall : public ::testing::Test {
 public:
  // Runs once for the suite. The folder has to exist before the server that works in it, and the
  // files are written into the directory the server's constructor made.
  static void SetUpTestSuite() {
    server_dir_ = new pexolan::testing::TempDir();
    server_ = new InstallerServer(server_dir_->path());
    pexolan::testing::write_file(server_->files() / "installer.exe", kInstaller);
    pexolan::testing::write_file(server_->files() / "largest.exe", bytes_text(rc::kGamepadDriverSizeLimit, "MZ"));
    pexolan::testing::write_file(server_->files() / "one.exe", "M");
    pexolan::testing::write_file(server_->files() / "zm.exe", "ZM");
  }
  // The server goes before its folder, so the files are not removed under a running process.
  static void TearDownTestSuite() {
    delete server_;
    delete server_dir_;
  }

  // Valid only between suite setup and teardown, as the pointer is null before. source_for relies
  // on it and so belongs in tests of this suite.
  static InstallerServer& server() { return *server_; }

  static inline pexolan::testing::TempDir* server_dir_ = nullptr;
  static inline InstallerServer* server_ = nullptr;
};

struct InstallApp : AppFixture {
  // Starts without the driver, so an installation has something to do; the scripted installer or a
  // test switches it on.
  std::shared_ptr<win::GamepadBus> bus = std::make_shared<win::GamepadBus>(false);
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  // Guards the two lists below, which the event observer fills while the test's own thread may be
  // reading them.
  std::mutex mutex;
  std::vector<std::string> stages;
  std::vector<std::string> folders_at_idle;  // installer folders left when "idle" was sent

  explicit InstallApp(rc::GamepadDriverSource source) {
    rc::RemoteControlOptions options;
    options.machine = machine;
    options.gamepad_bus = bus;
    options.unix_time_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    options.refresh_capture_cursor_modes = [] {};
    options.gamepad_driver = std::move(source);
    states.manage(std::make_shared<rc::RemoteControl>(std::move(options)));
    shell.set_event_observer([this](const webview::EmittedEvent& e) {
      if (e.event != rc::kGamepadDriverStageEvent) return;
      std::lock_guard lock(mutex);
      EXPECT_EQ(e.label, std::optional<std::string>("main"));
      stages.push_back(e.payload.at("stage").get<std::string>());
      // The folders are listed at the very moment "idle" arrives. This shows that the cleanup
      // comes before the event, which a look after the call could not tell.
      if (stages.back() == "idle") folders_at_idle = installer_folders();
    });
  }
  ~InstallApp() { rc::shutdown_remote_control(host()); }
  rc::RemoteControl& host() { return states.get<rc::RemoteControl>(); }
  // Takes no lock itself: the observer calls it with the mutex already held, and locking that
  // again in the same thread would be undefined.
  std::vector<std::string> installer_folders() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(rc::kGamepadDriverFolderPrefix)) out.push_back(name);
    }
    return out;
  }
  // Returns a copy made under the lock, so a comparison cannot run into an event that arrives
  // meanwhile.
  std::vector<std::string> seen_stages() {
    std::lock_guard lock(mutex);
    return stages;
  }
  // The installer puts the driver in place as it runs; the bus answers the first
  // `failed_checks` connections after it with "bus not found".
  void script_installer(win::ScriptedLaunch launch, bool installs, std::uint32_t failed_checks) {
    auto b = bus;
    launch.effect = [this, b, installs, failed_checks] {
      // The file is in a fresh folder of its own, as downloaded.
      const auto folders = installer_folders();
      // EXPECT does not leave the lambda, so the size is tested again before folders[0] is used.
      EXPECT_EQ(folders.size(), 1u);
      if (folders.size() == 1) {
        const auto file = dir.path() / folders[0] / std::string(rc::kGamepadDriverFileName);
        // A folder name is the fixed prefix plus 16 further characters.
        EXPECT_EQ(folders[0].size(), rc::kGamepadDriverFolderPrefix.size() + 16);
        EXPECT_TRUE(fs::exists(file));
        installed_file_size = fs::exists(file) ? fs::file_size(file) : 0;
      }
      if (installs) b->set_installed(true);
      // The driver is already installed at this point, and the fault hides it for a number of
      // connections. With 1, the first check after the run misses it and a second one would find
      // it.
      if (failed_checks > 0) b->faults().fail(win::BusCall::Connect, win::bus_error(win::BusError::BusNotFound), failed_checks);
    };
    // The script is bound to the installer's file name, so it applies whatever folder the download
    // went into.
    machine->script_launch(std::string(rc::kGamepadDriverFileName), std::move(launch));
  }
  std::uintmax_t installed_file_size = 0;
  webview::ReplyAnswer install() { return call("main", "install_remote_control_gamepad_driver"); }
};

// The CA file makes the client accept the test server's certificate, which no public authority has
// signed.
rc::GamepadDriverSource source_for(const std::string& url, const std::string& digest) {
  rc::GamepadDriverSource source;
  source.download_url = url;
  source.sha256 = digest;
  source.ca_file = DriverInstall::server().ca_file();
  return source;
}

TEST_F(DriverInstall, DownloadsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string answer;  // JSON result, or the error text (a prefix when it ends in ": ")
    std::vector<std::string> stages;
  };
  // Rows that fail before "verifying" carry this digest too; it is never compared there.
  const std::string right = sha256_hex(kInstaller);
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 characters long, so it passes as a well-formed setting and fails only when compared with
  // the downloaded bytes.
  const std::string wrong(64, '0');
  const std::string installed = R"({"status":"installed","driverAvailable":true})";
  const std::vector<std::string> all = {"downloading", "verifying", "installing", "idle"};
  const std::vector<std::string> download_only = {"downloading", "idle"};
  // Limits are tried from both sides: status 299 passes and 300 does not, 10 redirects are
  // followed and 11 are not. A body of exactly the limit is installed, while 33554433 bytes, 2^25
  // + 1, are refused. How they are refused depends on the server: an announced length fails by its
  // size, an unannounced one is reported as an invalid file.
  const std::vector<Case> cases = {
      {"right digest", "/file/installer.exe", right, installed, all},
      {"digest in upper case", "/file/installer.exe", upper, installed, all},
      {"wrong digest", "/file/installer.exe", wrong,
       "Downloaded installer checksum mismatch (expected " + wrong + ", got " + right + ")",
       {"downloading", "verifying", "idle"}},
      {"status 299", "/status/299", sha256_hex(std::string("MZ status body")), installed, all},
      {"status 300", "/status/300", right, "ViGEmBus download failed with HTTP status 300 Multiple Choices", download_only},
      {"status 404", "/status/404", right, "ViGEmBus download failed with HTTP status 404 Not Found", download_only},
      {"status 599", "/status/599", right, "ViGEmBus download failed with HTTP status 599 <unknown status code>", download_only},
      {"10 redirects", "/redirect/10/installer.exe", right, installed, all},
      {"11 redirects", "/redirect/11/installer.exe", right, "Failed to download ViGEmBus installer: ", download_only},
      {"announced over the limit", "/announced/33554433", right, "ViGEmBus installer payload exceeded size limit",
       download_only},
      {"unannounced over the limit", "/unannounced/33554433", right, "Downloaded ViGEmBus file is invalid",
       download_only},
      {"exactly the limit", "/file/largest.exe", sha256_hex(bytes_text(rc::kGamepadDriverSizeLimit, "MZ")), installed,
       all},
      {"1 byte", "/file/one.exe", right, "Downloaded ViGEmBus file is invalid", download_only},
      {"not starting MZ", "/file/zm.exe", right, "Downloaded ViGEmBus file is invalid", download_only},
      {"no server", "/closed", right, "Failed to download ViGEmBus installer: ", download_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = server().url(c.path);
    // The path is only a marker in this row; the real address is a port where nothing is expected
    // to listen, so the connection itself fails.
    if (c.path == "/closed") url = "https://127.0.0.1:9/installer.exe";
    auto source = source_for(url, c.digest);
    InstallApp app(source);
    app.script_installer(ends_with(0), true, 0);
    const auto answer = app.install();
    // A leading brace tells JSON results from error texts, so one column serves for both.
    if (c.answer.front() == '{') {
      EXPECT_EQ(ordered_json_of(answer).dump(), c.answer);
    } else if (c.answer.ends_with(": ")) {
      // What follows the prefix comes from the transport and may vary, so only its presence is
      // required.
      EXPECT_TRUE(error_of(answer).starts_with(c.answer)) << error_of(answer);
      EXPECT_GT(error_of(answer).size(), c.answer.size());
    } else {
      EXPECT_EQ(error_of(answer), c.answer);
    }
    // The stages show how far a call got: a refused download never reaches "verifying", a wrong
    // digest never "installing", and "idle" closes each list.
    EXPECT_EQ(app.seen_stages(), c.stages);
    EXPECT_TRUE(app.folders_at_idle.empty());
    EXPECT_TRUE(app.installer_folders().empty());
    // The flag has to be cleared after failures as well, or later installations would be refused
    // as already in progress.
    EXPECT_FALSE(app.host().gamepad_driver_install_busy.load());
  }
}

TEST_F(DriverInstall, TheInstallersOutcomeAndTheDriverChecksMakeTheAnswer) {
  struct Case {
    const char* name;
    win::ScriptedLaunch launch;
    bool consent;
    bool installs;
    std::uint32_t failed_checks;  // driver checks after the run that do not see it yet
    std::string answer;
  };
  const std::string installed = R"({"status":"installed","driverAvailable":true})";
  const std::string reboot = R"({"status":"reboot_required","driverAvailable":false})";
  const std::string cancelled = R"({"status":"cancelled","driverAvailable":false})";
  // Exit code 0 is followed by up to two driver checks, 3010 by one: a single failed check still
  // ends as installed for 0 but as reboot_required for 3010. Codes 1602 and 1223 count as
  // cancelled and report no driver even though the script installed it. Codes are printed
  // unsigned, so 0x80070005 appears as 2147942405.
  const std::vector<Case> cases = {
      {"0, driver seen", ends_with(0), true, true, 0, installed},
      {"0, seen at the second check", ends_with(0), true, true, 1, installed},
      {"0, never seen", ends_with(0), true, false, 0, reboot},
      {"3010, seen", ends_with(3010), true, true, 0, installed},
      {"1641, seen", ends_with(1641), true, true, 0, installed},
      {"3010, not seen", ends_with(3010), true, true, 1, reboot},
      {"1602", ends_with(1602), true, true, 0, cancelled},
      {"1223", ends_with(1223), true, true, 0, cancelled},
      {"consent declined", ends_with(0), false, true, 0, cancelled},
      {"1603", ends_with(1603), true, true, 0, "ViGEmBus installer exited with Windows installer code 1603"},
      {"0x80070005", ends_with(0x80070005), true, true, 0,
       "ViGEmBus installer exited with Windows installer code 2147942405"},
      {"no process handle", without_handle(), true, true, 0,
       "Windows did not return a process handle for ViGEmBus installer"},
      {"hangs", hanging(), true, true, 0, "Timed out waiting for the ViGEmBus installer to finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = source_for(server().url("/file/installer.exe"), sha256_hex(kInstaller));
    // Only the hanging row uses this time up; the short value keeps it from holding the test for
    // long.
    source.installer_wait = std::chrono::milliseconds(20);
    InstallApp app(source);
    app.machine->set_elevation_consent(c.consent);
    app.script_installer(c.launch, c.installs, c.failed_checks);
    const auto answer = app.install();
    if (c.answer.front() == '{') {
      EXPECT_EQ(ordered_json_of(answer).dump(), c.answer);
    } else {
      EXPECT_EQ(error_of(answer), c.answer);
    }
    // Without consent the installer is not started, so its effect never ran and no file size was
    // recorded.
    if (c.consent) {
      EXPECT_EQ(app.installed_file_size, kInstaller.size());
    }
    // The list is the same in each row, because cancelling, failing and timing out all happen
    // after "installing" was announced.
    EXPECT_EQ(app.seen_stages(), (std::vector<std::string>{"downloading", "verifying", "installing", "idle"}));
    EXPECT_TRUE(app.folders_at_idle.empty());
    EXPECT_TRUE(app.installer_folders().empty());
  }
}

TEST_F(DriverInstall, WhatEndsBeforeTheDownload) {
  struct Case {
    const char* name;
    std::string window;
    bool driver_present;
    std::string url;
    std::string digest;
    std::string answer;
    std::vector<std::string> stages;
  };
  const std::string digest = sha256_hex(kInstaller);
  const std::string url = server().url("/file/installer.exe");
  // A wrong window sends no stage at all, while the rows that get past it send a lone "idle". The
  // digest has to be 64 hex characters: substr(1) leaves 63, and "g" in front restores the length
  // with a character that is not hex.
  const std::vector<Case> cases = {
      {"another window", "pip-1", false, url, digest, "Only the main window can install the ViGEmBus driver", {}},
      {"driver present", "main", true, url, digest, R"({"status":"already_installed","driverAvailable":true})",
       {"idle"}},
      {"no settings", "main", false, "", "", std::string(rc::kGamepadDriverNotConfigured), {"idle"}},
      {"digest too short", "main", false, url, digest.substr(1), std::string(rc::kGamepadDriverNotConfigured), {"idle"}},
      {"digest not hex", "main", false, url, "g" + digest.substr(1), std::string(rc::kGamepadDriverNotConfigured),
       {"idle"}},
      {"plain http", "main", false, "http://127.0.0.1:9/x.exe", digest, std::string(rc::kGamepadDriverNotConfigured),
       {"idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallApp app(source_for(c.url, c.digest));
    // The bus is set after construction but before the call, since the installation asks for the
    // driver only when it runs.
    app.bus->set_installed(c.driver_present);
    const auto answer = app.call(c.window, "install_remote_control_gamepad_driver");
    if (c.answer.front() == '{') {
      EXPECT_EQ(ordered_json_of(answer).dump(), c.answer);
    } else {
      EXPECT_EQ(error_of(answer), c.answer);
    }
    EXPECT_EQ(app.seen_stages(), c.stages);
    EXPECT_FALSE(app.host().gamepad_driver_install_busy.load());
  }
}

TEST_F(DriverInstall, ASecondCallWhileOneRunsIsRefusedAndLeavesItAlone) {
  auto source = source_for(server().url("/hold/installer.exe"), sha256_hex(kInstaller));
  InstallApp app(source);
  app.script_installer(ends_with(0), true, 0);
  auto first = app.shell.invoke("main", "install_remote_control_gamepad_driver");
  // Once the server has seen the request, the first call is certainly in its download and stays
  // there until released. A second call made earlier might have come first.
  ASSERT_TRUE(server().saw_request("/hold/installer.exe"));
  EXPECT_EQ(error_of(app.install()), "ViGEmBus installation is already in progress");
  EXPECT_TRUE(app.host().gamepad_driver_install_busy.load());
  // Still one stage: the refused call must not send an "idle" that would end the display of the
  // running one.
  EXPECT_EQ(app.seen_stages(), std::vector<std::string>{"downloading"});
  server().release();
  EXPECT_EQ(ordered_json_of(first.get()).dump(), R"({"status":"installed","driverAvailable":true})");
  EXPECT_EQ(app.seen_stages(), (std::vector<std::string>{"downloading", "verifying", "installing", "idle"}));
  // Once it ended a new call runs (and finds the driver now).
  EXPECT_EQ(ordered_json_of(app.install()).dump(), R"({"status":"already_installed","driverAvailable":true})");
}

TEST_F(DriverInstall, ADestroyedTaskStillRemovesItsFolderAndSendsOneIdle) {
  pexolan::testing::TempDir temp;
  // There is no AppFixture here to provide a folder, so the temporary directory is redirected to
  // one that belongs to this test alone and can be listed whole.
  pexolan::testing::ScopedEnv env("TMPDIR", temp.path().string());
  auto bus = std::make_shared<win::GamepadBus>(false);
  rc::RemoteControlOptions options;
  options.machine = std::make_shared<win::Machine>();
  options.gamepad_bus = bus;
  options.refresh_capture_cursor_modes = [] {};
  auto source = source_for(server().url("/file/installer.exe"), sha256_hex(kInstaller));
  // Long enough that the task is surely still waiting when the runtime is destroyed.
  source.second_check_delay = std::chrono::hours(1);
  options.gamepad_driver = source;
  // No effect is attached, so the installer ends with 0 and the driver never appears, which leads
  // to the second check.
  options.machine->script_launch(std::string(rc::kGamepadDriverFileName), ends_with(0));
  rc::RemoteControl host(std::move(options));

  std::mutex mutex;
  std::vector<std::string> stages;
  // Starts non-empty so that the check for an empty list fails when no "idle" arrives.
  std::vector<std::string> left_at_idle{"<no idle>"};
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(temp.path())) out.push_back(entry.path().filename().string());
    return out;
  };
  // Captures the locals above by reference, so they are declared before the runtime and outlive
  // the task that calls this.
  rc::EventEmitter emit = [&](std::string_view, std::string_view event, const OrderedJson& payload) {
    if (event != rc::kGamepadDriverStageEvent) return;
    std::lock_guard lock(mutex);
    stages.push_back(payload.at("stage").get<std::string>());
    if (stages.back() == "idle") left_at_idle = folders();
  };
  {
    // The end of this block destroys the runtime while the task is suspended. Cleanup then depends
    // on destructors in the coroutine's frame, not on code after the wait.
    Runtime runtime(1, 1);
    // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in
    // the coroutine's frame, while captures would belong to the lambda object and could be gone
    // when the task resumes.
    runtime.spawn([](rc::RemoteControl& h, Runtime& rt, rc::EventEmitter e) -> boost::asio::awaitable<void> {
      (void)co_await rc::install_gamepad_driver(h, rt, std::move(e));
    }(host, runtime, emit));
    // The installer ran and the first check after it did not find the driver: the
    // task waits for its second check, an hour away.
    ASSERT_TRUE(pexolan::testing::eventually([&] { return bus->faults().count(win::BusCall::Connect) >= 3; }));
    // Declared after the runtime, so it is released before the runtime's destructor runs. The
    // emitter takes the same mutex for the last "idle" and would otherwise block.
    std::lock_guard lock(mutex);
    EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "installing"}));
  }
  std::lock_guard lock(mutex);
  // Comparing the whole list also proves that "idle" was sent once and not repeated.
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "installing", "idle"}));
  EXPECT_TRUE(left_at_idle.empty());
  EXPECT_FALSE(host.gamepad_driver_install_busy.load());
  rc::shutdown_remote_control(host);
}

TEST(DriverInstallParts, ReasonPhrasesAndChecksums) {
  EXPECT_EQ(rc::http_status_text(404), "404 Not Found");
  EXPECT_EQ(rc::http_status_text(300), "300 Multiple Choices");
  // A status without a registered phrase still gets a text, the same placeholder the download
  // error for 599 shows.
  EXPECT_EQ(rc::http_status_text(299), "299 <unknown status code>");
  const std::string body = "MZ body";
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  EXPECT_TRUE(rc::verify_installer_checksum(bytes, sha256_hex(body)));
  // Hex digits compare without regard to case, so a digest configured in capitals is accepted.
  std::string upper = sha256_hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(rc::verify_installer_checksum(bytes, upper));
  // The expected digest is repeated as given, even when it is as short as "00", next to the one
  // computed from the bytes.
  EXPECT_EQ(rc::verify_installer_checksum(bytes, "00").error().text(),
            "Downloaded installer checksum mismatch (expected 00, got " + sha256_hex(body) + ")");
}

}  // namespace
