// The trust check of a signed 256 MiB update package against one bare EVP SHA-256
// pass over the same file, both from the page cache, in the same run. The check
// reads the trailer, verifies one Ed25519 signature and hashes the payload once, so
// the target is at least 0.9 of the bare pass.
#include "bench_smoke.h"
#include "common/encoding.h"
#include "platform/win/system/trust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace pexolan;
namespace fs = std::filesystem;

namespace {

const std::size_t kPayloadBytes = pexolan::bench::pick<std::size_t>(256u << 20, 4u << 20);
const int kRuns = pexolan::bench::pick(7, 1);

std::string hex(const unsigned char* bytes, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The bare pass: the whole file through EVP SHA-256 in 1 MiB reads.
std::string bare_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return hex(digest, size);
}

template <class F>
double seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("pexolan-signature-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path package = dir / "package";

  // The payload, its statement signed by a key made here, and the footer.
  std::vector<char> payload(kPayloadBytes);
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i < payload.size(); i += 8) {
    const auto value = random();
    std::copy_n(reinterpret_cast<const char*>(&value), 8, payload.data() + i);
  }
  {
    std::ofstream(package, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }
  win::UpdateStatement statement{std::string(win::kThisPackagePlatform), win::PackageKind::Portable, "9.9.9",
                                 kPayloadBytes, bare_sha256(package)};
  const std::string text = win::update_statement_text(statement);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* keygen = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(keygen);
  EVP_PKEY_keygen(keygen, &key);
  EVP_PKEY_CTX_free(keygen);
  unsigned char signature[64];
  std::size_t signature_size = sizeof signature;
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(sign, signature, &signature_size, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(sign);
  win::UpdatePublicKey raw{};
  std::size_t raw_size = raw.size();
  EVP_PKEY_get_raw_public_key(key, raw.data(), &raw_size);
  EVP_PKEY_free(key);
  {
    std::ofstream out(package, std::ios::binary | std::ios::app);
    out << text;
    out.write(reinterpret_cast<const char*>(signature), 64);
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
    out << win::kPackageSignatureMagic;
  }
  payload.clear();
  payload.shrink_to_fit();

  win::TrustRequest request{win::PackageKind::Portable, [](std::string_view) { return true; }, {raw}};
  if (auto trusted = win::verify_trust(package, request); !trusted) {
    std::fprintf(stderr, "the package is not trusted: %s\n", trusted.error().text().c_str());
    fs::remove_all(dir);
    return 1;
  }
  // Both passes read the file from the page cache (it was just written and read).
  (void)bare_sha256(package);
  bool all_trusted = true;
  // Runs taken in turns, the best of each, so that a busy moment of the machine
  // weighs on neither side alone.
  double bare = 1e9, check = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    bare = std::min(bare, seconds([&] { (void)bare_sha256(package); }));
    check = std::min(check, seconds([&] { all_trusted = all_trusted && win::verify_trust(package, request).has_value(); }));
  }
  const double mib = static_cast<double>(fs::file_size(package)) / (1 << 20);
  std::printf("bare EVP SHA-256 pass   %8.1f MiB/s\n", mib / bare);
  std::printf("package trust check     %8.1f MiB/s\n", mib / check);
  std::printf("ratio (target >= 0.9)   %8.3f%s\n", bare / check, all_trusted ? "" : "  (a check failed)");
  fs::remove_all(dir);
  return all_trusted ? 0 : 1;
}
