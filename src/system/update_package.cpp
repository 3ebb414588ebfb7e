/*
 * Gets an update package, stages it on disk, starts it and ends the process. apply_local_update
 * takes the running flag, searches for a manifest, loads the package over HTTP or from the update
 * folder and passes the bytes to stage_and_launch, which the peer-to-peer update uses too. Staging
 * writes under a temporary name and renames at the end, so the final name does not show a
 * half-written package. Package file work and the launch run on blocking workers while the
 * coroutine waits. The effects on the outside come in through UpdateContext, which
 * process_update_context fills for production.
 */
#include "system/update_package.h"

#include "common/blocking.h"
#include "common/file_replace.h"
#include "common/http_client.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/white_space.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/user_runtime_dir.h"
#include "system/update_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

namespace pexolan::system {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kStagingTries = 5;
constexpr std::chrono::milliseconds kWritePause = 350ms;
constexpr std::chrono::milliseconds kReadBackPause = 300ms;
constexpr std::chrono::milliseconds kRenamePause = 350ms;
constexpr int kMaxPackageRedirects = 5;

// Writes the whole text and returns success only after fsync and close have both succeeded. A
// repeated call starts over, because O_TRUNC empties what the failed try left.
Result<void> write_synced(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the bytes cannot land in a
  // file elsewhere. Mode 0600 gives a newly created file to this user alone.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    // An interrupted write has stored nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    // write may take fewer bytes than it was given; the next round goes on behind them.
    done += static_cast<std::size_t>(n);
  }
  // The content has to be on disk before the caller renames the file, or a crash could leave the
  // final name on incomplete data.
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  // release() gives up ownership, so the destructor does not close the descriptor a second time.
  // It is closed by hand because close can still report a write error.
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> rename_replacing(const fs::path& from, const fs::path& to) {
  // rename replaces an existing target in one step, provided both names are on the same file
  // system.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

UpdateRunningFlag& process_update_flag() {
  // One flag for the whole process, created on first use. Each context from process_update_context
  // points at it, so separate update commands exclude each other.
  static UpdateRunningFlag flag;
  return flag;
}

// Both names of a pair lie in the same folder, which is what lets the later rename work as a
// single step.
StagedNames staged_names(const fs::path& folder, bool is_installer) {
  if (is_installer) return {folder / "pexolan_setup_update.tmp", folder / "Pexolan-Setup-Update.exe"};
  return {folder / "pexolan_update.tmp", folder / "pexolan_update.exe"};
}

Result<fs::path> download_update_package(const StagingPlace& place, std::string_view bytes,
                                         std::string_view expected_sha256, bool is_installer) {
  auto folder = place.folder();
  if (!folder) return folder.error();
  remove_stale_update_files(*folder);
  const StagedNames names = staged_names(*folder, is_installer);
  std::error_code ignored;
  // The prefixes of remove_stale_update_files are written with a dot or hyphens, so the names with
  // underscores are not covered there and are removed here. A file that does not exist is no
  // error.
  fs::remove(names.temporary, ignored);
  fs::remove(names.final, ignored);

  auto written = with_retries(place.sleep, kStagingTries, kWritePause, [&] { return write_synced(names.temporary, bytes); });
  if (!written) {
    return fail("Falha ao gravar atualização em " + win::path_text(names.temporary) + ": " + written.error().text());
  }
  const std::string_view wanted = trim_unicode_white_space(expected_sha256);
  // Without a digest there is nothing to compare, and the file is not read back.
  if (!wanted.empty()) {
    // The digest is taken from the file and not from the bytes in memory, so damage done while
    // writing is found too.
    auto read_back = with_retries(place.sleep, kStagingTries, kReadBackPause,
                                  [&] { return read_regular_file(names.temporary, kMaxPackageBytes); });
    if (!read_back) return fail("Falha ao ler arquivo temporário para SHA-256: " + read_back.error().text());
    if (!digest_text_matches(wanted, sha256_hex(*read_back))) {
      // The rejected file is deleted before returning, so it cannot be mistaken for a staged
      // package.
      fs::remove(names.temporary, ignored);
      return fail(std::string(kPackageShaMismatchText));
    }
  }
  auto renamed = with_retries(place.sleep, kStagingTries, kRenamePause, [&] { return rename_replacing(names.temporary, names.final); });
  if (!renamed) {
    return fail("Falha ao preparar arquivo " + win::path_text(names.final) + ": " + renamed.error().text());
  }
  return names.final;
}

// The runtime is kept as a pointer and must outlive the context. The members not assigned here,
// such as release_instance and exit, keep the defaults of UpdateContext.
UpdateContext process_update_context(Runtime& runtime, UpdaterPlaces places, std::function<bool()> is_portable) {
  UpdateContext context;
  context.runtime = &runtime;
  context.flag = &process_update_flag();
  context.places = std::move(places);
  context.current_version = PEXOLAN_VERSION;
  context.is_portable = std::move(is_portable);
  context.executable = [] { return win::executable_path(); };
  context.lan_peers = [] { return lan::snapshot_lan_peers(); };
  context.staging.folder = [] { return win::private_temp_dir(); };
  context.staging.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  // Uses the form of launch_update without hooks, which stops neither remote control nor screen
  // capture; an application that has them needs a launch function of its own here.
  context.launch = [](const fs::path& executable, const fs::path& package, bool is_installer) {
    return launch_update(executable, package, is_installer);
  };
  return context;
}

Result<fs::path> running_executable(const UpdateContext& context) {
  auto path = context.executable();
  // A failed lookup and an empty path end in the same "no such file" text; the original error is
  // not passed on.
  if (!path || path->empty()) return fail(os_error_text(ENOENT));
  return std::move(*path);
}

// The parameters are references held across suspensions, so the caller must keep the objects alive
// until the coroutine ends. Both callers do so by awaiting it directly with values from their own
// frames.
boost::asio::awaitable<Result<void>> stage_and_launch(const UpdateContext& context, const std::string& bytes,
                                                      const std::string& expected_sha256, bool is_installer,
                                                      const fs::path& executable) {
  auto stage = [&context, &bytes, &expected_sha256, is_installer] {
    return download_update_package(context.staging, bytes, expected_sha256, is_installer);
  };
  Result<fs::path> staged = co_await run_blocking(*context.runtime, stage);
  if (!staged) co_return staged.error();
  // The launch checks the package's signature over the whole file: a blocking worker too.
  const fs::path package = *staged;
  auto launch = [&context, &executable, &package, is_installer] {
    return context.launch(executable, package, is_installer);
  };
  Result<void> launched = co_await run_blocking(*context.runtime, launch);
  if (!launched) co_return launched.error();
  // The instance is released before the exit and only after a successful launch; after a failure
  // the application keeps it and goes on running.
  if (context.release_instance) context.release_instance();
  context.exit(0);
  // Reached only when the exit function returns, as a substitute for the real one may.
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> apply_local_update(UpdateContext context) {
  if (!context.flag->try_take()) co_return fail(std::string(kUpdateBusyText));
  UpdateFlagGuard guard(*context.flag);

  const UpdaterConfig config = load_updater_config(context.places);
  const bool portable = context.is_portable();
  auto executable = running_executable(context);
  if (!executable) co_return executable.error();

  // Arguments are made before the co_await: g++ 12 may destroy temporaries of a
  // co_await expression twice.
  std::vector<lan::LanDiscoveredPeer> peers;
  if (context.lan_peers) peers = context.lan_peers();
  auto search_task = find_update_manifest(config, std::move(peers), context.manifest);
  ManifestSearchResult search = co_await std::move(search_task);
  if (!search.manifest) co_return fail("Servidor de atualização offline ou manifesto indisponível.");
  const LocalUpdateManifest& manifest = *search.manifest;
  // Tested before a package is chosen or loaded, so an equal or older release costs no download.
  if (!is_newer_version(manifest.version, context.current_version)) co_return fail("Você já está na última versão.");

  const PackageChoice choice = choose_update_package(manifest, portable);
  if (choice.reference.empty()) co_return fail("Manifesto de atualização sem URL/arquivo compatível.");

  std::string bytes;
  // A source URL means the manifest came from a server, and the reference is resolved against that
  // URL. Without one the reference is a path.
  if (search.source_url) {
    http::FetchOptions options;
    options.total_timeout = context.package_timeout;
    options.max_redirects = kMaxPackageRedirects;
    // The protocol lists keep the first request and each redirect to HTTP and HTTPS, and the
    // downgrade option refuses a redirect from HTTPS to plain HTTP. The body cap bounds the memory
    // a server can make this process use.
    options.protocols = "http,https";
    options.redirect_protocols = "http,https";
    options.refuse_https_downgrade = true;
    options.ca_file = context.manifest.ca_file;
    options.body_cap = context.max_package_bytes;
    auto fetch_task = http::fetch(resolve_package_url(*search.source_url, choice.reference), std::move(options));
    auto response = co_await std::move(fetch_task);
    if (!response) co_return fail("Falha ao baixar atualização: " + response.error().text());
    // A completed transfer can still carry an error page, for example with status 404, whose body
    // must not be taken for a package.
    if (response->status < 200 || response->status > 299) {
      co_return fail("Falha no download HTTP " + http::status_text(response->status));
    }
    bytes = std::move(response->body);
  } else {
    fs::path path(choice.reference);
    // A relative reference is looked up in the update folder; an absolute one is used as it
    // stands.
    if (path.is_relative()) path = fs::path(config.update_dir) / path;
    const std::size_t cap = context.max_package_bytes;
    // Path and limit are captured by copy, so the worker does not touch the coroutine's variables.
    auto read = [path, cap] { return read_regular_file(path, cap); };
    auto file = co_await run_blocking(*context.runtime, read);
    if (!file) {
      co_return fail("Arquivo de atualização não encontrado em " + win::path_text(path) + ": " + file.error().text());
    }
    bytes = std::move(*file);
  }

  // Tested in memory first, so a wrong package is not written at all. The same digest goes along,
  // and staging applies it again to the file on disk.
  if (!package_digest_matches(choice.sha256, bytes)) co_return fail(std::string(kPackageShaMismatchText));
  co_return co_await stage_and_launch(context, bytes, choice.sha256, choice.is_installer, *executable);
}

}  // namespace pexolan::system
