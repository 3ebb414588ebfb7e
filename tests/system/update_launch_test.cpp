// launch_update up to the start of the package: the signature check before anything
// stops, the four stops in order, the installer through ShellExecuteW and the
// portable branch's script and its two starts, with every updater-log and error text.
#include "fixtures.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/job_object.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"
#include "system/update_launch.h"
#include "system/update_relaunch_script.h"
#include "update_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace pexolan;
using namespace pexolan::system;
using pexolan::testing::eventually;
using pexolan::testing::read_file;
using pexolan::testing::write_file;
using pexolan::testing::flipped;
using pexolan::testing::with_footer_length;
namespace fs = std::filesystem;

namespace {

// Drives launch_update with signed packages and a LaunchWorld whose hooks record the stops instead
// of stopping anything. One signer serves the whole suite, while each case gets a world under a
// folder of its own, so its calls, log and launch requests start empty. Installers go through the
// world's Machine and portable packages through its RecordingLauncher, which is why an installer
// case expects no launcher requests. Whether a package counts as newer is measured against the
// version below.
constexpr const char* kRunningVersion = "1.2.3";

// What a launch did, in the order it did it.
struct LaunchWorld {
  // The hooks capture this and point at the machine and launcher members. A world must therefore
  // stay where it was built, neither copied nor moved, and outlive the launch that uses its hooks.
  explicit LaunchWorld(const fs::path& root) : temp(root / "temp"), app(root / "app") {
    fs::create_directories(temp);
    fs::create_directories(app);
    hooks.shutdown_remote_control = [this] { calls.push_back("remote control"); };
    hooks.stop_native_screen_capture = [this] { calls.push_back("capture"); };
    hooks.stop_loopback_capture = [this] { calls.push_back("audio"); };
    hooks.set_updater_process_policy = [this] { calls.push_back("job policy"); };
    hooks.machine = &machine;
    hooks.launcher = &launcher;
    hooks.log = [this](std::string_view line) { log.emplace_back(line); };
    hooks.temp_dir = temp;
    hooks.log_file = temp / "pexolan-updater.log";
    // A fixed id lets the log line and the helper's arguments be compared with a literal 4242.
    hooks.process_id = 4242;
    hooks.running_version = kRunningVersion;
  }
  fs::path temp;
  fs::path app;
  win::Machine machine;
  win::RecordingLauncher launcher;
  UpdateLaunchHooks hooks;
  std::vector<std::string> calls;
  std::vector<std::string> log;
};

// Compared as a whole vector, so a stop that is missing, repeated or out of order fails the test.
const std::vector<std::string> kAllStops = {"remote control", "capture", "audio", "job policy"};

class UpdateLaunch : public ::testing::Test {
 protected:
  // Runs once for the suite, so all tests share the signer and its keys. The folder has to exist
  // before the signer, which is given its path.
  static void SetUpTestSuite() {
    dir_ = new pexolan::testing::TempDir();
    signer_ = new pexolan::testing::UpdateSigner(dir_->path());
    // The payload comes to 5010 bytes: 10 for the script line and 5000 letters. The signature test
    // relies on its length to place its changes, with byte 20 inside the payload and
    // payload.size() + 30 beyond it.
    std::string payload = "#!/bin/sh\n";
    for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    write_file(*dir_ / "payload", payload);
  }
  // The signer goes first because it was built on the folder's path.
  static void TearDownTestSuite() {
    delete signer_;
    delete dir_;
  }
  // Signs the shared payload and returns the bytes of the package. Each call names the same output
  // path, so tests keep the returned string and write it where they need it.
  static std::string signed_package(const std::string& kind, const std::string& version,
                                    const std::string& platform = "linux-x86_64", const std::string& key = "good") {
    return signer_->sign(*dir_ / "payload", kind, version, *dir_ / "signed", platform, key);
  }

  pexolan::testing::TempDir root_;
  static pexolan::testing::TempDir* dir_;
  static pexolan::testing::UpdateSigner* signer_;
};
pexolan::testing::TempDir* UpdateLaunch::dir_ = nullptr;
pexolan::testing::UpdateSigner* UpdateLaunch::signer_ = nullptr;

// A refusal must leave no trace: no stop called, no line logged, nothing launched and no script
// written. That is how the test shows that the signature is checked before anything else happens.
// The two good packages at the end prove that the same set-up can launch.
TEST_F(UpdateLaunch, SignatureDecidesBeforeAnythingStops) {
  const std::string good = signed_package("portable", "1.3.0");
  const std::string good_installer = signed_package("installer", "1.3.0");
  const std::string payload = read_file(*dir_ / "payload");
  const std::string bad(win::kTrustBadSignatureText);
  const std::string mismatch(win::kTrustMismatchText);
  const std::vector<win::UpdatePublicKey> good_keys{signer_->key("good")};
  struct Case {
    std::string name;
    std::string package;
    bool installer;
    std::vector<win::UpdatePublicKey> keys;
    std::string error;  // empty: launched
  };
  // Three texts separate the causes. A damaged package or one signed with another key gives the
  // bad signature text, and an empty key list has its own. The mismatch text is for a properly
  // signed package of the wrong platform, the wrong kind or a version that is not newer: with
  // 1.2.3 running, both 1.2.3 and 1.2.0 are refused.
  const std::vector<Case> cases = {
      {"unsigned", payload, false, good_keys, bad},
      {"footer cut", good.substr(0, good.size() - 5), false, good_keys, bad},
      {"length past the file's start", with_footer_length(good, static_cast<std::uint32_t>(good.size())), false,
       good_keys, bad},
      {"payload changed", flipped(good, 20), false, good_keys, bad},
      {"statement changed", flipped(good, payload.size() + 30), false, good_keys, bad},
      {"another key", good, false, {signer_->key("other")}, bad},
      {"no key configured", good, false, {}, std::string(win::kTrustNoKeyText)},
      {"another platform", signed_package("portable", "1.3.0", "windows-x86_64"), false, good_keys, mismatch},
      {"an installer where a portable one is due", good_installer, false, good_keys, mismatch},
      {"a portable one where an installer is due", good, true, good_keys, mismatch},
      {"the running version", signed_package("portable", kRunningVersion), false, good_keys, mismatch},
      {"an older version", signed_package("portable", "1.2.0"), false, good_keys, mismatch},
      {"good portable", good, false, good_keys, ""},
      {"good installer", good_installer, true, good_keys, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes a folder, so names must be unique within the test and hold no slash.
    const fs::path case_root = root_ / c.name;
    LaunchWorld world(case_root);
    world.hooks.keys = c.keys;
    const fs::path package = world.temp / (c.installer ? "Pexolan-Setup-Update.exe" : "pexolan_update.exe");
    write_file(package, c.package);
    // The scripted launch is registered under the bare file name, not the full path, and has to be
    // in place before launch_update runs. Portable cases need none, as their launcher only
    // records.
    if (c.installer) world.machine.script_launch(package.filename().string(), win::ScriptedLaunch{});
    auto launched = launch_update(world.app / "pexolan", package, c.installer, world.hooks);
    if (!c.error.empty()) {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().text(), c.error);
      EXPECT_TRUE(world.calls.empty());
      EXPECT_TRUE(world.log.empty());
      EXPECT_TRUE(world.launcher.requests().empty());
      EXPECT_FALSE(fs::exists(world.temp / kRelaunchScriptName));
      continue;
    }
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(world.calls, kAllStops);
    // Calling front() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(world.log.empty());
    EXPECT_EQ(world.log.front(), "Encerrando captura de tela, áudio e controle remoto antes da atualização...");
    EXPECT_EQ(world.launcher.requests().size(), c.installer ? 0u : 1u);
  }
}

TEST_F(UpdateLaunch, InstallerThroughShellExecute) {
  // The installer is a real program here: it writes its arguments beside itself.
  write_file(*dir_ / "installer-payload", "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit 0\n");
  // The payload ends in "exit 0" so that the shell stops there and does not read on into the
  // signature data that signing appends.
  const std::string installer = signer_->sign(*dir_ / "installer-payload", "installer", "1.3.0", *dir_ / "installer");
  struct Case {
    std::string name;
    bool consent;
    std::optional<std::string> error;
    std::string last_log;
  };
  const std::vector<Case> cases = {
      {"consent given", true, std::nullopt, "ShellExecuteW iniciado com sucesso; encerrando processo principal."},
      {"consent refused", false, "Elevação UAC recusada ou falha ao iniciar o instalador.",
       "ShellExecuteW falhou com código 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld world(root_ / c.name);
    world.hooks.keys = std::vector{signer_->key("good")};
    // Sets the machine's answer to the elevation request. A refusal shows up as code 5 in the log
    // and as the UAC text in the error.
    world.machine.set_elevation_consent(c.consent);
    const fs::path package = world.temp / "Pexolan-Setup-Update.exe";
    write_file(package, installer);
    // The script is really executed in this test, so the file needs the execute bit.
    fs::permissions(package, fs::perms::owner_all);
    auto launched = launch_update(world.app / "pexolan", package, true, world.hooks);
    EXPECT_EQ(launched.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(launched.error().text(), *c.error);
    }
    // Consent is asked for after the stops, so all four have run even when it is refused.
    EXPECT_EQ(world.calls, kAllStops);
    EXPECT_EQ(world.log, (std::vector<std::string>{
                             "Encerrando captura de tela, áudio e controle remoto antes da atualização...",
                             "Iniciando instalador NSIS silencioso com runas: " + package.string(), c.last_log}));
    // concat adds the suffix without a separator, which matches the "$0.args" the script writes
    // to. It works on a temporary copy and leaves package unchanged.
    const fs::path args = fs::path(package).concat(".args");
    if (c.consent) {
      // The installer runs as its own process, so its file may appear only after launch_update has
      // returned. Comparing the content as well waits out a file that exists but is still empty.
      EXPECT_TRUE(eventually([&] { return fs::exists(args) && read_file(args) == "/S\n"; }));
    } else {
      EXPECT_FALSE(fs::exists(args));
    }
    EXPECT_TRUE(world.launcher.requests().empty());
  }
}

// Follows the helper's start through success, one refusal and two. The scripts, the log and the
// clean-up are checked in all three cases, so they must not depend on the outcome of the start.
TEST_F(UpdateLaunch, PortableBranchWritesTheScriptsAndStartsTheHost) {
  const std::string good = signed_package("portable", "1.3.0");
  // The two sets of flags differ only in the breakaway flag: the second attempt no longer asks to
  // leave the job.
  const std::uint32_t first = win::kCreateNoWindow | win::kDetachedProcess | win::kCreateBreakawayFromJob;
  const std::uint32_t second = win::kCreateNoWindow | win::kDetachedProcess;
  EXPECT_EQ(first_helper_creation_flags(), first);
  EXPECT_EQ(second_helper_creation_flags(), second);
  struct Case {
    std::string name;
    // The number of starts in a row that the launcher refuses. One leads to the second set of
    // flags and still succeeds; two use up both attempts and give the error.
    int failed_starts;
    std::vector<std::uint32_t> flags_tried;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"first start", 0, {first}, std::nullopt},
      {"breakaway refused", 1, {first, second}, std::nullopt},
      {"both refused", 2, {first, second},
       "Falha ao iniciar processo auxiliar de atualização: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld world(root_ / c.name);
    world.hooks.keys = std::vector{signer_->key("good")};
    const fs::path package = world.temp / "pexolan_update.exe";
    write_file(package, good);
    // Stale update files beside the executable go first; others stay.
    for (const char* name : {"Pexolan-Setup-Update.exe", "PEXOLAN.UPDATE.old", "pexolan-p2p-setup-1.3.exe",
                             "pexolan-p2p-1.3.exe", "pexolan", "notes.txt"}) {
      write_file(world.app / name, "x");
    }
    // Its name resembles the stale files, but it is a folder, and the listing at the end expects
    // it to survive.
    fs::create_directories(world.app / "pexolan-setup-update.d");
    if (c.failed_starts > 0) world.launcher.fail_next_with("Permission denied (os error 13)", c.failed_starts);
    const fs::path exe = world.app / "pexolan";
    auto launched = launch_update(exe, package, false, world.hooks);
    EXPECT_EQ(launched.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(launched.error().text(), *c.error);
    }
    EXPECT_EQ(world.calls, kAllStops);

    std::vector<std::string> expected_log = {
        "Encerrando captura de tela, áudio e controle remoto antes da atualização...",
        "Iniciando helper portátil dinâmico (PID=4242, staged=" + package.string() + ", target=" + exe.string() + ")"};
    // Only the final failure is logged. When just the breakaway start is refused, the log is the
    // same as for a clean first start.
    if (c.error) expected_log.push_back("Falha ao iniciar PowerShell auxiliar: Permission denied (os error 13)");
    EXPECT_EQ(world.log, expected_log);

    const auto requests = world.launcher.requests();
    // The loop indexes flags_tried by request, so a surplus request has to end the test here.
    ASSERT_EQ(requests.size(), c.flags_tried.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Both attempts must carry the same command line and differ only in their flags. The script
      // receives the process id, the executable to replace and the package, in that order.
      EXPECT_EQ(requests[i], (win::LaunchRequest{"powershell",
                                                 {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                                  (world.temp / "pexolan_relaunch.ps1").string(), "4242", exe.string(),
                                                  package.string()},
                                                 c.flags_tried[i]}));
    }
    const std::string log_path = (world.temp / "pexolan-updater.log").string();
    EXPECT_EQ(read_file(world.temp / "pexolan_relaunch.ps1"), relaunch_powershell_script(log_path));
    EXPECT_EQ(read_file(world.temp / "pexolan_relaunch.sh"), relaunch_sh_script(log_path));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(world.app)) left.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    // Three of the six files are gone: the two setup files and PEXOLAN.UPDATE.old, which is
    // matched despite its upper case. pexolan-p2p-1.3.exe stays, as it lacks the "setup" part.
    EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "pexolan", "pexolan-p2p-1.3.exe", "pexolan-setup-update.d"}));
  }
}

// Covers failures that come after the signature check and the stops but before any start, so the
// launcher must have seen no request.
TEST_F(UpdateLaunch, PortableFailuresBeforeTheStart) {
  const std::string good = signed_package("portable", "1.3.0");
  struct Case {
    std::string name;
    // An empty path stands for the world's own app/pexolan. The bare name "pexolan" has no parent
    // folder, which is what the first case needs.
    fs::path executable;
    bool temp_missing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"executable without a folder", "pexolan", false, "Diretório do executável atual inválido"},
      {"script cannot be written", "", true,
       "Falha ao gravar script auxiliar de atualização: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld world(root_ / c.name);
    world.hooks.keys = std::vector{signer_->key("good")};
    const fs::path package = world.app / "pexolan_update.exe";
    write_file(package, good);
    // Nothing creates this folder, so writing the script fails with error 2, no such file or
    // directory.
    if (c.temp_missing) world.hooks.temp_dir = world.temp / "gone";
    auto launched = launch_update(c.executable.empty() ? world.app / "pexolan" : c.executable, package, false, world.hooks);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(), c.error);
    // The stops have happened by then.
    EXPECT_EQ(world.calls, kAllStops);
    EXPECT_TRUE(world.launcher.requests().empty());
  }
}

}  // namespace
