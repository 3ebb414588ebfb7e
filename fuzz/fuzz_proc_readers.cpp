// The /proc readers (stat, cmdline, base name) over any bytes, and the sub-process
// key parser: valid UTF-8 out, never a crash.
#include "audio/audio_targets.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "platform/win/system/process_table.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using pexolan::fuzzing::check;
  if (auto stat = pexolan::win::parse_proc_stat(text)) check(pexolan::is_valid_utf8(stat->comm));
  for (const auto& arg : pexolan::win::parse_proc_cmdline(text)) check(pexolan::is_valid_utf8(arg));
  check(pexolan::is_valid_utf8(pexolan::win::process_base_name(text)));
  if (auto key = pexolan::audio::parse_sub_process_key(text)) {
    check(key->exe.find(':') == std::string::npos || text.find(':') < text.size());
    if (key->pid) check(key->sub.starts_with("pid:"));
  }
  return 0;
}
