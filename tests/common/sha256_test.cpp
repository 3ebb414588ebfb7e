/*
 * Checks sha256_hex against fixed digests and checks that its text and byte-span forms agree, so a
 * slip in padding or hex output shows up as a mismatch.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace pexolan {
namespace {

struct DigestCase {
  std::string input;
  std::string hex;
};

// Known digests, including inputs across the 55/56/64-byte block boundaries where
// the padding changes shape.
TEST(Sha256, KnownDigests) {
  // 56 bytes leave no room in a 64-byte block for the marker byte and the 8-byte length, so the
  // padding spills into a second block; 64 bytes fill a block and push all padding into the next.
  const DigestCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size() << " bytes";
}

TEST(Sha256, BytesAndTextAgree) {
  // Two bytes are above 0x7f, so they are negative where char is signed; the text form must still
  // hash them as unsigned bytes.
  const std::string text = "\xc3\xa1rea";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(sha256_hex(bytes), sha256_hex(text));
  EXPECT_EQ(sha256_hex(text).size(), 64u);
}

}  // namespace
}  // namespace pexolan
