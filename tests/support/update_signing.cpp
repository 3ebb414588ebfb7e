/*
 * Makes Ed25519 key pairs with openssl on demand and runs the signing script with them, so tests
 * get packages and the public keys that match. Asking for a key or a signature goes through the
 * same lookup by name, which creates the pair once and remembers it. Two free functions then
 * damage a finished package in a controlled way.
 */
#include "update_signing.h"

#include "common/encoding.h"
#include "fixtures.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace pexolan::testing {

fs::path UpdateSigner::pem(const std::string& name) {
  const fs::path path = folder_ / (name + ".pem");
  if (keys_.contains(name)) return path;
  EXPECT_EQ(run_process("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", path.string()}).exit_code, 0);
  const fs::path der = folder_ / (name + ".der");
  EXPECT_EQ(run_process("/usr/bin/openssl",
                        {"pkey", "-in", path.string(), "-pubout", "-outform", "DER", "-out", der.string()})
                .exit_code,
            0);
  // The DER form of an Ed25519 public key ends with its 32 raw bytes, after a fixed header.
  const std::string spki = read_file(der);
  auto keys = spki.size() >= 32 ? win::parse_update_public_keys(base64_encode(std::string_view(spki).substr(spki.size() - 32)))
                                : Result<std::vector<win::UpdatePublicKey>>(fail("no key"));
  EXPECT_TRUE(keys && keys->size() == 1);
  // A failed generation is stored too, as an empty key, so later calls do not retry it.
  keys_[name] = keys && !keys->empty() ? keys->front() : win::UpdatePublicKey{};
  return path;
}

win::UpdatePublicKey UpdateSigner::key(const std::string& name) {
  // This must come first: indexing the map with a new name would insert an empty key that then
  // counts as made.
  pem(name);
  return keys_[name];
}

std::string UpdateSigner::sign(const fs::path& payload, const std::string& kind, const std::string& version,
                               const fs::path& out, const std::string& platform, const std::string& key_name) {
  auto done = run_process(std::string(PEXOLAN_SOURCE_DIR) + "/scripts/sign-update",
                          {pem(key_name).string(), payload.string(), kind, version, out.string(), platform});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  return read_file(out);
}

std::string with_footer_length(std::string package, std::uint32_t length) {
  const std::size_t at = package.size() - win::kPackageFooterBytes;
  // Little-endian, in the footer's first four bytes: 300 is written as 2C 01 00 00. The package
  // must be at least a footer long.
  for (int i = 0; i < 4; ++i) package[at + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return package;
}

std::string flipped(std::string package, std::size_t at) {
  package[at] = static_cast<char>(package[at] ^ 0x01);
  return package;
}

}  // namespace pexolan::testing
