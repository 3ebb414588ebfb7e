// The real web-view shell for the page's browser tests: the Chromium shell, headless,
// with one window "main" on a page of its asset origin (the embedded web UI, and the
// test pages below "/__test/" as page_server serves them), its plugin permissions
// the application's own. Its browser also listens for DevTools on 127.0.0.1 for the
// test's own client. Prints "devtools <port>" and "origin <url>" once the window is
// open and runs until SIGTERM or SIGINT. Commands of the page are answered as unknown.
//
//   shell_page_host TEST_PAGES_DIR PAGE
#include "platform/webview/chromium_shell.h"
#include "platform/webview/invocation_support.h"
#include "platform/win/system/launcher.h"
#include "test_page_assets.h"
#include "ui/app_config.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace pexolan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The DevTools port the browser wrote into its profile, once it listens.
std::optional<std::string> devtools_port(const fs::path& profile) {
  std::ifstream in(profile / "DevToolsActivePort");
  std::string port;
  if (!in || !std::getline(in, port) || port.empty()) return std::nullopt;
  return port;
}

int fail_with(const std::string& text) {
  std::fprintf(stderr, "shell_page_host: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail_with("usage: shell_page_host TEST_PAGES_DIR PAGE");
  const fs::path test_root = argv[1];
  const std::string page = argv[2];

  // The signals are waited for here; every thread started below inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  char folder[] = "/tmp/shell-page-host-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return fail_with("cannot make a profile folder");
  const fs::path profile = fs::path(folder) / "browser";

  auto context = ui::build_app_config();
  if (!context) return fail_with(context.error().text());
  webview::ShellConfig config = ui::make_shell_config(*context);
  webview::AssetResolver embedded = config.assets;
  config.assets = [embedded, test_root](std::string_view path) -> std::optional<webview::Asset> {
    if (path.starts_with(testing::kTestPagePrefix)) return testing::test_page(test_root, path);
    return embedded(path);
  };
  webview::WindowConfig main;
  main.label = "main";
  main.title = "Pexolan - Acesso Remoto";
  main.url = page;
  main.width = 1220;
  main.height = 780;
  config.windows = {main};
  config.browser_arguments = {"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1"};

  win::RecordingLauncher opener;
  webview::ChromiumOptions options;
  options.profile_dir = profile;
  options.mode = webview::ChromiumOptions::Mode::Headless;
  webview::ChromiumShell shell(options, opener);
  shell.set_command_handler(
      [](webview::Invocation invocation) { invocation.reply->reject(webview::command_not_found_text(invocation.command)); });
  Result<int> outcome = 0;
  std::thread ui([&] { outcome = shell.run(config, [] {}); });

  int code = 0;
  std::optional<std::string> port;
  if (shell.wait_until_running(60s)) {
    for (int i = 0; i < 600 && !(port = devtools_port(profile)); ++i) std::this_thread::sleep_for(50ms);
  }
  if (port) {
    std::printf("devtools %s\norigin %s\n", port->c_str(), shell.origin().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } else {
    code = 1;
  }
  shell.exit(0);
  ui.join();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!outcome) return fail_with(outcome.error().text());
  if (code != 0) return fail_with("the shell's browser opened no DevTools port");
  return 0;
}
