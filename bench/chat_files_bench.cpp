// Chat file reads and finishes against their plain baselines in the same run:
// read_chat_file_bytes' ranged reads of 4 MiB (a fresh zero-filled buffer each) against
// pread into one reused buffer (target >= 0.6), and finish_chat_download's re-read and
// SHA-256 against OpenSSL's SHA-256 of the same file in 1 MiB reads (target >= 0.9).
// The read step is also timed alone, without the runtime, to tell the buffer's part of
// the cost from the hand-offs'.
#include "bench_smoke.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "files/chat_files.h"
#include "platform/win/desktop/file_dialogs.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pexolan;

namespace {

const std::uint64_t kFileBytes = pexolan::bench::pick(256ull << 20, 8ull << 20);
constexpr std::uint64_t kRange = 4ull << 20;
const int kRounds = pexolan::bench::pick(5, 1);

double seconds_of(const std::function<void()>& body) {
  body();  // warm the page cache and the code
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void make_file(const fs::path& path) {
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t x = 12345;
  for (auto& b : block) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < kFileBytes / block.size(); ++i) {
    block[0] = static_cast<std::uint8_t>(i);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  out.close();
}

std::string openssl_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
  }
  std::uint8_t digest[32];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  ::close(fd);
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("pexolan-chat-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path source = dir / "source.bin";
  make_file(source);
  Runtime runtime(2, 2);
  files::ChatFileState state(std::make_shared<win::ScriptedFileDialogs>());
  auto info = files::register_chat_file(state, source);
  if (!info) {
    fmt::print("register failed: {}\n", info.error().text());
    return 1;
  }

  // Ranged reads through the command body against pread into one reused buffer.
  const double ours = seconds_of([&] {
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kRange) {
      auto bytes = runtime.block_on(
          files::read_source_range(runtime, state, info->id, offset, kRange, files::kMaxBinaryChunkBytes));
      if (!bytes || bytes->size() != kRange) std::abort();
    }
  });
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> reused(kRange);
  const double baseline = seconds_of([&] {
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kRange) {
      if (::pread(fd, reused.data(), reused.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(kRange)) {
        std::abort();
      }
    }
  });
  ::close(fd);
  // The blocking step alone on this thread: the same fresh buffer per range, without
  // the runtime's hand-offs, so the two parts of the difference are told apart.
  auto opened = files::open_source_file(source);
  if (!opened) std::abort();
  const double step = seconds_of([&] {
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kRange) {
      auto bytes = files::read_source_bytes(opened->file, offset, kRange);
      if (!bytes || bytes->size() != kRange) std::abort();
    }
  });
  fmt::print("read_chat_file_bytes 4 MiB ranges: {:.1f} MiB/s, pread reused buffer {:.1f} MiB/s, ratio {:.2f} "
             "(target >= 0.6)\n",
             kFileBytes / ours / (1 << 20), kFileBytes / baseline / (1 << 20), baseline / ours);
  fmt::print("  the read step alone (fresh buffer, no hand-off to the blocking pool) {:.1f} MiB/s, ratio {:.2f}\n",
             kFileBytes / step / (1 << 20), baseline / step);

  // The finish's re-read and hash against OpenSSL over the same file.
  const std::string expected = [&] {
    auto digest = files::inspect_regular_file(source);
    return digest ? digest->hash : std::string();
  }();
  const fs::path target_dir = dir / "finished";
  fs::create_directories(target_dir);
  int round = 0;
  const double finish = seconds_of([&] {
    const std::string id = fmt::format("d{}", round++);
    const fs::path target = target_dir / (id + ".bin");
    // The temporary file the finish re-reads is the source itself, linked in place.
    if (!files::register_download(state, id, target, kFileBytes, expected, files::TempNameFormat::Chat)) std::abort();
    fs::path temp;
    {
      auto downloads = state.downloads.lock();
      auto& entry = (**downloads)[id];
      entry.written = kFileBytes;
      temp = entry.temp_path;
    }
    fs::remove(temp);
    fs::create_hard_link(source, temp);
    auto finished = runtime.block_on(files::finish_chat_download(runtime, state, id));
    if (!finished) {
      fmt::print("finish failed: {}\n", finished.error().text());
      std::abort();
    }
    fs::remove(target);
  });
  const double hash = seconds_of([&] { (void)openssl_sha256(source); });
  fmt::print("finish_chat_download of {} MiB: {:.3f} s, OpenSSL SHA-256 in 1 MiB reads {:.3f} s, ratio {:.2f} "
             "(target >= 0.9)\n",
             kFileBytes >> 20, finish, hash, hash / finish);
  fs::remove_all(dir);
  return 0;
}
