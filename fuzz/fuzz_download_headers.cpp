// The headers of a raw-body download write: any names and values. An accepted pair is
// an id of 1 to 80 printable characters and an offset written in decimal digits.
#include "files/chat_files.h"
#include "fuzz_check.h"

#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lines "name\0value" separated by "\n".
  std::map<std::string, std::string> headers;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::size_t split = line.find('\0');
    if (split != std::string::npos) headers[line.substr(0, split)] = line.substr(split + 1);
    at = end + 1;
  }
  auto read = pexolan::files::read_raw_chunk_headers(headers);
  if (read) {
    pexolan::fuzzing::check(!read->id.empty() && read->id.size() <= pexolan::files::kMaxDownloadIdChars);
    for (unsigned char c : read->id) pexolan::fuzzing::check(c == '\t' || (c >= 32 && c <= 126));
  }
  return 0;
}
