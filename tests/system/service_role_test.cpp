// The service role under the service manager's stand-in: the real program as a
// child of the controller, and the role in this process on a stepped wait loop.
#include "system/windows_service.h"

#include "fixtures.h"
#include "platform/win/machine/machine.h"
#include "service_world.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pexolan::system {
namespace {

using namespace std::chrono_literals;
using pexolan::testing::built_program;
using pexolan::testing::eventually;
using pexolan::testing::ServiceWorld;
using win::ServiceStatusRecord;

// The second field is the state: 2 start pending, 4 running, 3 stop pending, 1 stopped. Tests
// compare whole records, so a change in any field the role reports must be made here too.
const ServiceStatusRecord kStartPending{0x10, 2, 0, 0, 0, 1, 5000};
// The third field is the Win32 mask of accepted controls: 0x85 is 0x80 + 0x04 + 0x01, for session
// change, shutdown and stop. The other three records accept none.
const ServiceStatusRecord kRunning{0x10, 4, 0x85, 0, 0, 0, 0};
const ServiceStatusRecord kStopPending{0x10, 3, 0, 0, 0, 0, 0};
const ServiceStatusRecord kStopped{0x10, 1, 0, 0, 0, 0, 0};
// A ceiling for waits on other threads and processes, not a delay: a wait ends as soon as its
// condition holds.
constexpr auto kLimit = std::chrono::milliseconds(30s);

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(ServiceRoleProcess, ReportsItsStatesAnswersControlsAndStops) {
  ServiceWorld world;
  const auto program = built_program("src/app/pexolan");
  world.create_service(program);
  auto started = world.sc({"start", "PexolanService"});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  // A successful start command does not prove that the service is running yet; waiting for the
  // second report makes the exact comparison below stable.
  ASSERT_TRUE(world.controller->wait_for_statuses("PexolanService", 2, kLimit));
  EXPECT_EQ(world.controller->statuses("PexolanService"), (std::vector{kStartPending, kRunning}));

  // Interrogate: answered, nothing reported.
  ASSERT_EQ(world.sc({"interrogate", "PexolanService"}).exit_code, 0);
  EXPECT_EQ(world.controller->statuses("PexolanService").size(), 2u);
  // Session change: the handler's thread follows the input desktop.
  ASSERT_EQ(world.sc({"control", "PexolanService", "14", "5"}).exit_code, 0);
  // The match stops at the equals sign, so the test passes whether or not the desktop could be
  // attached.
  EXPECT_TRUE(eventually([&] { return contains(world.log_text(), "SCM SessionChange event_type=5, input_desktop_attached="); }));

  // Stop: STOP_PENDING from the handler before sc returns, then STOPPED from the loop.
  auto stopped = world.sc({"stop", "PexolanService"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out;
  auto statuses = world.controller->statuses("PexolanService");
  // Guards the index below. It is not an exact count, because the loop may already have added
  // STOPPED by now.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[2], kStopPending);
  ASSERT_TRUE(world.controller->wait_for_exit("PexolanService", kLimit));
  // Once the process has ended no more reports can come, so the whole sequence can be compared.
  EXPECT_EQ(world.controller->statuses("PexolanService"), (std::vector{kStartPending, kRunning, kStopPending, kStopped}));
  EXPECT_EQ(world.controller->exit_code("PexolanService"), 0);

  const std::string log = world.log_text();
  // The leading "] " is the end of the timestamp, which ties each match to the start of a line's
  // text. This loop checks presence only, not order.
  for (std::string_view line :
       {"] Processo iniciado com --service (PID=", "] service_main iniciado pelo SCM.\n",
        "] Iniciando Named Pipe IPC em \\\\.\\pipe\\Pexolan_ServiceIPC\n",
        "] Reportando SERVICE_RUNNING ao SCM (v1.2.3, input_desktop_attached=true).\n",
        "] Recebido controle SCM stop/shutdown (1)\n", "] Loop do serviço encerrado; reportando SERVICE_STOPPED.\n",
        "] Named Pipe ServiceIPC encerrado.\n"}) {
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  }
  EXPECT_TRUE(contains(log, "exe=" + program.string() + ")."));
  // The loop above has already required these lines, so a missing one cannot pass here as npos.
  // The pipe's lines are not ordered, since its server runs on its own thread.
  EXPECT_LT(log.find("service_main iniciado"), log.find("Reportando SERVICE_RUNNING"));
  EXPECT_LT(log.find("Recebido controle"), log.find("Loop do serviço encerrado"));
}

TEST(ServiceRoleProcess, StartedByHandLogsTheDispatcherFailureAndExitsWithZero) {
  pexolan::testing::TempDir dir;
  const auto log_file = dir / "pd" / "Pexolan" / "logs" / "service.log";
  // Removing the manager's socket variable leaves the dispatcher nothing to connect to. The switch
  // comes second here, which also shows that it need not be the first argument.
  auto result = pexolan::testing::run_process(
      built_program("src/app/pexolan"), {"--minimized", "--service"},
      {{"PROGRAMDATA", (dir / "pd").string()},
       {std::string(win::kServiceManagerSocketVariable), std::nullopt},
       {"TMPDIR", dir.path().string()}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string log = pexolan::testing::read_file(log_file);
  EXPECT_TRUE(contains(log, "] Processo iniciado com --service (PID=")) << log;
  EXPECT_TRUE(contains(log,
                       "] StartServiceCtrlDispatcherW falhou (erro=The service process could not connect to the service "
                       "controller. (0x80070427)). Se executado manualmente fora do SCM, isso é esperado.\n"))
      << log;
  // Exactly the start line and the failure line: the role did nothing more that it would log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_FALSE(std::filesystem::exists(dir / "pexolan-service"));
}

// The wait loop's pauses, released one at a time by the test.
class SteppedSleep {
 public:
  // Each call takes a number, its place in lengths_, and blocks until released_ reaches it: the
  // first pause needs one release, the second needs two. A release given early is kept for the
  // pause that follows. No real time is slept.
  void sleep(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    lengths_.push_back(length);
    const std::size_t mine = lengths_.size();
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine; });
  }
  // Counts pauses begun, not ended, so true for 1 means the loop has reached its first pause.
  // Returns false if the limit passes first.
  bool wait_for_sleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return lengths_.size() >= count; });
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    // The largest count lets every present and later pause through. No release_one() may follow,
    // as the increment would wrap to 0.
    released_ = ~std::size_t{0};
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can compare it while the loop goes on
  // adding.
  std::vector<std::chrono::milliseconds> lengths() {
    std::lock_guard lock(mutex_);
    return lengths_;
  }

 private:
  std::mutex mutex_;
  // Shared by the paused loop and the waiting test, hence notify_all: waking just one waiter could
  // pick the wrong one.
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> lengths_;
  std::size_t released_ = 0;
};

// Runs the role on a second thread of the test process, so a test can hold its wait loop, inject
// faults into machine and read the stop flag directly. The thread uses the fixture's members by
// reference and must be joined before they are destroyed.
class ServiceRoleInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program need not exist: these tests never start it through sc, as the role in this
    // process plays its part.
    world.create_service("/nonexistent/pexolan");
    options.pipe_folder = world.dir / "pipes";
    options.sleep = [this](std::chrono::milliseconds length) { sleeps.sleep(length); };
  }
  void run_role() {
    role = std::thread([this] { returned = run_service_mode({"pexolan", "--service"}, machine, options); });
  }
  void TearDown() override {
    // A test that stopped early leaves the loop parked: end it.
    service_stop_requested = true;
    sleeps.release_all();
    // A test that ran to its end has joined already. Destroying a thread that is still joinable
    // would terminate the whole test program.
    if (role.joinable()) role.join();
  }
  ServiceWorld world;
  win::Machine machine;
  ServiceRoleOptions options;
  SteppedSleep sleeps;
  std::thread role;
  std::atomic<bool> returned{false};
};

TEST_F(ServiceRoleInProcess, StoppedAtTheNextPollOfTheWaitLoop) {
  run_role();
  ASSERT_TRUE(world.controller->wait_for_statuses("PexolanService", 2, kLimit));
  // RUNNING is reported before the loop first pauses, so the second report alone does not show
  // that the loop is parked.
  ASSERT_TRUE(sleeps.wait_for_sleeps(1));
  ASSERT_EQ(world.sc({"stop", "PexolanService"}).exit_code, 0);
  // The loop is parked in its pause: STOP_PENDING only.
  EXPECT_EQ(world.controller->statuses("PexolanService"), (std::vector{kStartPending, kRunning, kStopPending}));
  EXPECT_TRUE(service_stop_requested.load());
  sleeps.release_one();
  ASSERT_TRUE(world.controller->wait_for_statuses("PexolanService", 4, kLimit));
  EXPECT_EQ(world.controller->statuses("PexolanService").back(), kStopped);
  role.join();
  EXPECT_TRUE(returned);
  // One pause in all: after the release the loop saw the flag and did not pause again. 250 ms is
  // the length it asked for, not time spent.
  EXPECT_EQ(sleeps.lengths(), std::vector<std::chrono::milliseconds>{250ms});
  // The pipe server saw the flag and ended before the role returned (its line may
  // come before or after the loop's: it runs on its own thread).
  EXPECT_TRUE(contains(world.log_text(), "] Named Pipe ServiceIPC encerrado.\n")) << world.log_text();
}

TEST_F(ServiceRoleInProcess, FailedHandlerRegistrationReportsNothingAndOpensNoPipe) {
  // Set before the role's thread starts, so its first registration meets the fault. Win32 error 5
  // appears in the log as 0x80070005, that is 0x80070000 + 5.
  win::service_faults(machine).fail(win::ServiceCall::RegisterServiceCtrlHandlerEx, win::kErrorAccessDenied);
  run_role();
  ASSERT_TRUE(eventually(
      [&] { return contains(world.log_text(), "] RegisterServiceCtrlHandlerExW falhou: Access is denied. (0x80070005)\n"); }));
  // The manager goes away: the dispatcher returns without a service having run.
  world.controller.reset();
  role.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(std::filesystem::exists(options.pipe_folder));
  EXPECT_FALSE(contains(world.log_text(), "Iniciando Named Pipe"));
  EXPECT_FALSE(contains(world.log_text(), "Reportando SERVICE_RUNNING"));
}

TEST_F(ServiceRoleInProcess, FailedStatusReportIsLoggedAndTheServiceGoesOn) {
  win::service_faults(machine).fail(win::ServiceCall::SetServiceStatus, win::kErrorInvalidHandle);
  run_role();
  // Waits for one report, not two: the failed START_PENDING never reaches the controller.
  ASSERT_TRUE(world.controller->wait_for_statuses("PexolanService", 1, kLimit));
  ASSERT_TRUE(sleeps.wait_for_sleeps(1));
  // The fault hits a single call, so the next report, RUNNING, gets through and is the first one
  // recorded.
  EXPECT_EQ(world.controller->statuses("PexolanService"), std::vector{kRunning});
  EXPECT_TRUE(contains(world.log_text(), "] SetServiceStatus(SERVICE_STATUS_CURRENT_STATE(2)) falhou: The handle is invalid. (0x80070006)\n"));
  ASSERT_EQ(world.sc({"stop", "PexolanService"}).exit_code, 0);
  sleeps.release_one();
  role.join();
  EXPECT_EQ(world.controller->statuses("PexolanService").back(), kStopped);
}

TEST(ServiceRoleSwitch, ExactArgumentAnywhere) {
  win::Machine machine;
  ServiceRoleOptions options;
  // No switch, wrong case, an added value and a single dash: each must be turned down with false,
  // at once, so no thread or controller is needed.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"pexolan"},
                                               {"pexolan", "--Service"},
                                               {"pexolan", "--service=1"},
                                               {"pexolan", "-service"}}) {
    EXPECT_FALSE(run_service_mode(args, machine, options)) << args.back();
  }
}

// A service whose last report comes just before its process ends: the report is the
// service manager's before the end is. A dispatcher of a few lines reports and ends
// at once, so the controller's reader of its link and its waiter for the process
// race; each of many starts must keep both reports.
TEST(ServiceControllerStatuses, AReportSentJustBeforeTheEndIsKept) {
  ServiceWorld world;
  const auto script = world.bin() / "report-and-end";
  // Both reports leave in one sendall and os._exit skips Python's cleanup, which keeps the gap
  // between the last report and the end as short as possible. STATUS takes decimal fields in the
  // record's order: 16 is 0x10.
  pexolan::testing::write_file(script, R"(#!/usr/bin/python3
import os, socket
link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
link.connect(os.environ["PEXOLAN_TEST_SERVICE_MANAGER"])
link.sendall(("HELLO %d PexolanService\nREGISTER PexolanService\n"
              "STATUS 16 4 1 0 0 0 0\nSTATUS 16 1 0 0 0 0 0\n" % os.getpid()).encode())
os._exit(0)
)");
  // The file is written as plain text and needs the execute permission before the controller can
  // start it.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  world.create_service(script);
  const ServiceStatusRecord running{0x10, 4, 1, 0, 0, 0, 0};
  // The comparison expects exactly two records each time, so the list must also begin anew with
  // every start.
  for (int start = 0; start < 40; ++start) {
    ASSERT_EQ(world.sc({"start", "PexolanService"}).exit_code, 0) << start;
    ASSERT_TRUE(world.controller->wait_for_exit("PexolanService", kLimit)) << start;
    EXPECT_EQ(world.controller->statuses("PexolanService"), (std::vector{running, kStopped})) << start;
  }
}

}  // namespace
}  // namespace pexolan::system
