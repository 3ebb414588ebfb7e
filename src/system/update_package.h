// The update package: which one fits this installation, where it comes from, its
// digest, staging it under its final name in the private temporary folder, and the
// command that runs the whole update. One update at a time, of either kind.
#pragma once

#include "common/result.h"
#include "common/runtime.h"
#include "lan/lan_discovery.h"
#include "system/update_check.h"
#include "system/update_package_choice.h"
#include "system/update_manifest.h"
#include "system/updater_config.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::system {

inline constexpr std::string_view kUpdateBusyText = "Uma atualização já está em andamento. Aguarde a conclusão.";
inline constexpr std::string_view kPackageShaMismatchText = "Falha na verificação SHA-256 do pacote de atualização.";

// ---- The update-running flag ----------------------------------------------------------

// Taken with a compare-and-swap before any work, released with a store.
class UpdateRunningFlag {
 public:
  bool try_take() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
  }
  void release() { running_.store(false); }
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

// The process's one flag, shared by the local and the peer-to-peer update.
UpdateRunningFlag& process_update_flag();

// Made after a successful try_take; releases the flag on every return after it.
class UpdateFlagGuard {
 public:
  explicit UpdateFlagGuard(UpdateRunningFlag& flag) : flag_(&flag) {}
  ~UpdateFlagGuard() { flag_->release(); }
  UpdateFlagGuard(const UpdateFlagGuard&) = delete;
  UpdateFlagGuard& operator=(const UpdateFlagGuard&) = delete;

 private:
  UpdateRunningFlag* flag_;
};

// ---- Staging --------------------------------------------------------------------------

// The staged names in the temporary folder, by kind.
struct StagedNames {
  std::filesystem::path temporary;
  std::filesystem::path final;
};
StagedNames staged_names(const std::filesystem::path& folder, bool is_installer);

// The retry waits of the staging step and of reading received packages.
using UpdateSleeper = std::function<void(std::chrono::milliseconds)>;

// Runs `step` (which answers a Result) up to `tries` times, sleeping `pause` between
// failures; the first success or the last failure.
template <class Step>
auto with_retries(const UpdateSleeper& sleep, int tries, std::chrono::milliseconds pause, Step step) {
  auto result = step();
  for (int attempt = 1; attempt < tries && !result; ++attempt) {
    sleep(pause);
    result = step();
  }
  return result;
}

struct StagingPlace {
  // The folder the package is staged in (the private temporary folder); its error
  // fails the staging.
  std::function<Result<std::filesystem::path>()> folder;
  UpdateSleeper sleep;
};

// The temporary folder's stale update files removed, both names of the kind deleted,
// the bytes written to the temporary name and flushed (5 tries 350 ms apart), read
// back and compared when a digest is expected (5 tries 300 ms apart), then renamed to
// the final name (5 tries 350 ms apart). The final path, or the step's error text.
// Blocks: run it on a blocking worker.
Result<std::filesystem::path> download_update_package(const StagingPlace& place, std::string_view bytes,
                                                      std::string_view expected_sha256, bool is_installer);

// ---- The update command ---------------------------------------------------------------

// Everything the update commands reach outside themselves; tests replace the parts.
struct UpdateContext {
  Runtime* runtime = nullptr;  // for the blocking workers
  UpdateRunningFlag* flag = nullptr;
  UpdaterPlaces places;
  std::string current_version;
  std::function<bool()> is_portable;
  std::function<std::optional<std::filesystem::path>()> executable;
  std::function<std::vector<lan::LanDiscoveredPeer>()> lan_peers;
  ManifestFetchSettings manifest;
  // The package download: 60 s for the whole of it, at most this many bytes.
  std::chrono::milliseconds package_timeout{60000};
  std::size_t max_package_bytes = kMaxPackageBytes;
  StagingPlace staging;
  std::function<Result<void>(const std::filesystem::path& executable, const std::filesystem::path& package,
                             bool is_installer)>
      launch;
  // Run after a successful launch, in this order: the single-instance mutex given up,
  // then the process ended with code 0.
  std::function<void()> release_instance;
  std::function<void(int)> exit;
};

// The process's parts: this build's version, the given places and layout (the
// application's data directory and whether it runs portable, both the shell's),
// /proc/self/exe, the LAN peers seen, the private temporary folder, real sleeps and
// the real launch. release_instance and exit are left to the caller (the shell owns
// both).
UpdateContext process_update_context(Runtime& runtime, UpdaterPlaces places, std::function<bool()> is_portable);

// Command apply_local_update. Ends in a refusal or a failure text, or, after a
// successful launch, in the exit function (then success is answered, for tests).
boost::asio::awaitable<Result<void>> apply_local_update(UpdateContext context);

// Shared by both commands: stages `bytes` on a blocking worker, launches the staged
// package, then gives up the instance and exits.
boost::asio::awaitable<Result<void>> stage_and_launch(const UpdateContext& context, const std::string& bytes,
                                                      const std::string& expected_sha256, bool is_installer,
                                                      const std::filesystem::path& executable);

// The running executable's path, or the system's text for a path that cannot be told.
Result<std::filesystem::path> running_executable(const UpdateContext& context);

}  // namespace pexolan::system
