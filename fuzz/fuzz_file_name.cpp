// The file-name rule on any bytes: an accepted name is 1 to 180 bytes of UTF-8, not
// "." or "..", without path separators, reserved characters or control characters.
#include "common/utf8.h"
#include "files/chat_files.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!pexolan::files::check_file_name(name)) return 0;
  using pexolan::fuzzing::check;
  check(!name.empty() && name.size() <= pexolan::files::kMaxFileNameBytes);
  check(name != "." && name != "..");
  check(pexolan::is_valid_utf8(name));
  check(name.find_first_of(std::string_view("\\/:*?\"<>|\0\t\n\x7f", 14)) == std::string_view::npos);
  return 0;
}
