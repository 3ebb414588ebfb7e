/*
 * Tells a peer which package this machine can offer, and applies a package received from one. An
 * offer comes from the update folder when its manifest names a usable file, otherwise from the
 * running executable. A received file passes the version test, the read and the digest test in
 * that order, then goes through the same stage_and_launch as the local update. The flag in the
 * context keeps two updates from running at once.
 */
#include "system/update_p2p.h"

#include "common/blocking.h"
#include "common/file_replace.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/win/system/environment.h"
#include "system/update_http.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace pexolan::system {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kReceivedReadTries = 5;
constexpr std::chrono::milliseconds kReceivedReadPause = 300ms;

Result<std::string> read_received_package(const UpdateContext& context, const fs::path& path) {
  // The waiting goes through the context's sleep function, so whoever builds the context controls
  // it.
  return with_retries(context.staging.sleep, kReceivedReadTries, kReceivedReadPause,
                      [&] { return read_regular_file(path, context.max_package_bytes); });
}

}  // namespace

OrderedJson to_json(const P2pUpdateSource& source) {
  OrderedJson json = OrderedJson::object();
  json["version"] = source.version;
  json["changelog"] = source.changelog;
  json["path"] = source.path;
  json["sha256"] = source.sha256;
  json["isInstaller"] = source.is_installer;
  return json;
}

Result<P2pUpdateSource> get_p2p_update_source(const UpdateContext& context, bool remote_is_portable) {
  const UpdaterConfig config = load_updater_config(context.places);
  if (auto manifest = read_local_update_manifest(config.update_dir)) {
    const PackageChoice choice = choose_p2p_package(*manifest, remote_is_portable);
    // Only the file name of the reference is used, so a reference with folders or a URL still
    // leads to a file directly in update_dir.
    const fs::path path = fs::path(config.update_dir) / reference_file_name(choice.reference);
    std::error_code error;
    // An empty reference would leave the folder itself as the path. The error_code form turns a
    // failed lookup into false, which leads to the fallback below.
    if (!choice.reference.empty() && fs::is_regular_file(path, error)) {
      // The digest is the one the manifest states; it is not computed from the file here.
      return P2pUpdateSource{manifest->version, manifest->changelog, win::path_text(path), choice.sha256,
                             choice.is_installer};
    }
  }
  auto executable = running_executable(context);
  if (!executable) return executable.error();
  // The digest covers the whole executable, so it is read into memory, up to the context's package
  // limit.
  auto bytes = read_regular_file(*executable, context.max_package_bytes);
  if (!bytes) return bytes.error();
  // The running executable is offered as a portable package, whatever layout the receiver has.
  return P2pUpdateSource{context.current_version, std::string(kP2pFallbackNotes), win::path_text(*executable),
                         sha256_hex(*bytes), false};
}

Result<std::string> get_temp_update_dir(const UpdateContext& context) {
  auto folder = context.staging.folder();
  if (!folder) return folder.error();
  return utf8_lossy(folder->string());
}

// The parameters are taken by value because the coroutine is suspended while workers run, and its
// frame has to own what they use.
boost::asio::awaitable<Result<void>> apply_p2p_update_file(UpdateContext context, std::string version,
                                                           std::string file_path, std::string sha256,
                                                           bool is_installer) {
  if (!context.flag->try_take()) co_return fail(std::string(kUpdateBusyText));
  // Made only after try_take succeeded, so a call refused as busy holds no guard on the flag
  // another update took.
  UpdateFlagGuard guard(*context.flag);

  if (!is_newer_version(version, context.current_version)) {
    co_return fail("Versão recebida não é superior à versão atual.");
  }
  auto read = [&context, path = fs::path(file_path)] { return read_received_package(context, path); };
  Result<std::string> bytes = co_await run_blocking(*context.runtime, read);
  if (!bytes) co_return fail("Arquivo de atualização P2P não encontrado: " + bytes.error().text());
  if (!package_digest_matches(sha256, *bytes)) {
    co_return fail("Falha na verificação SHA-256 da atualização recebida via P2P.");
  }
  // The sender's claim counts only in an installed layout; a portable copy treats the package as
  // portable even when it was announced as an installer.
  const bool installer = !context.is_portable() && is_installer;
  auto executable = running_executable(context);
  if (!executable) co_return executable.error();
  co_return co_await stage_and_launch(context, *bytes, sha256, installer, *executable);
}

}  // namespace pexolan::system
