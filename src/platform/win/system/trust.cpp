/*
 * Decides whether an update package may be accepted, judging by the signed trailer at its end. The
 * check works from the back of the file: the footer yields the statement's length and with it each
 * offset, then the statement is parsed and its signature verified, and only after that are its
 * fields compared with the request and the payload. One descriptor serves all the reads, so the
 * footer, statement, signature and payload come from the same open file. Hashing the payload comes
 * last because it is the one step whose cost grows with the package.
 */
#include "platform/win/system/trust.h"

#include "common/encoding.h"
#include "common/file_replace.h"
#include "common/unique_fd.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

namespace pexolan::win {

namespace fs = std::filesystem;

namespace {

// The payload is hashed in pieces of 1 MiB, so memory use does not grow with the package.
constexpr std::size_t kHashChunkBytes = std::size_t{1} << 20;

Error bad_signature() { return fail(std::string(kTrustBadSignatureText)); }

// Needs at least four bytes. Shifting them together gives the same number on any host byte order:
// 2C 01 00 00 is 0x2C + 0x100 = 300.
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
         c == '-';
}

bool platform_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'; }

// The value of "key=value" when the line begins with that key and the value is not
// empty.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  // The size test also guards the index after it, and demands one character behind the '='.
  // "kind=" has 5 characters, not more than 4 + 1, so it is refused.
  if (!line.starts_with(key) || line.size() <= key.size() + 1 || line[key.size()] != '=') return std::nullopt;
  return line.substr(key.size() + 1);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 takes the whole message in one call and has no separate digest, hence the null digest at
// initialisation. Only a result of 1 counts as verified; OpenSSL's error returns are treated like
// a wrong signature.
bool signature_verifies(const UpdatePublicKey& key, std::string_view statement,
                        std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
}

// Exactly `size` bytes at `offset`.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early. That fails the read, so callers never use a partly filled
    // buffer.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// SHA-256 of the file's first `size` bytes, lower-case hexadecimal.
std::optional<std::string> payload_digest(int fd, std::uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> chunk(kHashChunkBytes);
  std::uint64_t offset = 0;
  while (offset < size) {
    // The last piece is cut to what remains, which keeps the trailer out of the digest: 2.5 MiB is
    // read as 1 MiB, 1 MiB and 512 KiB.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset));
    if (!read_at(fd, offset, std::span(chunk.data(), want))) return std::nullopt;
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), want) != 1) return std::nullopt;
    offset += want;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  return hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace

Result<PackageTrailer> read_package_footer(std::uint64_t file_size, std::span<const std::uint8_t> footer) {
  if (footer.size() != kPackageFooterBytes || file_size < kPackageFooterBytes + kPackageSignatureBytes) {
    return bad_signature();
  }
  const std::string_view magic(reinterpret_cast<const char*>(footer.data() + 4), kPackageSignatureMagic.size());
  if (magic != kPackageSignatureMagic) return bad_signature();
  const std::uint32_t statement_size = read_u32_le(footer.first(4));
  if (statement_size == 0 || statement_size > kMaxPackageStatementBytes) return bad_signature();
  // At most 12 + 64 + 1024 = 1100, so the sum cannot overflow, and the comparison below keeps the
  // subtraction from wrapping. With a file of 1300 bytes and a statement of 200, the trailer is
  // 276: the payload and the statement's offset are 1024, and the signature starts at 1224.
  const std::uint64_t trailer = kPackageFooterBytes + kPackageSignatureBytes + statement_size;
  if (trailer > file_size) return bad_signature();
  PackageTrailer out;
  out.payload_size = file_size - trailer;
  out.statement_offset = out.payload_size;
  out.statement_size = statement_size;
  out.signature_offset = out.payload_size + statement_size;
  return out;
}

Result<UpdateStatement> parse_update_statement(std::string_view text) {
  // The closing LF is what lets the loop below end: each find succeeds, whereas npos + 1 would be
  // 0 and remove nothing. Empty text fails here too.
  if (text.size() > kMaxPackageStatementBytes || !text.ends_with('\n')) return bad_signature();
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // An empty line counts as a line, so extra blank lines are refused as well.
  if (lines.size() != 6 || lines[0] != "pexolan-update-v1") return bad_signature();
  UpdateStatement statement;
  const auto platform = value_of(lines[1], "platform");
  if (!platform || platform->size() > 64 || !std::all_of(platform->begin(), platform->end(), platform_char)) {
    return bad_signature();
  }
  statement.platform = *platform;
  const auto kind = value_of(lines[2], "kind");
  // A missing value compares unequal to both words and ends in the refusal.
  if (kind == "portable") {
    statement.kind = PackageKind::Portable;
  } else if (kind == "installer") {
    statement.kind = PackageKind::Installer;
  } else {
    return bad_signature();
  }
  const auto version = value_of(lines[3], "version");
  if (!version || version->size() > 64 || !std::all_of(version->begin(), version->end(), version_char)) {
    return bad_signature();
  }
  statement.version = *version;
  const auto size = value_of(lines[4], "size");
  // Leading zeros are refused so that a size has a single spelling; "0" alone passes.
  if (!size || (size->size() > 1 && size->front() == '0') ||
      !std::all_of(size->begin(), size->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad_signature();
  }
  // The digits are already checked, so what can still fail here is a number beyond 64 bits.
  const auto parsed = std::from_chars(size->data(), size->data() + size->size(), statement.size);
  if (parsed.ec != std::errc() || parsed.ptr != size->data() + size->size()) return bad_signature();
  const auto digest = value_of(lines[5], "sha256");
  // Upper-case digits are refused because verify_trust compares this text directly with the output
  // of hex_lower.
  if (!digest || digest->size() != 64 ||
      !std::all_of(digest->begin(), digest->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return bad_signature();
  }
  statement.sha256 = *digest;
  return statement;
}

// Must keep the parser's line order and spelling, since the signature covers these exact bytes.
// The fields are written without being checked.
std::string update_statement_text(const UpdateStatement& statement) {
  return "pexolan-update-v1\nplatform=" + statement.platform + "\nkind=" +
         (statement.kind == PackageKind::Installer ? "installer" : "portable") + "\nversion=" + statement.version +
         "\nsize=" + std::to_string(statement.size) + "\nsha256=" + statement.sha256 + "\n";
}

Result<std::vector<UpdatePublicKey>> parse_update_public_keys(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const auto trim = [&blank](std::string_view item) {
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    return item;
  };
  std::vector<UpdatePublicKey> keys;
  // Only wholly blank text gives an empty list. An empty entry, such as the one after a trailing
  // comma, cannot yield 32 bytes and fails the call.
  if (trim(text).empty()) return keys;
  for (;;) {
    const std::size_t comma = text.find(',');
    auto raw = base64_decode(trim(text.substr(0, comma)));
    if (!raw) return fail("Chave de publicação inválida: " + raw.error().text());
    if (raw->size() != 32) return fail("Chave de publicação inválida: " + std::to_string(raw->size()) + " bytes");
    UpdatePublicKey key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    keys.push_back(key);
    if (comma == std::string_view::npos) return keys;
    text.remove_prefix(comma + 1);
  }
}

// Parsed once, on the first call; the returned reference stays valid until the program exits.
const std::vector<UpdatePublicKey>& configured_update_public_keys() {
  static const std::vector<UpdatePublicKey> keys = [] {
    auto parsed = parse_update_public_keys(PEXOLAN_UPDATE_PUBLIC_KEYS);
    return parsed ? std::move(*parsed) : std::vector<UpdatePublicKey>{};
  }();
  return keys;
}

Result<void> verify_trust(const fs::path& package, const TrustRequest& request) {
  if (request.keys.empty()) return fail(std::string(kTrustNoKeyText));
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type is then checked
  // on the descriptor, so it describes the very file that is read afterwards.
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return bad_signature();
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // Keeps the footer's offset below from wrapping under zero.
  if (file_size < kPackageFooterBytes) return bad_signature();
  std::array<std::uint8_t, kPackageFooterBytes> footer{};
  if (!read_at(fd.get(), file_size - footer.size(), footer)) return bad_signature();
  auto trailer = read_package_footer(file_size, footer);
  if (!trailer) return trailer.error();
  std::vector<std::uint8_t> statement_bytes(trailer->statement_size);
  std::array<std::uint8_t, kPackageSignatureBytes> signature{};
  if (!read_at(fd.get(), trailer->statement_offset, statement_bytes) ||
      !read_at(fd.get(), trailer->signature_offset, signature)) {
    return bad_signature();
  }
  const std::string_view statement_text(reinterpret_cast<const char*>(statement_bytes.data()), statement_bytes.size());
  auto statement = parse_update_statement(statement_text);
  if (!statement) return statement.error();
  // One matching key is enough, so a list can hold an old and a new key together. The signature is
  // checked over the bytes as read, not over text rebuilt from the parsed fields.
  const bool signed_by_a_key = std::any_of(request.keys.begin(), request.keys.end(), [&](const UpdatePublicKey& key) {
    return signature_verifies(key, statement_text, signature);
  });
  if (!signed_by_a_key) return bad_signature();
  // The signature has been verified by now, so is_newer is asked only about a signed version. An
  // unset is_newer refuses the package; calling it would throw.
  if (statement->platform != kThisPackagePlatform || statement->kind != request.kind || !request.is_newer ||
      !request.is_newer(statement->version)) {
    return fail(std::string(kTrustMismatchText));
  }
  // Comparing the sizes first spares hashing a payload that cannot match.
  if (statement->size != trailer->payload_size) return bad_signature();
  const auto digest = payload_digest(fd.get(), trailer->payload_size);
  if (!digest || *digest != statement->sha256) return bad_signature();
  return ok();
}

}  // namespace pexolan::win
