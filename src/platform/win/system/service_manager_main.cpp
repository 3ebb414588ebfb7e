// pexolan-service-manager: the service manager's stand-in (service_controller.h).
//   pexolan-service-manager --socket <path>   runs a controller until its input ends
//   sc <command> <name> ...                   (called through a link named sc or sc.exe)
#include "platform/win/system/environment.h"
#include "platform/win/system/service_controller.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace pexolan::win;
  const std::string called = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (called == "sc" || called == "sc.exe") {
    auto socket = env_var(kServiceManagerSocketVariable);
    ScReply reply = run_sc_client(socket.value_or(""), args);
    std::fwrite(reply.out.data(), 1, reply.out.size(), stdout);
    return reply.exit_code;
  }
  if (args.size() != 2 || args[0] != "--socket") {
    std::cerr << "usage: pexolan-service-manager --socket <path>\n";
    return 2;
  }
  auto controller = ServiceController::start(args[1]);
  if (!controller) {
    std::cerr << controller.error().text() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  // Runs until its standard input ends (the starting test closes it).
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
