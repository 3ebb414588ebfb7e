// The local update's package path: a signed 256 MiB package from our LAN update
// server on loopback, through the manifest search, the download into memory, the
// digest, the staging (write with fsync, read-back and digest, rename) and the
// signature check that the launch starts with (the launch itself stubbed), against
// the raw path in the same run: libcurl's easy download into memory, one SHA-256 and
// one write with fsync. Prints both times and the ratio raw / ours; target at least
// 0.5 (the read-back and the signature check add two more digest passes).
#include "bench_smoke.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "platform/win/system/trust.h"
#include "system/update_package.h"
#include "system/update_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pexolan;
using Clock = std::chrono::steady_clock;

namespace {

// Both sizes are whole multiples of the 1 MiB chunk that main writes, so the payload file comes
// out at exactly this length.
const std::size_t kPayloadBytes = pexolan::bench::pick(std::size_t{256} << 20, std::size_t{4} << 20);
const int kRounds = pexolan::bench::pick(3, 1);

// A file that cannot be opened gives an empty string rather than an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// std::system returns the shell's wait status, so 0 means the whole command line ran and
// succeeded; in an "&&" chain the first failing command makes it non-zero.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// libcurl calls this for each piece of the body. Returning anything but the full byte count would
// make it abort the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl's easy download into memory, one SHA-256, one write with fsync.
double raw_seconds(const std::string& url, const fs::path& out, const std::string& digest) {
  // The clock covers the handle setup and the connection too, since each call uses a fresh curl
  // handle. A result of 0 stands for failure, which main tests with <= 0.
  const auto start = Clock::now();
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // curl reports CURLE_OK for an HTTP error page as well, because CURLOPT_FAILONERROR is not set;
  // the digest comparison is what rejects a wrong body.
  if (code != CURLE_OK || sha256_hex(body) != digest) return 0;
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::size_t done = 0;
  // One write may take fewer bytes than asked, so the loop goes on from `done`. A failed open also
  // ends here, as the first write returns -1.
  while (done < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + done, body.size() - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  // The flush belongs to the timed work, since the staging on the other side does one as well.
  if (::fsync(fd.get()) != 0) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // The process id keeps the folders of runs going on at the same time apart.
  const fs::path dir = fs::temp_directory_path() / fmt::format("pexolan-package-bench-{}", ::getpid());
  fs::create_directories(dir / "updates");
  fs::create_directories(dir / "staging");
  fs::create_directories(dir / "data");
  ::chmod((dir / "staging").c_str(), 0700);
  {
    // The inner scope closes the stream, so that the payload is completely on file before the
    // signing script reads it.
    std::ofstream payload(dir / "payload", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    // 131 is odd, so the low bytes run through all 256 values before repeating: i = 0 gives 7, i =
    // 1 gives 138, i = 2 gives 269, which is 13 as a byte.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t written = 0; written < kPayloadBytes; written += chunk.size()) payload.write(chunk.data(), chunk.size());
  }
  const fs::path key = dir / "key.pem";
  // The private key signs the package; the public half goes to a second file with ".der" appended
  // to the key's name, which is read back below.
  if (!run(fmt::format("openssl genpkey -algorithm ed25519 -out '{}' && "
                       "openssl pkey -in '{}' -pubout -outform DER -out '{}.der'",
                       key.string(), key.string(), key.string())) ||
      !run(fmt::format("'{}/scripts/sign-update' '{}' '{}' portable 9.0.0 '{}'", PEXOLAN_SOURCE_DIR, key.string(),
                       (dir / "payload").string(), (dir / "updates" / "pexolan-9.0.0").string()))) {
    fmt::print("signing the package failed\n");
    return 1;
  }
  const std::string spki = file_bytes(key.string() + ".der");
  // The DER form of an Ed25519 public key is a short fixed header followed by the 32 raw key
  // bytes, so the last 32 bytes are the key.
  auto keys = win::parse_update_public_keys(base64_encode(std::string_view(spki).substr(spki.size() - 32)));
  if (!keys || keys->empty()) {
    fmt::print("the public key could not be read\n");
    return 1;
  }
  // Taken over the signed file, not the bare payload, because that is what the server hands out.
  // The manifest and raw_seconds both use it.
  const std::string digest = sha256_hex(file_bytes(dir / "updates" / "pexolan-9.0.0"));
  std::ofstream(dir / "updates" / "version.json")
      << fmt::format(R"({{"version":"9.0.0","portableUrl":"pexolan-9.0.0","portableSha256":"{}"}})", digest);

  Runtime runtime(2, 2);
  system::UpdateServerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the system choose a free one; the real number is read from the started server
  // below.
  options.port = 0;
  options.update_dir = dir / "updates";
  auto server = system::UpdateServer::start(runtime, options);
  if (!server) {
    fmt::print("update server did not start: {}\n", server.error().text());
    return 1;
  }
  const std::string port = std::to_string((*server)->port());
  // updateDir names a folder that is never created here, so the package has to come from hostUrl,
  // the server just started.
  std::ofstream(dir / "data" / "updater.json")
      << fmt::format(R"({{"updateDir":"{}","hostUrl":"127.0.0.1:{}","externalUrl":"///","autoCheck":true,"autoInstall":false}})",
                     (dir / "nothing").string(), port);

  system::UpdateRunningFlag flag;
  int exits = 0;
  // The context holds pointers to the runtime and flag, and its lambdas capture locals by
  // reference, so all of these must outlive each update; block_on below waits for the result
  // before going on.
  system::UpdateContext context;
  context.runtime = &runtime;
  context.flag = &flag;
  context.places.data_dir = [&]() -> Result<fs::path> { return dir / "data"; };
  // Must stay below the package's 9.0.0 and in step with the "1.0.0" in the launch stub's version
  // test.
  context.current_version = "1.0.0";
  context.is_portable = [] { return true; };
  context.executable = [&]() -> std::optional<fs::path> { return dir / "pexolan"; };
  context.manifest.timeout = std::chrono::seconds(60);
  context.staging.folder = [&]() -> Result<fs::path> { return dir / "staging"; };
  context.staging.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  // Returning the trust check's result puts its hashing inside the timed part and makes a bad
  // signature fail the update.
  context.launch = [&](const fs::path&, const fs::path& package, bool is_installer) {
    win::TrustRequest request{is_installer ? win::PackageKind::Installer : win::PackageKind::Portable,
                              [](std::string_view version) { return system::is_newer_version(version, "1.0.0"); },
                              *keys};
    return win::verify_trust(package, request);
  };
  // Counts instead of ending the process, which would cut the benchmark short.
  context.exit = [&](int) { ++exits; };

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = fmt::format("http://127.0.0.1:{}/downloads/pexolan-9.0.0", port);
  double ours = 0;
  double raw = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double raw_round = raw_seconds(url, dir / "raw.bin", digest);
    if (raw_round <= 0) {
      fmt::print("the raw download failed\n");
      return 1;
    }
    // The first round sets the minimum outright, because std::min against the initial 0 would stay
    // at 0. The same holds for `ours` below.
    raw = round == 0 ? raw_round : std::min(raw, raw_round);
    const auto start = Clock::now();
    auto task = system::apply_local_update(context);
    const Result<void> result = runtime.block_on(std::move(task));
    const double ours_round = std::chrono::duration<double>(Clock::now() - start).count();
    // Each successful update must have asked for exactly one exit, so the count is 1 after round 0
    // and 2 after round 1.
    if (!result || exits != round + 1) {
      fmt::print("the update failed: {}\n", result ? "no exit" : result.error().text());
      return 1;
    }
    ours = round == 0 ? ours_round : std::min(ours, ours_round);
  }
  // The server was started on this runtime, so it goes first.
  server->reset();
  runtime.stop();
  fs::remove_all(dir);

  fmt::print("signed 256 MiB package from the LAN update server, best of {} rounds\n", kRounds);
  fmt::print("  raw (download, SHA-256, write + fsync):  {:7.3f} s\n", raw);
  fmt::print("  apply_local_update to the checked file:  {:7.3f} s\n", ours);
  // These are times, so raw is on top: 0.6 s raw against 1.0 s ours gives 0.60, and a higher
  // figure is better for us.
  fmt::print("  ratio raw / ours: {:.2f} (target at least 0.50)\n", raw / ours);
  return 0;
}
