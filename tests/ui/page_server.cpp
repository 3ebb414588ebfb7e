// Serves the embedded web UI for browser tests, as the shell's loopback origin does:
// the asset table under the production content security policy on
// http://127.0.0.1:<free port>. With a folder argument it also serves that folder's
// files (a separate build of test-only entry pages, never embedded) below
// "/__test/", HTML under the same policy. Prints "origin <url>" once listening and
// runs until SIGTERM or SIGINT.
//
//   page_server [test-pages-folder]
#include "platform/webview/chromium_shell_server.h"
#include "test_page_assets.h"
#include "ui/app_config.h"
#include "ui/assets.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

using namespace pexolan;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::optional<fs::path> test_root;
  if (argc > 1) test_root = fs::path(argv[1]);
  ui::AssetServer assets(ui::embedded_assets(), std::string(ui::production_content_security_policy()));

  boost::asio::io_context io;
  webview::LoopbackServer::Hooks hooks;
  hooks.assets = [&](std::string_view path) -> std::optional<webview::Asset> {
    if (test_root && path.starts_with(testing::kTestPagePrefix)) return testing::test_page(*test_root, path);
    return assets.resolve(path);
  };
  hooks.authorize = [](std::string_view, std::string_view) { return false; };
  hooks.connected = [](const std::shared_ptr<webview::IpcConnection>&) { return webview::IpcConnection::Handlers{}; };
  auto server = webview::LoopbackServer::start(io, std::move(hooks));
  if (!server) {
    std::fprintf(stderr, "page_server: %s\n", server.error().text().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->stop();
    io.stop();
  });
  std::printf("origin %s\n", (*server)->origin().c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}
