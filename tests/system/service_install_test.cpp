// Installing, removing and querying the service over the sc stand-in; the elevated
// script run carries out the script's sc calls (tests/system/fake_powershell.sh).
#include "system/windows_service_install.h"

#include "fixtures.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"
#include "service_world.h"
#include "system/windows_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace pexolan::system {
namespace {

using namespace std::chrono_literals;
using pexolan::testing::built_program;
using pexolan::testing::read_file;
using pexolan::testing::run_process;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

// The tests compare these messages whole, so a change of wording in the service code has to be
// made here too.
constexpr const char* kNotInstalled = "Serviço do Windows ainda não instalado (necessário para acesso na tela de login).";
constexpr const char* kStoppedStatusText = "Serviço instalado, mas parado no momento.";
constexpr const char* kRunningStatusText = "Em execução (LocalSystem · acesso pré-login Winlogon e UAC habilitado).";
// A path holding every quote form PowerShell ends a single-quoted string at.
constexpr const char* kQuotedName = "pex'o\xE2\x80\x98l\xE2\x80\x99" "a\xE2\x80\x9An\xE2\x80\x9B";

// A process at medium integrity is not elevated, so install and uninstall have to go through the
// consent step, which a test can decline.
win::MachineOptions medium_integrity() {
  win::MachineOptions options;
  options.process_integrity = win::kSecurityMandatoryMediumRid;
  return options;
}

// Gives each test its own service world, script folder and simulated machine. The service
// processes are real ones, so waits depend on what they report and not on fixed sleeps.
class ServiceInstall : public ::testing::Test {
 protected:
  ServiceInstall() : machine(medium_integrity()) {
    fs::create_directories(scripts);
    ::chmod(scripts.c_str(), 0700);
    // The program's path holds every quote form; the service must be made for it.
    exe = world.dir / kQuotedName;
    // A link gives the real program the awkward name without copying it.
    fs::create_symlink(built_program("src/app/pexolan"), exe);
    // The module path is what the install takes as the service's program and what the status
    // reports as exePath.
    machine.set_module_path(exe.string());
  }
  // Stops whatever a test left running and waits for the process to end, so that it does not
  // outlive the folder it works in. Where no service exists the stop fails, and its result is
  // ignored on purpose.
  void TearDown() override {
    (void)world.sc({"stop", "PexolanService"});
    world.controller->wait_for_exit("PexolanService", 30s);
  }
  // The pause between status polls lasts until the service reports something new
  // (or its process is gone), instead of a time.
  ServiceTools tools() {
    // The requested pause is noted instead of slept, which lets a test check the number and length
    // of the polls. The callback refers to the fixture, so the tools must not be used after the
    // test.
    return ServiceTools{machine, runner, scripts, [this](std::chrono::milliseconds pause) {
                          pauses.push_back(pause);
                          const std::size_t seen = world.controller->statuses("PexolanService").size();
                          world.controller->wait_for_change("PexolanService", seen, 10s);
                        }};
  }
  // A program the service manager can start in place of the real one.
  void use_program(const fs::path& program) { machine.set_module_path(program.string()); }

  // The world has to stay the first member: the script folder and the runner below are initialised
  // from its paths, and it is destroyed after them.
  pexolan::testing::ServiceWorld world;
  fs::path scripts = world.dir / "private";
  win::Machine machine;
  win::SystemRunner runner{{{"sc", world.bin() / "sc"}}};
  fs::path exe;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(ServiceInstall, StatusOfAMissingAndOfAManualStoppedService) {
  ServiceStatus missing = query_windows_service_status(tools());
  // The whole text is compared, so the key order counts as well. The program path is filled in
  // even when no service exists, while the account stays empty.
  EXPECT_EQ(missing.to_json().dump(),
            nlohmann::ordered_json({{"installed", false}, {"running", false}, {"startType", "NOT_INSTALLED"},
                                    {"account", ""}, {"exePath", exe.string()}, {"message", kNotInstalled}})
                .dump());
  // A service made this way starts on demand, hence MANUAL; one made by the install reports
  // AUTO_START.
  world.create_service(exe);
  ServiceStatus manual = query_windows_service_status(tools());
  EXPECT_TRUE(manual.installed);
  EXPECT_FALSE(manual.running);
  EXPECT_EQ(manual.start_type, "MANUAL");
  EXPECT_EQ(manual.account, "LocalSystem");
  EXPECT_EQ(manual.message, kStoppedStatusText);
}

TEST_F(ServiceInstall, InstallRunsTheServiceForThisProgramAndUninstallRemovesIt) {
  auto installed = install_windows_service(tools());
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(installed->running);
  EXPECT_EQ(installed->start_type, "AUTO_START");
  EXPECT_EQ(installed->account, "LocalSystem");
  EXPECT_EQ(installed->message, kRunningStatusText);
  auto config = world.sc({"qc", "PexolanService"});
  // The quotes around the path and the --service argument are part of the match, and the line
  // break shows that nothing follows them. The path must appear with its quote characters single
  // again, not doubled as in a script.
  EXPECT_NE(config.out.find("BINARY_PATH_NAME   : \"" + exe.string() + "\" --service\n"), std::string::npos) << config.out;
  // Neither script nor error file is left behind.
  EXPECT_TRUE(fs::is_empty(scripts));
  // The service answers on its pipe.
  auto ping = run_process("/bin/sh", {"-c", "printf PING | socat -t 30 - UNIX-CONNECT:\"$0\"", world.pipe_socket().string()});
  EXPECT_EQ(ping.out, "PONG PexolanService\n");

  // A running service is marked for deletion and goes once its process has stopped.
  auto removed = uninstall_windows_service(tools());
  ASSERT_TRUE(removed) << removed.error().text();
  // The wait has to come before the query, because until the process is gone the service would
  // still be found.
  EXPECT_TRUE(world.controller->wait_for_exit("PexolanService", 30s));
  EXPECT_FALSE(query_windows_service_status(tools()).installed);
  // Asks sc directly, so the removal does not rest on the status code under test alone.
  EXPECT_NE(world.sc({"qc", "PexolanService"}).exit_code, 0);
  EXPECT_TRUE(fs::is_empty(scripts));
}

TEST_F(ServiceInstall, AlreadyRunningStartCountsAsSuccess) {
  pexolan::testing::ScopedEnv twice("FAKE_PS_START_TWICE", "1");
  auto installed = install_windows_service(tools());
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(installed->running);
}

TEST_F(ServiceInstall, StartFailureAnswersWithTheErrorFileText) {
  const auto quitter = world.dir / "quits.sh";
  // The script exits at once without ever reporting to the service manager, which makes sc start
  // fail with 1053.
  write_file(quitter, "#!/bin/sh\nexit 3\n");
  ::chmod(quitter.c_str(), 0755);
  use_program(quitter);
  auto installed = install_windows_service(tools());
  ASSERT_FALSE(installed);
  const std::string text = installed.error().text();
  EXPECT_TRUE(text.starts_with("Falha ao iniciar PexolanService: sc start falhou (1053): [SC] StartService FAILED 1053:"))
      << text;
  EXPECT_NE(text.find("STATE              : 1  STOPPED"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_FALSE(fs::exists(scripts / "pexolan-service-install.err"));
  // A failed start is answered straight away, without polling for a state that cannot come.
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ServiceInstall, ServiceThatNeverRunsAnswersAfterThirtyThreePolls) {
  // The stub can be started, so the script run succeeds, but the service does not reach RUNNING
  // and the install has to give up by itself.
  use_program(built_program("tests/system/service_stub"));
  auto installed = install_windows_service(tools());
  ASSERT_FALSE(installed);
  const std::string prefix = "PexolanService não atingiu o estado RUNNING em 10s. Verifique " +
                             service_log_path().string() + ". Detalhes:\n";
  const std::string text = installed.error().text();
  // An ASSERT, because substr below would throw if the text were shorter than the prefix.
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string details = text.substr(prefix.size());
  EXPECT_TRUE(details.starts_with("SERVICE_NAME: PexolanService\n")) << details;
  // 33 pauses of 300 ms make 9.9 s, the most that fits in the 10 s named in the message; one more
  // would make 10.2 s.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(33, 300ms));
}

TEST_F(ServiceInstall, DeclinedElevationChangesNothing) {
  machine.set_elevation_consent(false);
  auto installed = install_windows_service(tools());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(),
            "Elevação UAC recusada ou falhou (The operation was canceled by the user. (0x800704C7)).");
  EXPECT_FALSE(query_windows_service_status(tools()).installed);
  // The script stays for the user to look at.
  EXPECT_TRUE(fs::exists(scripts / "pexolan-service-install.ps1"));
  // Nothing is installed here, yet the refusal is still an error: elevation is asked for first.
  // With consent given, the same call succeeds.
  auto removed = uninstall_windows_service(tools());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(),
            "Elevação UAC recusada ou falhou (The operation was canceled by the user. (0x800704C7)).");
}

TEST_F(ServiceInstall, UninstallOfNothingSucceeds) {
  auto removed = uninstall_windows_service(tools());
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(removed->message, kNotInstalled);
}

TEST_F(ServiceInstall, UnwritableScriptFolderAnswersWithTheWriteError) {
  ServiceTools broken = tools();
  // The folder is not created on demand, so writing the script fails before any elevation is asked
  // for.
  broken.temp_dir = world.dir / "absent";
  EXPECT_EQ(install_windows_service(broken).error().text(),
            "Falha ao gravar script de instalação do serviço: No such file or directory (os error 2)");
  EXPECT_EQ(uninstall_windows_service(broken).error().text(),
            "Falha ao gravar script de remoção: No such file or directory (os error 2)");
}

// At high integrity there is no consent step, and PowerShell goes through the ordinary runner,
// where the exact command can be checked.
TEST(ServiceElevatedRun, AlreadyElevatedRunsPowerShellDirectlyWithoutAWindow) {
  win::MachineOptions options;
  options.process_integrity = win::kSecurityMandatoryHighRid;
  win::Machine machine(options);
  // Exit code 7 must come back as a value: a script that fails is not an error of starting it, and
  // the caller decides what the code means.
  win::RecordingRunner recording([](const win::RunRequest&) { return win::RunOutput{7, "out", "err"}; });
  ServiceTools tools{machine, recording, "/unused"};
  // The script need not exist, since the recording runner starts nothing.
  auto code = run_elevated_powershell(tools, "/private/pexolan-service-install.ps1");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7u);
  ASSERT_EQ(recording.requests().size(), 1u);
  EXPECT_EQ(recording.requests()[0],
            (win::RunRequest{"powershell",
                             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                              "/private/pexolan-service-install.ps1"},
                             win::kCreateNoWindow}));
  // The system runner refuses PowerShell here.
  win::SystemRunner system_runner;
  ServiceTools refused{machine, system_runner, "/unused"};
  EXPECT_EQ(run_elevated_powershell(refused, "/x.ps1").error().text(),
            "Falha ao executar PowerShell elevado: No such file or directory (os error 2)");
}

TEST(ServiceScripts, MatchTheGoldenFilesByteForByte) {
  const fs::path golden = fs::path(PEXOLAN_TEST_SOURCE_DIR) / "golden";
  // Both paths carry all five quote forms, so the comparison covers the quoting of the program and
  // of the error file. As bytes are compared, a changed line ending or encoding fails too.
  EXPECT_EQ(install_script_text(std::string("C:\\Apps\\") + kQuotedName + "\\pexolan.exe",
                                std::string("C:\\Temp\\") + kQuotedName + "\\pexolan-service-install.err"),
            read_file(golden / "pexolan-service-install.ps1"));
  // The removal script takes no path, so its text is the same on every machine.
  EXPECT_EQ(uninstall_script_text(), read_file(golden / "pexolan-service-uninstall.ps1"));
}

}  // namespace
}  // namespace pexolan::system
