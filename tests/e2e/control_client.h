// A blocking line client of the end-to-end program's control socket (e2e_control.h).
#pragma once

#include "common/json.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace pexolan::testing {

// Sends one request line and waits for one answer line, on a connection held for the object's
// lifetime. Check connected() before the first ask(), as the constructor does not report failure
// otherwise.
class ControlClient {
 public:
  explicit ControlClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~ControlClient() { ::close(fd_); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  bool connected() const { return connected_; }

  // A failed write gives null; an answer that is empty or not JSON gives a discarded value instead
  // of an exception.
  Json ask(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return Json();
    std::string answer;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') answer.push_back(c);
    return Json::parse(answer, nullptr, false);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace pexolan::testing
