/*
 * Gets bytes from the kernel's generator, makes hex tokens of them and compares secrets; a token
 * is returned only when its whole buffer was filled.
 */
#include "common/token.h"

#include "common/encoding.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pexolan {

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      return fail(fmt::format("random generator failed: {} (os error {})", std::strerror(errno), errno));
    }
    // getrandom may deliver fewer bytes than asked for; the loop then requests the rest.
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<std::string> random_token_hex() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto r = fill_random(bytes); !r) return r.error();
  return hex_lower(bytes);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  // OR keeps each differing bit, so the loop runs to the end wherever the first difference lies.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace pexolan
