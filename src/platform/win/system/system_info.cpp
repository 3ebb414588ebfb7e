#include "platform/win/system/system_info.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace pexolan::win {

std::optional<std::string> physical_dns_host_name() {
  // Host names are at most 255 bytes; one more for the terminator.
  std::array<char, 257> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  buffer.back() = '\0';
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

}  // namespace pexolan::win
