/*
 * Downloads the ViGEmBus installer, checks it against a configured SHA-256, runs it elevated and
 * reports whether the driver answers afterwards. install_gamepad_driver() is the coroutine that
 * leads through these steps; the download and the installer run are blocking calls handed to the
 * runtime. Stage events tell the window how far it is. Two scope objects in the coroutine undo its
 * effects however it ends: one deletes the temporary folder, the other frees the busy flag and
 * reports "idle". The outcome rests on asking the gamepad worker for the driver again, not on the
 * installer's exit code alone.
 */
#include "remote_control/gamepad_driver_install.h"

#include "common/ascii.h"
#include "common/file_replace.h"
#include "common/http_client.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "common/token.h"
#include "platform/win/graphics/hresult.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/process.h"
#include "remote_control/gamepad.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

namespace pexolan::remote_control {

namespace asio = boost::asio;
namespace fs = std::filesystem;

#ifndef PEXOLAN_GAMEPAD_DRIVER_DOWNLOAD_URL
#define PEXOLAN_GAMEPAD_DRIVER_DOWNLOAD_URL ""
#endif
#ifndef PEXOLAN_GAMEPAD_DRIVER_SHA256
#define PEXOLAN_GAMEPAD_DRIVER_SHA256 ""
#endif

// Both values are fixed when the program is built; the macros above keep a definition that the
// build passes in.
const std::string_view gamepad_driver_download_url = PEXOLAN_GAMEPAD_DRIVER_DOWNLOAD_URL;
const std::string_view gamepad_driver_sha256 = PEXOLAN_GAMEPAD_DRIVER_SHA256;

namespace {

// The Windows error 1223 (0x4C7, cancelled by the user) in HRESULT form.
constexpr std::uint32_t kErrorCancelledHresult = 0x800704C7;

void send_stage(const EventEmitter& emit, std::string_view stage) {
  // An empty std::function would throw when called, and the guard's destructor also comes through
  // here.
  if (!emit) return;
  OrderedJson payload;
  payload["stage"] = stage;
  emit("main", kGamepadDriverStageEvent, payload);
}

// However the installation ends, returned, failed or its task destroyed: the feature
// is free again and the window hears "idle".
class GamepadDriverInstallGuard {
 public:
  // Must be created only after the flag was won: its destructor clears the flag without asking who
  // set it.
  GamepadDriverInstallGuard(std::atomic<bool>& busy, EventEmitter emit) : busy_(busy), emit_(std::move(emit)) {}
  ~GamepadDriverInstallGuard() {
    // Freed before "idle" is sent, so a window that answers the event with a new installation is
    // not refused as busy.
    busy_.store(false);
    send_stage(emit_, "idle");
  }
  GamepadDriverInstallGuard(const GamepadDriverInstallGuard&) = delete;
  GamepadDriverInstallGuard& operator=(const GamepadDriverInstallGuard&) = delete;

 private:
  std::atomic<bool>& busy_;
  EventEmitter emit_;
};

// The installation's temporary folder, removed with its content (errors ignored)
// when the installation ends.
class InstallerFolder {
 public:
  InstallerFolder() = default;
  ~InstallerFolder() {
    // Empty until create() has succeeded, so a failed or skipped creation removes nothing.
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  InstallerFolder(const InstallerFolder&) = delete;
  InstallerFolder& operator=(const InstallerFolder&) = delete;

  Result<void> create() {
    std::array<std::uint8_t, 8> random{};
    if (auto filled = fill_random(random); !filled) return filled.error();
    std::string digits;
    // Two hex digits per byte, so 8 random bytes give a 16-digit suffix; the bytes 0x0a and 0xff
    // start it as "0aff".
    for (std::uint8_t b : random) digits += fmt::format("{:02x}", b);
    const fs::path path = win::temp_dir() / (std::string(kGamepadDriverFolderPrefix) + digits);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail("Failed to prepare ViGEmBus temp folder: " + os_error_text(ec.value()));
    path_ = path;
    return ok();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the path only once all bytes are written and flushed. After a failure a partial file may
// remain, which goes with its folder.
Result<fs::path> write_installer(const fs::path& folder, std::span<const std::uint8_t> bytes) {
  const fs::path path = folder / std::string(kGamepadDriverFileName);
  // Not executable: it is only ever handed to the elevated start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed to write ViGEmBus installer: " + os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::size_t written = 0;
  // One write may take only part of the data: if 100 of 250 bytes went out, the next call starts
  // at byte 100. An interruption by a signal (EINTR) is no failure and is simply repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to write ViGEmBus installer bytes: " + os_error_text(errno));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("Failed to flush ViGEmBus installer file: " + os_error_text(errno));
  return path;
}

// ---- The download ----

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// What the two curl callbacks leave for the download function. A callback can stop the transfer
// only by returning a wrong count, so the actual reason is kept here.
struct Transfer {
  CURL* curl = nullptr;
  std::vector<std::uint8_t> body;
  std::optional<std::string> refusal;  // the status or announced size failed its check
  bool final_headers = false;          // the response that carries the body has begun
  bool location = false;               // the response being read names a Location
  bool over_limit = false;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Called for every header line of every response, redirects included: the final
// response's status and announced length are checked before its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A status line opens each response, so a Location seen in an earlier redirect does not count
  // for the next one.
  if (starts_with_ignoring_case(line, "HTTP/")) {
    t.location = false;
    return n;
  }
  if (starts_with_ignoring_case(line, "location:")) {
    t.location = true;
    return n;
  }
  // Only the blank line that ends the headers gets past here, when the status and the Location are
  // both known. For a 302 with a Location followed by a 200, the first blank line returns below
  // and the second sets final_headers.
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return n;  // interim response
  // A redirect status without a Location leads nowhere, so it counts as the final response and is
  // refused below as not 2xx; so is 304.
  if (code >= 300 && code < 400 && code != 304 && t.location) return n;  // the client follows it
  t.final_headers = true;
  if (code < 200 || code > 299) {
    t.refusal = "ViGEmBus download failed with HTTP status " + http_status_text(code);
    // Returning fewer bytes than were given makes curl end the transfer with an error.
    return 0;
  }
  // Stays at -1 when the server names no length. That passes this check, and on_body() then
  // enforces the limit on what really arrives.
  curl_off_t announced = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > static_cast<curl_off_t>(kGamepadDriverSizeLimit)) {
    t.refusal = "ViGEmBus installer payload exceeded size limit";
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Tested before the append, so the buffer never grows beyond the limit; a body of exactly the
  // limit is accepted.
  if (t.body.size() + n > kGamepadDriverSizeLimit) {
    t.over_limit = true;
    return 0;  // more than the largest accepted installer: stop reading
  }
  t.body.insert(t.body.end(), data, data + n);
  return n;
}

// Prefers the detailed message in the error buffer; curl may leave that empty, and then the
// general text for the code is used.
std::string curl_text(CURLcode code, const char* detail) {
  return detail != nullptr && detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

GamepadDriverSource build_gamepad_driver_source() {
  GamepadDriverSource source;
  source.download_url = std::string(gamepad_driver_download_url);
  source.sha256 = std::string(gamepad_driver_sha256);
  return source;
}

bool is_usable_gamepad_driver_source(const GamepadDriverSource& source) {
  if (source.sha256.size() != 64) return false;
  for (char c : source.sha256) {
    if (!is_ascii_hex(c)) return false;
  }
  constexpr std::string_view kScheme = "https://";
  return source.download_url.size() > kScheme.size() &&
         ascii_iequals(std::string_view(source.download_url).substr(0, kScheme.size()), kScheme);
}

OrderedJson gamepad_driver_install_result_json(const GamepadDriverInstallResult& result) {
  OrderedJson out;
  out["status"] = result.status;
  out["driverAvailable"] = result.driver_available;
  return out;
}

std::string http_status_text(long code) { return http::status_text(code); }

// The computed hash is compared without regard to letter case, so the configured one may be
// written in capitals. Both appear in the error text.
Result<void> verify_installer_checksum(std::span<const std::uint8_t> bytes, std::string_view expected) {
  const std::string got = sha256_hex(bytes);
  if (ascii_iequals(got, expected)) return ok();
  return fail(fmt::format("Downloaded installer checksum mismatch (expected {}, got {})", expected, got));
}

// Blocks until the transfer ends or times out, so it belongs on a blocking thread. The result is
// the whole installer in memory; nothing is written to disk before the checksum has been compared.
Result<std::vector<std::uint8_t>> download_gamepad_driver_installer(const GamepadDriverSource& source) {
  // A function-level static, so curl's global setup runs once even if two threads come here
  // together, and its result is kept for later calls.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(std::string("Failed to initialize HTTPS client: ") + curl_easy_strerror(global));
  CurlHandle handle;
  if (handle.curl == nullptr) return fail("Failed to initialize HTTPS client: curl_easy_init failed");
  CURL* curl = handle.curl;
  Transfer transfer;
  transfer.curl = curl;
  std::array<char, CURL_ERROR_SIZE> detail{};
  // The chain stops at the first option that fails. The error buffer comes first so that later
  // failures can describe themselves. curl copies string options, which is why the temporary user
  // agent string may end with its expression. NOSIGNAL matters because this runs off the main
  // thread.
  const bool configured =
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_URL, source.download_url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kGamepadDriverDownloadTimeout.count())) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kGamepadDriverUserAgent).c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kGamepadDriverMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      (source.ca_file.empty() || curl_easy_setopt(curl, CURLOPT_CAINFO, source.ca_file.c_str()) == CURLE_OK);
  if (!configured) return fail(std::string("Failed to initialize HTTPS client: ") + curl_text(CURLE_FAILED_INIT, detail.data()));

  const CURLcode done = curl_easy_perform(curl);
  // Looked at before curl's own code: a callback that stops the transfer also makes curl report a
  // write error, which would hide the real reason.
  if (transfer.refusal) return fail(*transfer.refusal);
  if (transfer.over_limit) return fail("Downloaded ViGEmBus file is invalid");
  if (done != CURLE_OK) {
    const std::string text = curl_text(done, detail.data());
    // Tells a connection that broke while the body was read from one that never got as far as an
    // accepted response.
    if (transfer.final_headers) return fail("Failed to read ViGEmBus installer download: " + text);
    return fail("Failed to download ViGEmBus installer: " + text);
  }
  if (!transfer.final_headers) {
    // A response without headers (HTTP/0.9 is not accepted by the client, so this
    // stays a guard): check the status the client saw.
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) return fail("ViGEmBus download failed with HTTP status " + http_status_text(code));
  }
  const std::vector<std::uint8_t>& body = transfer.body;
  // Windows executables begin with the letters "MZ"; this catches an error page delivered with
  // status 200, and the size test keeps the two reads within the buffer.
  if (body.size() < 2 || body[0] != 'M' || body[1] != 'Z') return fail("Downloaded ViGEmBus file is invalid");
  return std::move(transfer.body);
}

// Starts the installer elevated and waits up to `wait` for its end. A refusal by the user is an
// outcome, not an error; whatever prevents a known exit code is an error.
Result<InstallerOutcome> run_gamepad_driver_installer(win::Machine& machine, const fs::path& path,
                                                      std::chrono::milliseconds wait) {
  const win::HResult com = win::mf::co_initialize_ex(machine.graphics(), win::mf::Apartment::ApartmentThreaded);
  // kSFalse means COM was already initialized on this thread, and it still has to be balanced by
  // an uninitialize. After any other result there is nothing to balance, and the start goes on all
  // the same.
  const bool uninitialize = com == win::kSOk || com == win::kSFalse;
  struct ComScope {
    bool active;
    ~ComScope() {
      if (active) win::mf::co_uninitialize();
    }
  } com_scope{uninitialize};

  win::ShellExecuteInfo info;
  info.size = 112;
  // Keeping the process handle open is what makes the wait and the exit code below possible. The
  // other flags make the call finish its work before it returns and show no error dialogs of its
  // own.
  info.mask = win::kSeeMaskNoCloseProcess | win::kSeeMaskNoAsync | win::kSeeMaskFlagNoUi;
  // The verb that asks Windows for elevation; the user may decline, which is handled as a
  // cancellation below.
  info.verb = "runas";
  info.file = path.string();
  info.parameters = std::string(kGamepadDriverArguments);
  info.show = 0;
  auto process = win::shell_execute_ex(machine, info);
  if (!process) {
    const std::uint32_t code = process.error().code();
    // Brings plain error codes and HRESULTs to one form by keeping the low 16 bits: 1223 and
    // 0x800704C7 both become 0x800704C7. Zero stays zero.
    const std::uint32_t hresult = code == 0 ? 0 : ((code & 0xFFFF) | 0x80070000u);
    if (hresult == kErrorCancelledHresult) return InstallerOutcome::Cancelled;
    return fail("Failed to launch ViGEmBus installer: " + process.error().text());
  }
  if (!process->valid()) return fail("Windows did not return a process handle for ViGEmBus installer");
  // A timeout ends only the wait; the installer process is not ended here.
  if (win::wait_for_single_object(*process, wait) != win::kWaitObject0) {
    return fail("Timed out waiting for the ViGEmBus installer to finish");
  }
  const std::optional<int> exit = process->exit_code();
  if (!exit) return fail("Failed to read ViGEmBus installer exit status: " + win::win_error(win::kErrorInvalidHandle).text());
  process->close();
  const auto code = static_cast<std::uint32_t>(*exit);
  // Windows Installer's codes: 1641 and 3010 mean success with a restart begun or needed, 1602
  // that the user left the installation, and 1223 is the general cancellation code.
  switch (code) {
    case 0: return InstallerOutcome::Installed;
    case 1641:
    case 3010: return InstallerOutcome::RebootRequired;
    case 1223:
    case 1602: return InstallerOutcome::Cancelled;
    default: return fail(fmt::format("ViGEmBus installer exited with Windows installer code {}", code));
  }
}

// Every way out passes the guard, and the folder, being declared later, is removed before the
// guard reports "idle". Failures come back as error results, while a cancelled or restart-pending
// installation is a normal result.
asio::awaitable<Result<GamepadDriverInstallResult>> install_gamepad_driver(RemoteControl& host, Runtime& runtime,
                                                                            EventEmitter emit) {
  host.remember_emitter(emit);
  // exchange() tests and sets in one step, so of two simultaneous calls only one goes on. The
  // refused one leaves before the guard exists and so does not clear the other's flag.
  if (host.gamepad_driver_install_busy.exchange(true)) co_return fail("ViGEmBus installation is already in progress");
  GamepadDriverInstallGuard guard(host.gamepad_driver_install_busy, emit);
  const GamepadDriverSource source = host.options().gamepad_driver.value_or(GamepadDriverSource{});

  // Asks the driver afresh instead of relying on the last status; if it answers, nothing is
  // downloaded.
  if (request_gamepad_driver_recheck(host).driver_available) {
    co_return GamepadDriverInstallResult{"already_installed", true};
  }
  // Our own refusal: a build that does not say where the installer comes from and
  // what it must hash to downloads nothing.
  if (!is_usable_gamepad_driver_source(source)) co_return fail(std::string(kGamepadDriverNotConfigured));

  send_stage(emit, "downloading");
  // Takes its own copy of the source, so the blocking thread does not depend on this coroutine's
  // frame.
  auto download = [source] { return download_gamepad_driver_installer(source); };
  Result<std::vector<std::uint8_t>> body = co_await runtime.spawn_blocking(download);
  if (!body) co_return body.error();

  send_stage(emit, "verifying");
  if (auto checked = verify_installer_checksum(*body, source.sha256); !checked) co_return checked.error();

  InstallerFolder folder;
  if (auto created = folder.create(); !created) co_return created.error();
  Result<fs::path> file = write_installer(folder.path(), *body);
  if (!file) co_return file.error();
  // Frees the installer's memory before the wait for the user and the installation; clear() alone
  // would keep the capacity.
  body->clear();
  body->shrink_to_fit();

  send_stage(emit, "installing");
  // The run may outlive this task (it is not stopped when the task goes): it holds
  // its own reference to the machine.
  auto run = [machine = host.options().machine, path = *file, wait = source.installer_wait] {
    return run_gamepad_driver_installer(*machine, path, wait);
  };
  // Stays empty only if the task threw, which keeps that case apart from an installer that ran and
  // returned an error.
  std::optional<Result<InstallerOutcome>> outcome;
  std::string panic_text;
  try {
    outcome = co_await runtime.spawn_blocking(run);
  } catch (const std::exception& e) {
    panic_text = e.what();
  }
  if (!outcome) co_return fail("Installer task panicked: " + panic_text);
  if (!*outcome) co_return outcome->error();

  if (**outcome == InstallerOutcome::Cancelled) co_return GamepadDriverInstallResult{"cancelled", false};
  // The driver's answer outranks the exit code: if it responds already, even a code of 3010 is
  // reported as "installed".
  if (request_gamepad_driver_recheck(host).driver_available) co_return GamepadDriverInstallResult{"installed", true};
  if (**outcome == InstallerOutcome::RebootRequired) co_return GamepadDriverInstallResult{"reboot_required", false};
  // The installer reported success but the driver does not answer yet, so it gets one more chance
  // after a delay. The timer suspends the coroutine without blocking its thread. If the second
  // check fails too, a restart is reported as needed.
  asio::steady_timer timer(co_await asio::this_coro::executor, source.second_check_delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (request_gamepad_driver_recheck(host).driver_available) co_return GamepadDriverInstallResult{"installed", true};
  co_return GamepadDriverInstallResult{"reboot_required", false};
}

}  // namespace pexolan::remote_control
