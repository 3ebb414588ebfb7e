/*
 * Protects data for the current user with AES-256-GCM under a random key kept in a private file.
 * UserDataProtector::open() reads that key, creating it on first use, and returns a protector that
 * holds it in memory; protect() and unprotect() then work without opening the file again. A blob
 * is header, nonce, ciphertext and tag in that order, and both directions compute their offsets
 * from the same constants. Protectors wipe their key when moved from or destroyed, and failures
 * carry a text with an HRESULT.
 */
#include "platform/win/system/dpapi.h"

#include "common/file_replace.h"
#include "common/token.h"
#include "common/unique_fd.h"
#include "platform/win/system/environment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace pexolan::win {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'P', 'X', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
// Magic and version, 5 bytes. Both directions feed them to GCM as additional data, so the tag
// covers them too.
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
// This is GCM's default nonce length in OpenSSL, which is why no call below sets a length.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 5 + 12 + 16 = 33 bytes on top of the data: an empty input gives a blob of 33 bytes, 100 bytes
// give 133.
constexpr std::size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;

constexpr const char* kKeyFolder = "pexolan";
constexpr const char* kKeyFile = "dpapi-user.key";

// Callers see Windows codes in place of errno; a value without a case here becomes the general
// kHresultFail.
std::uint32_t hresult_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return 0x80070002;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return kHresultPathNotFound;
    case EACCES:
    case EPERM:
      return kHresultAccessDenied;
    case ENOSPC:
      return 0x80070070;  // ERROR_DISK_FULL
    case EROFS:
      return 0x80070013;  // ERROR_WRITE_PROTECT
    default:
      return kHresultFail;
  }
}

// Takes the errno value as an argument, because building the message may itself change errno.
Error errno_error(int err, const fs::path& path) {
  return fail(dpapi_error_text(fmt::format("{}: {}", std::strerror(err), path_text(path)),
                               hresult_of_errno(err)));
}

Error invalid_data() { return fail(dpapi_error_text("The data is invalid.", kHresultInvalidData)); }

Error internal_error(std::string_view what) {
  return fail(dpapi_error_text(fmt::format("Protection failed: {}", what), kHresultFail));
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OpenSSL lengths are int; blobs of 2 GiB and more are refused.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX) - kOverhead; }

// read() may return fewer bytes than asked for, so this loops until the span is full and retries
// after a signal. An end of file before that means the file holds less than a key.
Result<void> read_exact(int fd, std::span<std::uint8_t> out, const fs::path& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno, path);
    }
    if (n == 0) return fail(dpapi_error_text(fmt::format("The user protection key is damaged: {}",
                                                         path_text(path)),
                                             kHresultInvalidData));
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// The folder of the key: parents as the system makes them, the last level private.
Result<void> make_key_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // `ec` is not looked at: if the parents could not be made, mkdir fails and its errno is what
  // gets reported. EEXIST is the normal case once a key folder exists.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno, folder);
  return ok();
}

// Reads a published key file, refusing one that others could have read or planted.
Result<std::array<std::uint8_t, UserDataProtector::kKeySize>> read_key(int fd, const fs::path& path) {
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return errno_error(errno, path);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(dpapi_error_text(
        fmt::format("The user protection key does not belong to this user: {}", path_text(path)),
        kHresultAccessDenied));
  }
  // 077 covers the group and other bits: mode 0600 passes, while 0640 leaves 040 and is refused.
  if ((st.st_mode & 077) != 0) {
    return fail(dpapi_error_text(
        fmt::format("The user protection key is open to other users: {}", path_text(path)),
        kHresultAccessDenied));
  }
  // An exact match is needed here because read_exact would not notice extra bytes after the key.
  if (st.st_size != static_cast<off_t>(UserDataProtector::kKeySize)) {
    return fail(dpapi_error_text(
        fmt::format("The user protection key is damaged: {}", path_text(path)), kHresultInvalidData));
  }
  std::array<std::uint8_t, UserDataProtector::kKeySize> key{};
  if (auto r = read_exact(fd, key, path); !r) return r.error();
  return key;
}

// Writes a fresh key to a private temporary file and links it into place; losing the
// race to another process is fine: the caller then reads the winner's key.
Result<void> publish_new_key(const fs::path& key_file) {
  auto suffix = random_token_hex();
  if (!suffix) return internal_error(suffix.error().text());
  fs::path temp = key_file;
  // The process id and random part keep concurrent writers from sharing a temporary file.
  temp += fmt::format(".{}.{}.tmp", ::getpid(), suffix->substr(0, 16));
  std::array<std::uint8_t, UserDataProtector::kKeySize> key{};
  if (auto r = fill_random(key); !r) return internal_error(r.error().text());
  DurableWrite how;
  // A key already in place must survive: blobs made under it could not be decrypted with another
  // one.
  how.placement = Placement::KeepExisting;
  how.os_error = [](int err, const fs::path& path) { return errno_error(err, path); };
  auto written = write_file_durably(key_file, temp, key, how);
  // Wiped whether or not the write succeeded; open() takes the key from the file, not from here.
  OPENSSL_cleanse(key.data(), key.size());
  return written;
}

}  // namespace

// The code is padded to eight hex digits. "Failed" with 0x80070002 gives "Failed (0x80070002)",
// and an empty message gives the code alone.
std::string dpapi_error_text(std::string_view message, std::uint32_t hresult) {
  if (message.empty()) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

std::optional<fs::path> user_key_path() {
  auto base = known_folder(KnownFolder::LocalAppData);
  if (!base) return std::nullopt;
  return *base / kKeyFolder / kKeyFile;
}

Result<UserDataProtector> UserDataProtector::open() {
  auto path = user_key_path();
  if (!path) return fail(dpapi_error_text("The system cannot find the path specified.", kHresultPathNotFound));
  return open(*path);
}

Result<UserDataProtector> UserDataProtector::open(const fs::path& key_file) {
  if (auto r = make_key_folder(key_file.parent_path()); !r) return r.error();
  // Two rounds: read, or create and read back what won.
  for (int round = 0; round < 2; ++round) {
    // O_NOFOLLOW makes open fail when the key file is a symbolic link. That error is not ENOENT,
    // so it is returned and no new key is made.
    UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      auto key = read_key(fd.get(), key_file);
      // A key file that fails its checks ends the call. Making a new key instead would leave
      // earlier blobs unreadable.
      if (!key) return key.error();
      UserDataProtector protector;
      protector.key_ = *key;
      // The protector has its own copy by now, so the one inside the result is wiped.
      OPENSSL_cleanse(key->data(), key->size());
      return protector;
    }
    if (errno != ENOENT) return errno_error(errno, key_file);
    // Only the first round creates a key; if the file is missing again in the second, the loop
    // ends and ENOENT is reported.
    if (round == 0) {
      if (auto r = publish_new_key(key_file); !r) return r.error();
    }
  }
  return errno_error(ENOENT, key_file);
}

// Moving a std::array of bytes copies it, so the source has to be wiped explicitly to leave one
// holder of the key.
UserDataProtector::UserDataProtector(UserDataProtector&& other) noexcept : key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

UserDataProtector& UserDataProtector::operator=(UserDataProtector&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    key_ = other.key_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

UserDataProtector::~UserDataProtector() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::vector<std::uint8_t>> UserDataProtector::protect(std::span<const std::uint8_t> plain) const {
  if (!fits_int(plain.size())) return internal_error("input too large");
  std::vector<std::uint8_t> blob(kOverhead + plain.size());
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  blob[kMagic.size()] = kVersion;
  std::span<std::uint8_t> nonce(blob.data() + kHeaderSize, kNonceSize);
  // Each call needs a new nonce, since GCM loses its protection when one repeats under the same
  // key. It also makes equal inputs give different blobs.
  if (auto r = fill_random(nonce); !r) return internal_error(r.error().text());
  std::uint8_t* cipher = blob.data() + kHeaderSize + kNonceSize;
  // For 10 bytes of input the ciphertext starts at offset 17 and the tag at 27, and the blob ends
  // at 43.
  std::uint8_t* tag = cipher + plain.size();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::array<std::uint8_t, 16> scratch{};  // GCM's final step writes nothing
  int len = 0;
  // GCM fixes this order: key and nonce, the header as additional data (null output), the data,
  // the final step, and then the tag, which exists only after that step. An empty input skips the
  // data update.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(kHeaderSize)) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), scratch.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return internal_error("AES-GCM encryption failed");
  }
  return blob;
}

Result<std::vector<std::uint8_t>> UserDataProtector::unprotect(std::span<const std::uint8_t> blob) const {
  // The size test comes first: it keeps the subtraction from wrapping and the magic and version
  // reads inside the blob.
  if (blob.size() < kOverhead || !fits_int(blob.size() - kOverhead) ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) || blob[kMagic.size()] != kVersion) {
    return invalid_data();
  }
  const std::uint8_t* nonce = blob.data() + kHeaderSize;
  const std::uint8_t* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = blob.size() - kOverhead;
  std::array<std::uint8_t, kTagSize> tag{};
  // OpenSSL takes the tag through a non-const pointer, so it is copied out of the const blob.
  std::copy_n(cipher + cipher_size, kTagSize, tag.begin());

  std::vector<std::uint8_t> plain(cipher_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(kHeaderSize)) != 1 ||
      (cipher_size > 0 &&
       EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipher_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return internal_error("AES-GCM decryption failed");
  }
  std::array<std::uint8_t, 16> scratch{};  // GCM's final step writes nothing
  // The tag is compared in this step. Until it passes, `plain` holds unverified bytes, so a
  // mismatch wipes them and returns only the error; a different key and an altered blob give the
  // same result.
  if (EVP_DecryptFinal_ex(ctx.get(), scratch.data(), &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(dpapi_error_text("Key not valid for use in specified state.", kHresultBadKeyState));
  }
  return plain;
}

// Opens the key on every call, so the first use may create the key file. A UserDataProtector kept
// by the caller avoids the repeated reads.
Result<std::vector<std::uint8_t>> crypt_protect_data(std::span<const std::uint8_t> plain) {
  auto protector = UserDataProtector::open();
  if (!protector) return protector.error();
  return protector->protect(plain);
}

Result<std::vector<std::uint8_t>> crypt_unprotect_data(std::span<const std::uint8_t> blob) {
  // This too creates a key when there is none; a well-formed blob made under another key then
  // fails the tag check with kHresultBadKeyState.
  auto protector = UserDataProtector::open();
  if (!protector) return protector.error();
  return protector->unprotect(blob);
}

}  // namespace pexolan::win
