// Any bytes as an update package's footer (against any file size) and as its signed
// statement: the parts always lie inside the file, and a statement that reads has
// one written form, the bytes it was read from.
#include "fuzz_check.h"
#include "platform/win/system/trust.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::win;
  using pexolan::fuzzing::check;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (size >= 8 + kPackageFooterBytes) {
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, sizeof file_size);
    const auto trailer = read_package_footer(file_size, std::span(data + 8, kPackageFooterBytes));
    if (trailer) {
      check(trailer->statement_size >= 1 && trailer->statement_size <= kMaxPackageStatementBytes);
      check(trailer->payload_size + trailer->statement_size + kPackageSignatureBytes + kPackageFooterBytes == file_size);
      check(trailer->signature_offset == trailer->statement_offset + trailer->statement_size);
    }
  }

  if (const auto statement = parse_update_statement(bytes)) {
    check(update_statement_text(*statement) == bytes);
    check(!statement->version.empty() && statement->version.size() <= 64);
    check(statement->sha256.size() == 64);
  }

  if (const auto keys = parse_update_public_keys(bytes)) check(keys->size() <= size / 4 + 1);
  return 0;
}
