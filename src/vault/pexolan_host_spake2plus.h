// SPAKE2+ (RFC 9383, P256-SHA256-HKDF-SHA256-HMAC-SHA256) for the unattended
// password: the viewer proves it knows the password without sending it, and the host
// (the verifier) learns only whether it does.
//
// Password input: the vault's 32-byte PBKDF2 key K (derive_password_key), which the
// viewer derives from the typed password and the vault's salt.
//   w0s || w1s = HKDF-SHA256(salt empty, ikm K, info "pexolan-spake2plus-v1" ||
//                len(idProver) || idProver || len(idVerifier) || idVerifier), 80 bytes,
//   w0 = w0s mod n, w1 = w1s mod n (each 40 bytes big-endian), L = w1*G,
// where len() is the 8-byte little-endian byte length, as in the transcript.
// Everything after that is the RFC's protocol exactly: shares X = x*G + w0*M and
// Y = y*G + w0*N, Z and V, the transcript TT, K_main = SHA-256(TT), the confirmation
// keys and K_shared from HKDF, confirmV = HMAC(K_confirmV, X), confirmP =
// HMAC(K_confirmP, Y). Points are 65-byte uncompressed SEC1, scalars 32 bytes
// big-endian.
//
// Two layers: the lower one takes w0, w1 (or L) and the random scalar, so the RFC's
// test vectors can drive it; the upper one starts from K and draws its own scalars.
// Secrets (K, w0, w1, x, y, Z, V, the derived keys, the transcript) live in Secret
// values, which wipe themselves (OPENSSL_cleanse) when they go.
#pragma once

#include "common/result.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pexolan::vault::spake2plus {

inline constexpr std::size_t kPointBytes = 65;
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kPasswordKeyBytes = 32;
inline constexpr std::string_view kScalarInfoLabel = "pexolan-spake2plus-v1";

// Wipes `bytes` so the compiler cannot drop the stores.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Fixed-size bytes holding a secret, wiped on destruction.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  explicit Secret(std::span<const std::uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes.begin()); }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(bytes); }

  std::span<const std::uint8_t, N> view() const { return bytes; }
  bool operator==(const Secret&) const = default;
};

// A secret of any length (the transcript), wiped on destruction.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer() { wipe(bytes_); }

  void append(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> view() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

using Point = std::array<std::uint8_t, kPointBytes>;  // public: X, Y, L, M, N
using SecretPoint = Secret<kPointBytes>;               // Z, V
using Scalar = Secret<kScalarBytes>;                   // w0, w1, x, y: less than n
using Key = Secret<kKeyBytes>;
using PasswordKey = Secret<kPasswordKeyBytes>;

// The texts both sides bind into the exchange, as UTF-8 bytes.
struct Names {
  std::string_view context;
  std::string_view prover_id;    // the viewer's device id
  std::string_view verifier_id;  // the host's device id
};

// The RFC's fixed P-256 elements M and N, uncompressed.
const Point& point_m();
const Point& point_n();

// ---- Lower layer ------------------------------------------------------------------------

struct PasswordScalars {
  Scalar w0;
  Scalar w1;
};
// w0 and w1 from the password key and the two ids (see the head of this file).
PasswordScalars derive_password_scalars(std::span<const std::uint8_t> password_key, std::string_view prover_id,
                                        std::string_view verifier_id);
// L = w1*G.
Point registration_point(const Scalar& w1);

struct KeySchedule {
  SecretBuffer transcript;  // TT
  Key k_main;
  Key k_confirm_p;
  Key k_confirm_v;
  Key k_shared;
  Key confirm_p;  // HMAC(K_confirmP, Y): what the prover sends
  Key confirm_v;  // HMAC(K_confirmV, X): what the verifier sends
};
KeySchedule key_schedule(const Names& names, const Point& x_share, const Point& y_share, const SecretPoint& z,
                         const SecretPoint& v, const Scalar& w0);

// A peer's share as a point: exactly 65 bytes, uncompressed, on P-256. Fails with
// "Invalid password exchange share: ..." saying what is wrong.
Result<Point> check_share(std::span<const std::uint8_t> share);

struct Outcome {
  Point own_share;  // Y for the verifier, X for the prover
  SecretPoint z;
  SecretPoint v;
  KeySchedule keys;
};

// The verifier's side with its random scalar y: Y, Z = y*(X - w0*M), V = y*L and the
// key schedule. Refuses a bad X (check_share) and a Z or V that is the identity.
Result<Outcome> verifier_respond(const Names& names, const Scalar& w0, const Point& l, const Scalar& y,
                                 std::span<const std::uint8_t> prover_share);

// X = x*G + w0*M.
Point prover_share(const Scalar& w0, const Scalar& x);
// The prover's side once Y arrived: Z = x*(Y - w0*N), V = w1*(Y - w0*N) and the key
// schedule. Refuses a bad Y and a Z or V that is the identity.
Result<Outcome> prover_respond(const Names& names, const Scalar& w0, const Scalar& w1, const Scalar& x,
                               std::span<const std::uint8_t> verifier_share);

// ---- Upper layer -------------------------------------------------------------------------

// A uniformly random scalar in [1, n-1].
Result<Scalar> random_scalar();

// What the verifier keeps and answers after the prover's share.
struct VerifierAnswer {
  Point share;            // Y, sent
  Key confirm;            // confirmV, sent
  Key expected_confirm;   // confirmP, kept until the prover's confirmation arrives
  Key shared_key;         // K_shared
};
Result<VerifierAnswer> verifier_answer(std::span<const std::uint8_t> password_key, const Names& names,
                                       std::span<const std::uint8_t> prover_share);

// A small prover, for tests and tools that play the viewer (the page has its own).
struct ProverStart {
  Scalar x;
  Point share;  // X, sent
};
Result<ProverStart> prover_start(std::span<const std::uint8_t> password_key, std::string_view prover_id,
                                 std::string_view verifier_id);
struct ProverFinish {
  Key confirm;     // confirmP, sent
  Key shared_key;  // K_shared
};
// Fails with "The verifier's confirmation does not match" when confirmV is wrong, so a
// prover never sends confirmP to a host that does not know the password key.
Result<ProverFinish> prover_finish(std::span<const std::uint8_t> password_key, const Names& names,
                                   const ProverStart& start, std::span<const std::uint8_t> verifier_share,
                                   std::span<const std::uint8_t> verifier_confirm);

}  // namespace pexolan::vault::spake2plus
