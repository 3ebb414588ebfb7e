// SPAKE2+: RFC 9383's P-256 vector, our own password-key layer against an independent
// computation (spake2plus_vector.py), both halves talking, and the refused shares.
#include "common/encoding.h"
#include "vault/pexolan_host.h"
#include "vault/pexolan_host_spake2plus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexolan::vault::spake2plus {
namespace {

// Bad hex is recorded as a test failure and gives an empty vector, so callers must cope with a
// short result. ASSERT can't be used here because the function returns a value.
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The copy is bounded by the shorter of the two sizes. A constant of the wrong length is then
// reported as a failure without reading or writing out of bounds.
template <std::size_t N>
Secret<N> secret_hex(std::string_view text) {
  const std::vector<std::uint8_t> bytes = unhex(text);
  EXPECT_EQ(bytes.size(), N);
  Secret<N> out;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.bytes.begin());
  return out;
}

// Starts zero-filled, so input that is too short leaves trailing zeros and a recorded size
// failure.
Point point_hex(std::string_view text) {
  Point out{};
  const std::vector<std::uint8_t> bytes = unhex(text);
  EXPECT_EQ(bytes.size(), out.size());
  std::copy_n(bytes.begin(), std::min(out.size(), bytes.size()), out.begin());
  return out;
}

// A view and not a copy: the text must outlive the span. The calls here pass string literals,
// which do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 9383, Appendix C: SPAKE2+-P256-SHA256-HKDF-SHA256-HMAC-SHA256.
namespace rfc {
// Passed as the context in Names, so it feeds the transcript and every key derived from it.
constexpr std::string_view kContext = "SPAKE2+-P256-SHA256-HKDF-SHA256-HMAC-SHA256 Test Vectors";
// Both sides need w0, while w1 is given to the prover alone. The verifier gets the point kL, which
// registration_point computes from w1.
constexpr std::string_view kW0 = "bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3";
constexpr std::string_view kW1 = "7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba";
constexpr std::string_view kL =
    "04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f00bfedcbd09b2400142d40a14f2064ef31dfaa903b91d1"
    "faea7093d835966efd";
// The prover's one-time scalar, normally random. Fixing it makes the share reproducible:
// prover_share(w0, x) must give kShareP.
constexpr std::string_view kX = "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539";
constexpr std::string_view kShareP =
    "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de127727f418b5966afadfdd95a6e4591d171056b333da"
    "b97a79c7193e341727";
// The verifier's one-time scalar, from which its answer kShareV follows.
constexpr std::string_view kY = "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3";
constexpr std::string_view kShareV =
    "04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09986ab467"
    "42c798a9a68437b048";
// Z and V are the two points that both sides must reach by different routes, the prover with w1
// and x and the verifier with kL and y.
constexpr std::string_view kZ =
    "04bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56813b5337f9e4e67e2ca633117a4fbd55"
    "9946ab474356c41839";
constexpr std::string_view kV =
    "0458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b9514b82b993da8a46e664f23db7c01edc87faa530db01c2ee"
    "405230b18997f16b68";
// The full transcript that the keys come from. Comparing all of it pins down the order and
// encoding of its fields, which a mismatch in a derived key couldn't locate.
constexpr std::string_view kTT =
    "38000000000000005350414b45322b2d503235362d5348413235362d484b44462d5348413235362d484d41432d534841323536205465737420"
    "566563746f72730600000000000000636c69656e740600000000000000736572766572410000000000000004886e2f97ace46e55ba9dd724"
    "2579f2993b64e16ef3dcab95afd497333d8fa12f5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d2041000000"
    "0000000004d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b4907d60aa6bfade45008a636337f5168c64d9bd3"
    "6034808cd564490b1e656edbe7410000000000000004ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de12"
    "7727f418b5966afadfdd95a6e4591d171056b333dab97a79c7193e341727410000000000000004c0f65da0d11927bdf5d560c69e1d7d939a"
    "05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09986ab46742c798a9a68437b04841000000000000000"
    "4bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56813b5337f9e4e67e2ca633117a4fbd559"
    "946ab474356c4183941000000000000000458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b9514b82b993da8a"
    "46e664f23db7c01edc87faa530db01c2ee405230b18997f16b682000000000000000bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca"
    "77102994f23ad95491b3";
// The values from here on are derived from the transcript: the main key, a confirmation key and a
// confirmation value for each side, and the shared key handed to the caller.
constexpr std::string_view kKMain = "4c59e1ccf2cfb961aa31bd9434478a1089b56cd11542f53d3576fb6c2a438a29";
constexpr std::string_view kKConfirmP = "871ae3f7b78445e34438fb284504240239031c39d80ac23eb5ab9be5ad6db58a";
constexpr std::string_view kKConfirmV = "ccd53c7c1fa37b64a462b40db8be101cedcf838950162902054e644b400f1680";
constexpr std::string_view kConfirmP = "926cc713504b9b4d76c9162ded04b5493e89109f6d89462cd33adc46fda27527";
constexpr std::string_view kConfirmV = "9747bcc4f8fe9f63defee53ac9b07876d907d55047e6ff2def2e7529089d3e68";
constexpr std::string_view kKShared = "0c5f8ccd1413423a54f6c1fb26ff01534a87f893779c6e68666d772bfd91f3e7";
}  // namespace rfc

// Goes from the points through the transcript to the keys, so the first mismatch printed names the
// earliest stage that went wrong. EXPECT lets the later ones be reported too. own_share differs
// between the sides, so the callers check it themselves.
void expect_rfc_outcome(const Outcome& outcome) {
  EXPECT_EQ(hex_lower(outcome.z.view()), rfc::kZ);
  EXPECT_EQ(hex_lower(outcome.v.view()), rfc::kV);
  EXPECT_EQ(hex_lower(outcome.keys.transcript.view()), rfc::kTT);
  EXPECT_EQ(hex_lower(outcome.keys.k_main.view()), rfc::kKMain);
  EXPECT_EQ(hex_lower(outcome.keys.k_confirm_p.view()), rfc::kKConfirmP);
  EXPECT_EQ(hex_lower(outcome.keys.k_confirm_v.view()), rfc::kKConfirmV);
  EXPECT_EQ(hex_lower(outcome.keys.confirm_p.view()), rfc::kConfirmP);
  EXPECT_EQ(hex_lower(outcome.keys.confirm_v.view()), rfc::kConfirmV);
  EXPECT_EQ(hex_lower(outcome.keys.k_shared.view()), rfc::kKShared);
}

TEST(Spake2PlusRfcVector, BothSidesGiveTheRfcBytes) {
  // In order: the context, the prover's id and the verifier's id. Both sides must use identical
  // values, since all three go into the transcript.
  const Names names{rfc::kContext, "client", "server"};
  const Scalar w0 = secret_hex<32>(rfc::kW0);
  const Scalar w1 = secret_hex<32>(rfc::kW1);
  EXPECT_EQ(hex_lower(registration_point(w1)), rfc::kL);
  EXPECT_EQ(hex_lower(prover_share(w0, secret_hex<32>(rfc::kX))), rfc::kShareP);

  // The verifier works from w0, the registration point and its own scalar, and w1 is not passed to
  // it. The peer's share arrives as a byte vector of any length because it has yet to be
  // validated.
  auto verifier = verifier_respond(names, w0, point_hex(rfc::kL), secret_hex<32>(rfc::kY), unhex(rfc::kShareP));
  ASSERT_TRUE(verifier) << verifier.error().text();
  EXPECT_EQ(hex_lower(verifier->own_share), rfc::kShareV);
  expect_rfc_outcome(*verifier);

  // The prover repeats the run from its own secrets and the verifier's published share, and must
  // arrive at the same outcome.
  auto prover = prover_respond(names, w0, w1, secret_hex<32>(rfc::kX), unhex(rfc::kShareV));
  ASSERT_TRUE(prover) << prover.error().text();
  EXPECT_EQ(hex_lower(prover->own_share), rfc::kShareP);
  expect_rfc_outcome(*prover);
}

// Printed by tests/vault/spake2plus_vector.py (standard-library Python, no shared code).
TEST(Spake2PlusPasswordKey, MatchesTheIndependentComputation) {
  std::vector<std::uint8_t> salt;
  // The salt is the sixteen bytes 0 to 15.
  for (std::uint8_t i = 0; i < 16; ++i) salt.push_back(i);
  const auto key = derive_password_key(bytes_of("segredo"), salt);
  // ASSERT because every value below depends on this key; carrying on after a mismatch would only
  // repeat the same failure.
  ASSERT_EQ(hex_lower(key), "2aedc81e9ac5641d9bb5bd60074b67817162f7199b6ffbb08e0c5a9f841c784f");

  const Names names{"pexolan-ctrl-v1 test context", "123456789", "987654321"};
  // The two ids go into the scalars as well as the transcript, so the same password gives other
  // scalars for another pair of names.
  const PasswordScalars w = derive_password_scalars(key, names.prover_id, names.verifier_id);
  EXPECT_EQ(hex_lower(w.w0.view()), "123cc9daf7e8cbd4429f9bb2af93f2e1266f8199909bdf0dbd833c3916cccef4");
  EXPECT_EQ(hex_lower(w.w1.view()), "6182f168667a8a51817d06269146187d123c77e9b54a068b7ec5bdb6d918a053");
  const Point l = registration_point(w.w1);
  EXPECT_EQ(hex_lower(l),
            "046d3c1f7acb0aac99cb3376e25e7cf1f0e47fa9fba4cd1e7b8d06108fe69184e98eb3be06f21e9d0dcc014c05d79dde734d685f85d2"
            "cfeb1c2315bdf5a5287fd3");
  // The prover's scalar is fixed here and the verifier's below, since random ones couldn't be
  // compared with printed values.
  const Point x_share =
      prover_share(w.w0, secret_hex<32>("2d7ab945c805de727c3dfde3d42b68d2aa3bfdc4380dedacb79c05d6458613f5"));
  EXPECT_EQ(hex_lower(x_share),
            "0410ae35d2481cc4867b8502d4edb2d971bcb312ed98a562f3610e1087400d820d353fe5f83775dddc841411106f5ed02f03c5426a56"
            "83a21f7a5b29049483553f");
  auto outcome = verifier_respond(names, w.w0, l,
                                  secret_hex<32>("a1f6fa3ed5cf46e737913bbae40e567fba2068d3ca0ec398f20c774f4e5e3339"),
                                  x_share);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(hex_lower(outcome->own_share),
            "041b84a782dd7c7513113f3de62efb50d1fe477bd7c2ce2d4f3623612a6fc78b6995f06229a7cdce68f557799e9e8aa6a005e30dbf7e"
            "33cf197516f4e4f98348ee");
  // The confirmations and the shared key depend on all the earlier steps, so agreement here covers
  // Z, V and the transcript without listing them.
  EXPECT_EQ(hex_lower(outcome->keys.confirm_p.view()),
            "b9515c728f7598b4448f3b91341ee22b3f0d9e8450a1b00651101966b385eee6");
  EXPECT_EQ(hex_lower(outcome->keys.confirm_v.view()),
            "d04959e3a71b32123c0d3c031a6fc807768f7e6490e9eb4a68e3a26a49216ec0");
  EXPECT_EQ(hex_lower(outcome->keys.k_shared.view()),
            "c76d7b56871adf806dd30fcb2b3173678a2acb12a70660a8fd47609b47f4c891");
}

TEST(Spake2PlusExchange, ProverAndVerifierAgreeOnlyOnTheSamePasswordAndNames) {
  const auto key = derive_password_key(bytes_of("segredo"), bytes_of("salt-of-16-bytes"));
  // Differs from the first password only in the case of its last letter, with the same salt.
  const auto wrong = derive_password_key(bytes_of("segredO"), bytes_of("salt-of-16-bytes"));
  // Describes the verifier's side alone; the prover's key and names stay the same in every case.
  // verifier_key is a view of one of the two keys above, which outlive the table.
  struct Case {
    const char* name;
    std::span<const std::uint8_t> verifier_key;
    std::string_view verifier_context;
    std::string_view verifier_prover_id;
    bool agrees;
  };
  // Each failing row changes one input, so a refusal can be put down to that input. The last row
  // alters just the final digit of the prover's id.
  const Case cases[] = {
      {"same password and names", key, "ctx", "123456789", true},
      {"wrong password", wrong, "ctx", "123456789", false},
      {"another context", key, "ctx2", "123456789", false},
      {"another viewer id", key, "ctx", "123456780", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context isn't needed for the share and first comes in at prover_finish.
    auto start = prover_start(key, "123456789", "987654321");
    ASSERT_TRUE(start) << start.error().text();
    auto answer = verifier_answer(c.verifier_key, {c.verifier_context, c.verifier_prover_id, "987654321"},
                                  start->share);
    // The verifier answers even when the password or names differ. It can't tell from a share
    // alone, and the mismatch shows up when the prover checks the confirmation.
    ASSERT_TRUE(answer) << answer.error().text();
    auto finish = prover_finish(key, {"ctx", "123456789", "987654321"}, *start, answer->share, answer->confirm.view());
    if (c.agrees) {
      ASSERT_TRUE(finish) << finish.error().text();
      // The prover's confirmation must be the value the verifier already expects, which is how the
      // verifier later learns that the password matched.
      EXPECT_EQ(finish->confirm, answer->expected_confirm);
      EXPECT_EQ(finish->shared_key, answer->shared_key);
    } else {
      ASSERT_FALSE(finish);
      // The error is the same for a wrong password, context or id, so the prover isn't told which
      // one differed.
      EXPECT_EQ(finish.error().text(), "The verifier's confirmation does not match");
    }
  }
}

TEST(Spake2PlusExchange, RandomScalarsDiffer) {
  auto a = random_scalar();
  auto b = random_scalar();
  // Both results are checked before the dereferences below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A zero scalar would add nothing to the share, leaving just the password term, as the
  // cancelling-share test shows.
  EXPECT_NE(*a, Scalar{});
}

TEST(Spake2PlusShares, BadSharesAreRefusedWithTheReason) {
  const Point good = point_hex(rfc::kShareP);
  std::vector<std::uint8_t> off_curve(good.begin(), good.end());
  // Flips the lowest bit of y. Length and leading byte stay valid, so only the curve equation can
  // refuse it.
  off_curve.back() ^= 1;
  // The leading byte plus the 32 bytes of x, which is the size of a compressed point.
  std::vector<std::uint8_t> compressed(good.begin(), good.begin() + 33);
  compressed[0] = 0x03;  // the y of this share is odd
  std::vector<std::uint8_t> hybrid(good.begin(), good.end());
  // The form byte matches y being odd, so this is a well-formed hybrid point and is refused for
  // its form, not for bad coordinates.
  hybrid[0] = 0x07;  // SEC1's hybrid form, which OpenSSL alone would accept
  // Right length and right leading byte, but (0, 0) doesn't satisfy the P-256 equation because the
  // curve's constant term isn't zero.
  std::vector<std::uint8_t> zeros(kPointBytes, 0);
  zeros[0] = 0x04;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> share;
    std::string error;
  };
  const std::string prefix = "Invalid password exchange share: ";
  // The three kinds of refusal are length, form and curve membership. The hybrid row has 65 bytes
  // and valid coordinates, so the leading byte needs a check of its own.
  const Case cases[] = {
      {"not on the curve", off_curve, prefix + "not a point on P-256"},
      {"zero coordinates", zeros, prefix + "not a point on P-256"},
      {"the identity (SEC1's single zero byte)", {0x00},
       prefix + "expected 65 bytes (an uncompressed P-256 point), got 1"},
      {"33-byte compressed", compressed, prefix + "expected 65 bytes (an uncompressed P-256 point), got 33"},
      {"64 bytes", std::vector<std::uint8_t>(good.begin() + 1, good.end()),
       prefix + "expected 65 bytes (an uncompressed P-256 point), got 64"},
      {"hybrid form", hybrid, prefix + "not an uncompressed point"},
      {"empty", {}, prefix + "expected 65 bytes (an uncompressed P-256 point), got 0"},
  };
  const Names names{"ctx", "client", "server"};
  const Scalar w0 = secret_hex<32>(rfc::kW0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_share(c.share);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.error);
    // The verifier must return the same text as check_share, so the caller sees the real reason
    // and no exchange is completed with a bad share.
    auto verifier = verifier_respond(names, w0, point_hex(rfc::kL), secret_hex<32>(rfc::kY), c.share);
    ASSERT_FALSE(verifier);
    EXPECT_EQ(verifier.error().text(), c.error);
  }
  // The unaltered share passes, so the refusals above come from the changes made to it.
  EXPECT_TRUE(check_share(good));
}

TEST(Spake2PlusShares, AShareThatCancelsThePasswordElementIsRefused) {
  // X = w0*M makes X - w0*M the identity, so Z would be the identity whatever y is.
  const Scalar w0 = secret_hex<32>(rfc::kW0);
  // A prover share is x*P + w0*M; with x = 0 only w0*M is left.
  const Point cancelling = prover_share(w0, Scalar{});
  // The share is a proper curve point and passes the format check. The refusal therefore has to
  // come from the later test on the computed result, which is why check_share alone isn't enough.
  ASSERT_TRUE(check_share(cancelling));
  auto verifier =
      verifier_respond({"ctx", "client", "server"}, w0, point_hex(rfc::kL), secret_hex<32>(rfc::kY), cancelling);
  ASSERT_FALSE(verifier);
  EXPECT_EQ(verifier.error().text(), "Invalid password exchange share: the exchange gives the identity point");
}

}  // namespace
}  // namespace pexolan::vault::spake2plus
