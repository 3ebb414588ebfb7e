// SPAKE2+ on P-256 with OpenSSL's group arithmetic, HKDF (EVP_KDF) and HMAC (EVP_MAC).
#include "vault/pexolan_host_spake2plus.h"

#include "common/panic.h"
#include "common/sha256.h"
#include "common/token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace pexolan::vault::spake2plus {

namespace {

// Runs both sides of the password exchange over byte spans, with OpenSSL objects kept inside each
// call. The upper functions turn the password key into w0 and w1, draw a scalar and hand over to
// verifier_respond or prover_respond. Those strip the mask from the peer's share, compute Z and V,
// and feed both shares through key_schedule, which yields the confirmation values and the shared
// key. Bad peer input comes back as an error, while an OpenSSL call that should not fail ends in a
// panic. The prover must call prover_start before prover_finish, with the same password key and
// ids in both; no state is kept between calls.
constexpr std::uint8_t kUncompressedPrefix = 0x04;
constexpr std::size_t kWideScalarBytes = 40;  // reduced mod n, so w0 and w1 are near uniform
// The two info strings keep the HKDF outputs drawn from the same k_main independent of each other.
// Both sides must use identical bytes or their keys differ.
constexpr std::string_view kConfirmationKeysInfo = "ConfirmationKeys";
constexpr std::string_view kSharedKeyInfo = "SharedKey";
constexpr std::string_view kShareError = "Invalid password exchange share: ";

// RFC 9383's M and N for P-256 (their compressed forms 02886e2f... and 03d8bbd6...).
constexpr Point kM = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f,
    0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b,
    0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
constexpr Point kN = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07,
    0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b,
    0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

// Only a view of the text, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL failing where no input of ours can make it fail (allocation): not a
// condition the callers could answer sensibly.
[[noreturn]] void openssl_failed(std::string_view what) { panic(fmt::format("SPAKE2+: {} failed", what)); }

// OpenSSL reports success as exactly 1; some calls fail with 0 and others with a negative value,
// so anything but 1 counts as failure.
void require(int ok, std::string_view what) {
  if (ok != 1) openssl_failed(what);
}

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
// Clears the coordinates before freeing, because Z, V and the unmasked shares pass through such
// points.
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
// Clears the digits before freeing, since these numbers hold w0, w1, x and y.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The curve and the scratch space of one computation.
class Curve {
 public:
  // The secure context takes its temporaries from OpenSSL's secure heap when one has been set up,
  // as intermediate values here depend on secret scalars.
  Curve() : group_(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), ctx_(BN_CTX_secure_new()) {
    if (!group_ || !ctx_) openssl_failed("P-256 set-up");
  }

  const EC_GROUP* group() const { return group_.get(); }
  // Handed out from const methods although OpenSSL writes to it, so one Curve must not be used by
  // two threads at once. The functions below that are not given a Curve build their own local one.
  BN_CTX* ctx() const { return ctx_.get(); }
  const BIGNUM* order() const { return EC_GROUP_get0_order(group_.get()); }

  PointPtr new_point() const {
    PointPtr p(EC_POINT_new(group()));
    if (!p) openssl_failed("EC_POINT_new");
    return p;
  }

  // A secret scalar, for constant-time multiplication.
  BnPtr scalar(std::span<const std::uint8_t> big_endian) const {
    BnPtr n(BN_secure_new());
    if (!n || BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), n.get()) == nullptr) {
      openssl_failed("BN_bin2bn");
    }
    // Must be set before the number reaches a multiplication; OpenSSL reads the flag to choose
    // code whose timing does not follow the value.
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
  }

  // Parses a 65-byte uncompressed point; nullptr when it is not on the curve.
  PointPtr parse(std::span<const std::uint8_t, kPointBytes> bytes) const {
    PointPtr p = new_point();
    if (EC_POINT_oct2point(group(), p.get(), bytes.data(), bytes.size(), ctx()) != 1) return nullptr;
    // P-256 has cofactor 1, so a point that is on the curve and not the identity lies in the
    // prime-order group, and no further subgroup test is needed.
    if (EC_POINT_is_on_curve(group(), p.get(), ctx()) != 1 || EC_POINT_is_at_infinity(group(), p.get())) {
      return nullptr;
    }
    return p;
  }

  // A point known to be valid (our constants, our own results).
  PointPtr trusted(const Point& bytes) const {
    // Failure here is a panic and not an error, so bytes from a peer have to pass check_share
    // first, as unblind does.
    PointPtr p = parse(bytes);
    if (!p) openssl_failed("a fixed point");
    return p;
  }

  // k*G (generator) or k*P, each with one scalar so OpenSSL takes its constant-time path.
  PointPtr mul_generator(const BIGNUM* k) const {
    PointPtr r = new_point();
    require(EC_POINT_mul(group(), r.get(), k, nullptr, nullptr, ctx()), "EC_POINT_mul");
    return r;
  }
  PointPtr mul(const EC_POINT* p, const BIGNUM* k) const {
    PointPtr r = new_point();
    require(EC_POINT_mul(group(), r.get(), nullptr, p, k, ctx()), "EC_POINT_mul");
    return r;
  }
  PointPtr add(const EC_POINT* a, const EC_POINT* b) const {
    PointPtr r = new_point();
    require(EC_POINT_add(group(), r.get(), a, b, ctx()), "EC_POINT_add");
    return r;
  }
  // a - b
  PointPtr subtract(const EC_POINT* a, const EC_POINT* b) const {
    // EC_POINT_invert works in place, so a copy is negated and the caller's b stays as it was.
    PointPtr negated(EC_POINT_dup(b, group()));
    if (!negated) openssl_failed("EC_POINT_dup");
    require(EC_POINT_invert(group(), negated.get(), ctx()), "EC_POINT_invert");
    return add(a, negated.get());
  }

  bool is_identity(const EC_POINT* p) const { return EC_POINT_is_at_infinity(group(), p) == 1; }

  // Uncompressed encoding of a point that is not the identity.
  template <class Out>
  void encode(const EC_POINT* p, Out& out) const {
    // The identity encodes as one byte instead of 65, so the size comparison turns it into a
    // panic. That is why take_secret_points tests for the identity before encoding.
    if (EC_POINT_point2oct(group(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx()) != out.size()) {
      openssl_failed("EC_POINT_point2oct");
    }
  }

 private:
  std::unique_ptr<EC_GROUP, GroupFree> group_;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
};

// Returns a plain array that nothing wipes, so it suits public points such as shares and L. Z and
// V are encoded straight into Secret storage instead.
Point encode_point(const Curve& curve, const EC_POINT* p) {
  Point out{};
  curve.encode(p, out);
  return out;
}

// The 8-byte little-endian length, then the bytes.
void append_field(SecretBuffer& out, std::span<const std::uint8_t> bytes) {
  // The two bytes "ab" become 02 00 00 00 00 00 00 00 61 62. The length keeps neighbouring fields
  // apart: without it the ids "ab" and "c" would give the same bytes as "a" and "bc".
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = bytes.size();
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.append(length);
  out.append(bytes);
}

// HKDF-SHA256 with an empty salt.
void hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) openssl_failed("EVP_KDF_fetch(HKDF)");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) openssl_failed("EVP_KDF_CTX_new");
  char digest[] = "SHA256";
  // No mode is set, so OpenSSL runs extract and then expand, and with no salt given HKDF uses a
  // block of zeros. The parameters only point at ikm and info, which therefore have to stay alive
  // until the derive call. A digest size of 0 makes OpenSSL take the string's length.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF");
}

Key hmac_sha256(const Key& key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) openssl_failed("EVP_MAC_fetch(HMAC)");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) openssl_failed("EVP_MAC_CTX_new");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  require(EVP_MAC_init(ctx.get(), key.bytes.data(), key.bytes.size(), params), "EVP_MAC_init");
  require(EVP_MAC_update(ctx.get(), message.data(), message.size()), "EVP_MAC_update");
  Key out;
  std::size_t written = 0;
  require(EVP_MAC_final(ctx.get(), out.bytes.data(), &written, out.bytes.size()), "EVP_MAC_final");
  // A full SHA-256 tag is 32 bytes; a shorter one would leave zeros at the end of the key, so it
  // is treated as a failure.
  if (written != out.bytes.size()) openssl_failed("EVP_MAC_final");
  return out;
}

// int(wide) mod n, as 32 bytes big-endian.
Scalar reduce(const Curve& curve, std::span<const std::uint8_t> wide) {
  BnPtr value = curve.scalar(wide);
  BnPtr reduced(BN_secure_new());
  if (!reduced) openssl_failed("BN_secure_new");
  // BN_nnmod gives a result from 0 to n-1. As n is below 2^256, that always fits the 32 bytes
  // written next.
  require(BN_nnmod(reduced.get(), value.get(), curve.order(), curve.ctx()), "BN_nnmod");
  Scalar out;
  // Pads on the left to the full width, so the value 5 becomes 31 zero bytes and then 05. Without
  // the padding, small values would shift the fixed-width scalar.
  if (BN_bn2binpad(reduced.get(), out.bytes.data(), static_cast<int>(out.bytes.size())) < 0) {
    openssl_failed("BN_bn2binpad");
  }
  return out;
}

// k*G + w0*fixed: a share (fixed is M for the prover, N for the verifier).
Point make_share(const Curve& curve, const Scalar& k, const Scalar& w0, const Point& fixed) {
  BnPtr k_bn = curve.scalar(k.view());
  BnPtr w0_bn = curve.scalar(w0.view());
  // The temporary point from trusted lives until the end of this full expression, long enough for
  // mul to read it.
  PointPtr blind = curve.mul(curve.trusted(fixed).get(), w0_bn.get());
  return encode_point(curve, curve.add(curve.mul_generator(k_bn.get()).get(), blind.get()).get());
}

// share - w0*fixed: the peer's share with its password element taken out.
Result<PointPtr> unblind(const Curve& curve, std::span<const std::uint8_t> share, const Scalar& w0, const Point& fixed) {
  // Size, prefix and curve membership are settled here, so the trusted call below cannot panic on
  // the peer's bytes and callers may copy exactly 65 bytes once this function has succeeded.
  auto checked = check_share(share);
  if (!checked) return checked.error();
  PointPtr peer = curve.trusted(*checked);
  BnPtr w = curve.scalar(w0.view());
  PointPtr blind = curve.mul(curve.trusted(fixed).get(), w.get());
  // The result can still be the identity, namely when the share equals w0*fixed. It is not refused
  // here; take_secret_points catches it, because any multiple of the identity is the identity too.
  return curve.subtract(peer.get(), blind.get());
}

// Z and V from their points; the identity is refused, since it would make the key
// independent of the password.
Result<void> take_secret_points(const Curve& curve, const EC_POINT* z, const EC_POINT* v, Outcome& out) {
  // Both points are tested before either is written, so a refusal leaves out.z and out.v
  // untouched.
  if (curve.is_identity(z) || curve.is_identity(v)) {
    return fail(std::string(kShareError) + "the exchange gives the identity point");
  }
  curve.encode(z, out.z.bytes);
  curve.encode(v, out.v.bytes);
  return ok();
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // An empty vector may have a null data pointer, so the call is skipped for empty spans.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this test a self-move would wipe the buffer's own content. Otherwise the old bytes are
  // cleared first, because the move assignment may free their storage.
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// The bytes passed in must not be a view of this same buffer, since growing wipes the old storage
// before the insert reads from it.
void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  // Growing by hand, so no copy of the secret is left behind in a freed buffer.
  if (bytes_.size() + bytes.size() > bytes_.capacity()) {
    std::vector<std::uint8_t> grown;
    // At least doubles, so many small fields cause few copies. With a capacity of 21 and 8 bytes
    // to add, 29 bytes are needed and 42 are reserved.
    grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + bytes.size()));
    grown.assign(bytes_.begin(), bytes_.end());
    wipe(bytes_);
    // After the swap the wiped old storage belongs to grown and is freed at the end of this block.
    bytes_.swap(grown);
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

const Point& point_m() { return kM; }
const Point& point_n() { return kN; }

// Binding both ids into the info means the same password key gives different scalars for another
// pair of devices, or for the same pair with the roles exchanged. Both sides must pass the ids in
// the same prover, verifier order.
PasswordScalars derive_password_scalars(std::span<const std::uint8_t> password_key, std::string_view prover_id,
                                        std::string_view verifier_id) {
  SecretBuffer info;
  // The label goes in without a length field; only the ids have one. With two 9-byte ids the info
  // is 21 + 17 + 17 = 55 bytes.
  info.append(bytes_of(kScalarInfoLabel));
  append_field(info, bytes_of(prover_id));
  append_field(info, bytes_of(verifier_id));
  Secret<2 * kWideScalarBytes> wide;
  hkdf(password_key, info.view(), wide.bytes);
  const Curve curve;
  const std::span<const std::uint8_t> all = wide.view();
  // The 80 bytes are split in half: the first 40 become w0 and the last 40 become w1.
  return PasswordScalars{reduce(curve, all.first(kWideScalarBytes)), reduce(curve, all.last(kWideScalarBytes))};
}

Point registration_point(const Scalar& w1) {
  const Curve curve;
  BnPtr w = curve.scalar(w1.view());
  return encode_point(curve, curve.mul_generator(w.get()).get());
}

// Both sides must arrive at identical bytes here, so the order of the fields is part of the
// protocol, and x_share is the prover's share whichever side is calling. The six point fields take
// 73 bytes each and w0 takes 40, so the transcript is 502 bytes plus the lengths of the three
// names.
KeySchedule key_schedule(const Names& names, const Point& x_share, const Point& y_share, const SecretPoint& z,
                         const SecretPoint& v, const Scalar& w0) {
  KeySchedule keys;
  append_field(keys.transcript, bytes_of(names.context));
  append_field(keys.transcript, bytes_of(names.prover_id));
  append_field(keys.transcript, bytes_of(names.verifier_id));
  append_field(keys.transcript, kM);
  append_field(keys.transcript, kN);
  append_field(keys.transcript, x_share);
  append_field(keys.transcript, y_share);
  append_field(keys.transcript, z.view());
  append_field(keys.transcript, v.view());
  append_field(keys.transcript, w0.view());
  std::array<std::uint8_t, 32> digest = sha256(keys.transcript.view());
  keys.k_main = Key(digest);
  // The digest is the main key in a plain array, which does not clear itself the way Key does.
  wipe(digest);
  Secret<2 * kKeyBytes> confirmation;
  hkdf(keys.k_main.view(), bytes_of(kConfirmationKeysInfo), confirmation.bytes);
  // One 64-byte output is cut in two: bytes 0 to 31 key the prover's confirmation, bytes 32 to 63
  // the verifier's.
  keys.k_confirm_p = Key(confirmation.view().first<kKeyBytes>());
  keys.k_confirm_v = Key(confirmation.view().last<kKeyBytes>());
  hkdf(keys.k_main.view(), bytes_of(kSharedKeyInfo), keys.k_shared.bytes);
  // Each confirmation covers the other side's share, so a matching value shows that its sender
  // received that share and derived the same keys.
  keys.confirm_p = hmac_sha256(keys.k_confirm_p, y_share);
  keys.confirm_v = hmac_sha256(keys.k_confirm_v, x_share);
  return keys;
}

Result<Point> check_share(std::span<const std::uint8_t> share) {
  // Comes before share[0] is read, so an empty share is reported as "got 0" and not indexed.
  if (share.size() != kPointBytes) {
    return fail(fmt::format("{}expected {} bytes (an uncompressed P-256 point), got {}", kShareError, kPointBytes,
                            share.size()));
  }
  // OpenSSL also accepts the 65-byte hybrid form, whose first byte is 06 or 07, so the curve check
  // alone would let a second encoding of the same point through.
  if (share[0] != kUncompressedPrefix) return fail(std::string(kShareError) + "not an uncompressed point");
  Point point{};
  std::copy(share.begin(), share.end(), point.begin());
  const Curve curve;
  if (!curve.parse(point)) return fail(std::string(kShareError) + "not a point on P-256");
  return point;
}

// With X = x*G + w0*M, removing the mask leaves x*G, so Z is x*y*G, the same point the prover gets
// from y*G. V = y*L equals w1*y*G, which the prover reaches through w1. If the sides hold
// different w0 values this still succeeds, but the confirmations will not match. The point l must
// be valid, or trusted panics.
Result<Outcome> verifier_respond(const Names& names, const Scalar& w0, const Point& l, const Scalar& y,
                                 std::span<const std::uint8_t> prover_share) {
  const Curve curve;
  auto base = unblind(curve, prover_share, w0, kM);
  if (!base) return base.error();
  BnPtr y_bn = curve.scalar(y.view());
  Outcome out;
  out.own_share = make_share(curve, y, w0, kN);
  PointPtr z = curve.mul(base->get(), y_bn.get());
  PointPtr v = curve.mul(curve.trusted(l).get(), y_bn.get());
  if (auto r = take_secret_points(curve, z.get(), v.get(), out); !r) return r.error();
  Point x_share{};
  // The copy fits because unblind has already refused any length but 65.
  std::copy(prover_share.begin(), prover_share.end(), x_share.begin());
  out.keys = key_schedule(names, x_share, out.own_share, out.z, out.v, w0);
  return out;
}

Point prover_share(const Scalar& w0, const Scalar& x) {
  const Curve curve;
  return make_share(curve, x, w0, kM);
}

// Z and V both come from the one unmasked share, multiplied by x and by w1. The scalar x has to be
// the one behind the share already sent: own_share is computed again from it and enters the
// transcript.
Result<Outcome> prover_respond(const Names& names, const Scalar& w0, const Scalar& w1, const Scalar& x,
                               std::span<const std::uint8_t> verifier_share) {
  const Curve curve;
  auto base = unblind(curve, verifier_share, w0, kN);
  if (!base) return base.error();
  BnPtr x_bn = curve.scalar(x.view());
  BnPtr w1_bn = curve.scalar(w1.view());
  Outcome out;
  out.own_share = make_share(curve, x, w0, kM);
  PointPtr z = curve.mul(base->get(), x_bn.get());
  PointPtr v = curve.mul(base->get(), w1_bn.get());
  if (auto r = take_secret_points(curve, z.get(), v.get(), out); !r) return r.error();
  Point y_share{};
  std::copy(verifier_share.begin(), verifier_share.end(), y_share.begin());
  out.keys = key_schedule(names, out.own_share, y_share, out.z, out.v, w0);
  return out;
}

Result<Scalar> random_scalar() {
  const Curve curve;
  BnPtr r(BN_secure_new());
  if (!r) openssl_failed("BN_secure_new");
  // BN_priv_rand_range draws uniformly from [0, n-1]; zero is drawn again.
  do {
    // A failing generator is returned as an error and not a panic, so callers can refuse the
    // exchange.
    if (BN_priv_rand_range(r.get(), curve.order()) != 1) return fail("The random generator failed");
  } while (BN_is_zero(r.get()));
  Scalar out;
  if (BN_bn2binpad(r.get(), out.bytes.data(), static_cast<int>(out.bytes.size())) < 0) openssl_failed("BN_bn2binpad");
  return out;
}

// A wrong password gives no error here, because the prover's confirmation is not an input. The
// shared key proves nothing about the peer until the caller has compared the received confirmation
// with expected_confirm.
Result<VerifierAnswer> verifier_answer(std::span<const std::uint8_t> password_key, const Names& names,
                                       std::span<const std::uint8_t> prover_share) {
  const PasswordScalars w = derive_password_scalars(password_key, names.prover_id, names.verifier_id);
  const Point l = registration_point(w.w1);
  auto y = random_scalar();
  if (!y) return y.error();
  auto outcome = verifier_respond(names, w.w0, l, *y, prover_share);
  if (!outcome) return outcome.error();
  return VerifierAnswer{outcome->own_share, outcome->keys.confirm_v, outcome->keys.confirm_p, outcome->keys.k_shared};
}

Result<ProverStart> prover_start(std::span<const std::uint8_t> password_key, std::string_view prover_id,
                                 std::string_view verifier_id) {
  const PasswordScalars w = derive_password_scalars(password_key, prover_id, verifier_id);
  auto x = random_scalar();
  if (!x) return x.error();
  // The caller keeps x for prover_finish and sends only the share.
  ProverStart start{*x, prover_share(w.w0, *x)};
  return start;
}

Result<ProverFinish> prover_finish(std::span<const std::uint8_t> password_key, const Names& names,
                                   const ProverStart& start, std::span<const std::uint8_t> verifier_share,
                                   std::span<const std::uint8_t> verifier_confirm) {
  // The scalars are derived again because ProverStart holds only x and the share. Other ids or
  // another key than in prover_start change w0 and so the transcript, which ends in the mismatch
  // error below.
  const PasswordScalars w = derive_password_scalars(password_key, names.prover_id, names.verifier_id);
  auto outcome = prover_respond(names, w.w0, w.w1, start.x, verifier_share);
  if (!outcome) return outcome.error();
  if (!constant_time_equal(outcome->keys.confirm_v.view(), verifier_confirm)) {
    return fail("The verifier's confirmation does not match");
  }
  return ProverFinish{outcome->keys.confirm_p, outcome->keys.k_shared};
}

}  // namespace pexolan::vault::spake2plus
