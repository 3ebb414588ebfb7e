// A viewer's password exchange share on arbitrary bytes: never crash; a share that is
// read is a 65-byte uncompressed point, and the verifier answers it with a share of its
// own or refuses it with a reason.
#include "fuzz_check.h"
#include "vault/pexolan_host_spake2plus.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::vault::spake2plus;
  const std::span<const std::uint8_t> share(data, size);
  const auto point = check_share(share);
  if (point) check(size == kPointBytes && data[0] == 0x04);
  Scalar w0;
  Scalar w1;
  Scalar y;
  w0.bytes.fill(0x11);
  w1.bytes.fill(0x22);
  y.bytes.fill(0x33);
  const auto outcome = verifier_respond({"ctx", "client", "server"}, w0, registration_point(w1), y, share);
  if (!outcome) {
    check(!outcome.error().text().empty());
    return 0;
  }
  check(point.has_value());
  check(check_share(outcome->own_share).has_value());
  return 0;
}
