// The elevated input helper, application side: integrity tests, the batch road to
// SendInput (locally or through the helper), launching and connecting the helper.
#include "remote_control/remote_control_elevation.h"

#include "common/encoding.h"
#include "common/token.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/window.h"
#include "platform/win/system/loopback_tcp.h"
#include "remote_control/remote_control.h"
#include "common/log.h"
#include "system/windows_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace pexolan::remote_control {

namespace {

// forward_to_helper steps through its list by this number. A full batch states its count as the
// two bytes 40 00, low byte first.
constexpr std::size_t kHelperBatchLimit = 64;
// The token's length as text: launch_and_connect_helper draws 32 random bytes and writes two
// hexadecimal digits for each, which makes 64.
constexpr std::size_t kHelperTokenBytes = 64;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Reads the integrity label of the process's token and returns its last element, the level. A step
// that fails gives nullopt, so callers compare only a level that was really read. The process
// handle stays open for the caller to close.
std::optional<std::uint32_t> integrity_rid(win::Machine& machine, win::Hprocess process) {
  auto token = win::open_process_token(machine, process, win::kTokenQuery);
  if (!token) return std::nullopt;
  std::optional<std::uint32_t> rid;
  // The first call gives the size that the second one needs; a size outside 1 to 4096 counts as no
  // answer.
  if (auto size = win::get_token_integrity_size(machine, *token); size && *size >= 1 && *size <= 4096) {
    if (auto label = win::get_token_integrity_level(machine, *token, *size); label && !label->empty()) {
      rid = label->back();
    }
  }
  (void)win::close_handle(machine, *token);
  return rid;
}

void drop_link(std::optional<HelperLink>& link) { link.reset(); }

// The attach comes before the send, and its failure does not stop the send. Success means that at
// least one record was inserted: 3 of 5 still returns true.
bool inject_here(RemoteControl& host, std::span<const win::InputRecord> records) {
  (void)system::attach_input_desktop(host.machine());
  return win::send_input(host.machine(), records, static_cast<int>(win::kInputRecordSize)).inserted != 0;
}

// What a record does to one key or button: which one (kind in the high half, code in
// the low half), whether it presses or releases it, and the record that lets it go.
struct Touch {
  std::uint32_t id = 0;
  bool press = false;
  win::InputRecord release{};
};

// The kinds keep equal codes apart: virtual key 0x41 becomes 0x10041, while the Unicode unit 0x41
// becomes 0x20041.
constexpr std::uint32_t kTouchVirtualKey = 1u << 16;
constexpr std::uint32_t kTouchUnicode = 2u << 16;
constexpr std::uint32_t kTouchScanCode = 3u << 16;
constexpr std::uint32_t kTouchButton = 4u << 16;

// Calls `each` for every key or button the record presses or releases.
template <typename Each>
void touches_of(const win::InputRecord& record, Each&& each) {
  const win::InputFields f = win::decode_input(record);
  if (f.type == win::kInputKeyboard) {
    // The system keeps a key's state by its virtual key; a Unicode record by its unit.
    const std::uint32_t id = (f.flags & win::kKeyEventUnicode) ? (kTouchUnicode | f.scan)
                             : f.vk != 0                      ? (kTouchVirtualKey | f.vk)
                                                              : (kTouchScanCode | f.scan);
    // The release repeats the record's own key, scan code and other flags and only adds the key-up
    // flag, so it names the same key as the press did.
    each(Touch{id, (f.flags & win::kKeyEventKeyUp) == 0,
               win::keyboard_input(f.vk, f.scan, f.flags | win::kKeyEventKeyUp, f.extra_info)});
    return;
  }
  if (f.type != win::kInputMouse) return;
  struct Button {
    std::uint32_t down, up, data, code;
  };
  static constexpr Button kButtons[] = {
      {win::kMouseEventLeftDown, win::kMouseEventLeftUp, 0, 1},
      {win::kMouseEventRightDown, win::kMouseEventRightUp, 0, 2},
      {win::kMouseEventMiddleDown, win::kMouseEventMiddleUp, 0, 3},
      {win::kMouseEventXDown, win::kMouseEventXUp, win::kXButton1, 4},
      {win::kMouseEventXDown, win::kMouseEventXUp, win::kXButton2, 5},
  };
  for (const Button& b : kButtons) {
    // Both X buttons share the same down and up flags, so only the mouse data tells them apart.
    // The first three buttons have data 0 and skip this test.
    if (b.data != 0 && (f.mouse_data & b.data) == 0) continue;
    // The press is reported before the release, so a record that carries both for one button
    // leaves it not held in HeldInputs::follow.
    for (const bool press : {true, false}) {
      if ((f.flags & (press ? b.down : b.up)) == 0) continue;
      each(Touch{kTouchButton | b.code, press, win::mouse_input(0, 0, b.data, b.up, f.extra_info)});
    }
  }
}

}  // namespace

void HeldInputs::follow(std::span<const win::InputRecord> records) {
  for (const auto& record : records) {
    touches_of(record, [this](const Touch& t) {
      if (t.press) {
        // A repeated press, as from a key held down, keeps one entry with the newest release, so
        // one release is enough to undo it.
        held_.insert_or_assign(t.id, t.release);
      } else {
        held_.erase(t.id);
      }
    });
  }
}

// The list follows the map's order, not the order of pressing: virtual keys, Unicode units, scan
// codes, then mouse buttons. The held set is left as it was.
std::vector<win::InputRecord> HeldInputs::releases() const {
  std::vector<win::InputRecord> out;
  out.reserve(held_.size());
  for (const auto& [id, release] : held_) out.push_back(release);
  return out;
}

std::vector<win::InputRecord> releases_of_touched(std::span<const win::InputRecord> records) {
  std::vector<std::uint32_t> seen;
  std::vector<win::InputRecord> out;
  for (const auto& record : records) {
    touches_of(record, [&](const Touch& t) {
      // A release counts as a touch too: A down, A up, B down gives A up, B up. The search is
      // linear, which suits the chunks of at most 64 records that forward_to_helper passes.
      if (std::find(seen.begin(), seen.end(), t.id) != seen.end()) return;
      seen.push_back(t.id);
      out.push_back(t.release);
    });
  }
  return out;
}

bool is_release_record(const win::InputRecord& record) {
  bool release = false;
  // A record that touches nothing, such as a plain mouse move, is no release. A mouse record that
  // presses one button and releases another is one.
  touches_of(record, [&](const Touch& t) { release = release || !t.press; });
  return release;
}

std::string hex_encode_bytes(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

bool is_process_elevated(win::Machine& machine) {
  auto rid = integrity_rid(machine, win::get_current_process(machine));
  // A level that could not be read counts as not elevated.
  return rid && *rid >= win::kSecurityMandatoryHighRid;
}

bool is_foreground_elevated(win::Machine& machine) {
  const win::Hwnd window = win::get_foreground_window(machine);
  if (window == win::kNoWindow) return false;
  auto ids = win::get_window_thread_process_id(machine, window);
  // A window of this process is never reported as elevated, whatever level the process runs at.
  if (!ids || ids->process_id == 0 || ids->process_id == machine.process_id()) return false;
  auto process = win::open_process(machine, win::kProcessQueryLimitedInformation, false, ids->process_id);
  // Being denied even limited information is taken as the sign of an elevated process. Other
  // errors, such as a process that has just ended, count as not elevated.
  if (!process) return process.error().code() == win::kErrorAccessDenied;
  // This token serves only to see whether it can be opened. integrity_rid opens its own and would
  // turn a refusal into nullopt, which reads as not elevated, whereas here a refusal must answer
  // true.
  auto token = win::open_process_token(machine, *process, win::kTokenQuery);
  if (!token) {
    (void)win::close_handle(machine, *process);
    return true;
  }
  (void)win::close_handle(machine, *token);
  auto rid = integrity_rid(machine, *process);
  (void)win::close_handle(machine, *process);
  return rid && *rid >= win::kSecurityMandatoryHighRid;
}

bool is_elevated_input_helper_ready(RemoteControl& host) {
  // A process that is elevated itself needs no helper, so it is ready without a link.
  if (is_process_elevated(host.machine())) return true;
  auto link = host.helper->link.lock();
  if (!link) return false;
  std::optional<HelperLink>& slot = **link;
  if (!slot) return false;
  // A wait of zero milliseconds only asks whether the process has ended: its handle is signalled
  // from then on. The dead link is dropped so that the next enable call launches a new helper.
  if (win::wait_for_single_object(slot->process, std::chrono::milliseconds(0)) != win::kWaitObject0) return true;
  drop_link(slot);
  return false;
}

HelperForwarding forward_to_helper(RemoteControl& host, std::span<const win::InputRecord> records) {
  HelperForwarding out;
  if (records.empty()) return out;
  // The link lock is held for the whole list, so batches of several threads cannot mix on the
  // socket and each reply belongs to the batch just written.
  auto link = host.helper->link.lock();
  // A poisoned lock leaves this null, and that is handled like having no helper: all records go
  // back to the caller in `local`.
  std::optional<HelperLink>* slot = link ? &**link : nullptr;
  if (slot && *slot &&
      win::wait_for_single_object((*slot)->process, std::chrono::milliseconds(0)) == win::kWaitObject0) {
    drop_link(*slot);
  }
  if (!slot || !*slot) {
    out.outcome = HelperDelivery::Unavailable;
    out.local.assign(records.begin(), records.end());
    return out;
  }
  // Taken and Refused are replies, and the link stays usable. NotWritten and Unanswered end the
  // link and differ in whether the chunk may already have been injected.
  enum class Exchange { Taken, Refused, NotWritten, Unanswered };
  std::vector<std::uint8_t> buffer;
  buffer.reserve(3 + win::kInputRecordSize * kHelperBatchLimit);
  auto exchange = [&](std::span<const win::InputRecord> chunk) {
    // The header is the byte 0x01 and the record count, low byte first; 64 records begin with 01
    // 40 00.
    buffer.assign({0x01, static_cast<std::uint8_t>(chunk.size() & 0xFF), static_cast<std::uint8_t>(chunk.size() >> 8)});
    for (const auto& r : chunk) buffer.insert(buffer.end(), r.begin(), r.end());
    // A batch cut short never reaches the helper's SendInput; one written whole may
    // have, whether or not its reply comes back.
    if (!win::send_all((*slot)->socket.get(), buffer)) return Exchange::NotWritten;
    std::uint8_t reply = 0;
    if (!win::receive_exact((*slot)->socket.get(), std::span(&reply, 1))) return Exchange::Unanswered;
    return reply == 0x01 ? Exchange::Taken : Exchange::Refused;
  };
  auto releases_only = [](std::span<const win::InputRecord> chunk) {
    std::vector<win::InputRecord> kept;
    std::copy_if(chunk.begin(), chunk.end(), std::back_inserter(kept), is_release_record);
    return kept;
  };
  // The helper takes at most 64 records a batch: longer lists go in chunks, each with
  // its own reply, so that no record is lost (a long release would leave keys down).
  bool refused = false;
  for (std::size_t at = 0; at < records.size(); at += kHelperBatchLimit) {
    const auto whole = records.subspan(at, std::min(kHelperBatchLimit, records.size() - at));
    std::vector<win::InputRecord> kept;
    if (refused) kept = releases_only(whole);
    // `chunk` may point into `kept`, so `kept` has to live until the end of this pass.
    const auto chunk = refused ? std::span<const win::InputRecord>(kept) : whole;
    // After a refusal a chunk may hold no releases at all; then nothing is sent and no reply is
    // awaited.
    if (chunk.empty()) continue;
    const Exchange result = exchange(chunk);
    if (result == Exchange::Taken) continue;
    if (result == Exchange::Refused) {
      // Stays set for the rest of the list. The refused chunk itself is not sent again, either
      // here or locally.
      refused = true;
      continue;
    }
    // After a failed write or a missing reply the two sides may be out of step: a late reply would
    // be read as the answer to the next batch. The link is therefore closed, not reused.
    drop_link(*slot);
    auto rest = records.subspan(at);
    if (result == Exchange::Unanswered) {
      out.local = releases_of_touched(chunk);
      // Skips by the size of `whole`, since `chunk` may be a shorter, filtered copy. With 150
      // records and no answer to the second chunk, `local` gets the releases for records 64 to 127
      // and then records 128 to 149 as they are. Had that chunk not been written, records 64 to
      // 149 would go.
      rest = records.subspan(at + whole.size());
    }
    const std::vector<win::InputRecord> left = refused ? releases_only(rest) : std::vector(rest.begin(), rest.end());
    out.local.insert(out.local.end(), left.begin(), left.end());
    out.outcome = refused ? HelperDelivery::Refused : HelperDelivery::Unavailable;
    return out;
  }
  out.outcome = refused ? HelperDelivery::Refused : HelperDelivery::Delivered;
  return out;
}

HelperDelivery forward_inputs_to_helper(RemoteControl& host, std::span<const win::InputRecord> records) {
  return forward_to_helper(host, records).outcome;
}

bool send_input_batch(RemoteControl& host, bool via_helper, std::span<const win::InputRecord> records) {
  if (records.empty()) return true;
  if (!via_helper || is_process_elevated(host.machine())) return inject_here(host, records);
  const HelperForwarding forwarding = forward_to_helper(host, records);
  if (forwarding.outcome == HelperDelivery::Delivered) return true;
  // The local part is injected whatever the outcome, even after a refusal, because it may hold the
  // releases that keep keys from staying down. An empty part counts as done.
  const bool injected = forwarding.local.empty() || inject_here(host, forwarding.local);
  // A refusal is not retried here: what went here were only releases.
  return forwarding.outcome == HelperDelivery::Unavailable && injected;
}

void stop_elevated_input_helper(RemoteControl& host) {
  auto link = host.helper->link.lock();
  if (!link) return;
  // Moving from an optional leaves it engaged with an emptied value, hence the reset that follows.
  // `taken` now owns the socket and the process handle and closes both on return.
  std::optional<HelperLink> taken = std::move(**link);
  (*link)->reset();
  if (!taken) return;
  // Differs from the 0x01 that starts a batch, so the helper can tell the two apart by the first
  // byte.
  const std::uint8_t stop = 0xFF;
  (void)win::send_all(taken->socket.get(), std::span(&stop, 1));
  win::shutdown_both(taken->socket.get());
}

Result<win::ProcessHandle> launch_elevated_input_helper(win::Machine& machine, std::uint16_t port,
                                                        std::string_view token) {
  auto path = win::get_module_file_name(machine);
  if (!path) return path.error().error();
  win::ShellExecuteInfo info;
  // The process handle must come back from the call: its process id limits who may connect, and
  // later waits on it show whether the helper still runs.
  info.mask = win::kSeeMaskNoCloseProcess | win::kSeeMaskNoAsync | win::kSeeMaskFlagNoUi;
  info.verb = "runas";
  info.file = *path;
  info.parameters = fmt::format("--pexolan-rc-helper {} {}", port, kHelperTokenPlaceholder);
  info.show = win::kSwHide;
  info.private_input = std::string(token);
  auto process = win::shell_execute_ex(machine, info);
  if (!process) {
    return fail("Remote control administrator access requires Windows consent: " + process.error().text());
  }
  if (!process->valid()) return fail("Windows did not return an elevated helper process handle");
  return std::move(*process);
}

// One loop serves the listener and all unproved connections: it drops the expired ones, waits
// until the earliest deadline, reads what has come, then accepts what is waiting. On return the
// connections not chosen close with the vector; the listener stays the caller's.
Result<UniqueFd> accept_helper_connection(int listener, std::string_view token, pid_t helper,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds token_limit) {
  // Connections that come from the helper process and have not yet delivered the
  // token; each has its own deadline, so that none holds up the others.
  struct Unproved {
    UniqueFd socket;
    std::chrono::steady_clock::time_point deadline;
    std::array<std::uint8_t, kHelperTokenBytes> received{};
    // The token may come in pieces: after 40 bytes the next read goes to offset 40 with room for
    // 24, so a read never goes past the token.
    std::size_t have = 0;
  };
  std::vector<Unproved> unproved;
  std::vector<int> watched;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("Elevated remote control helper did not connect in time");
    std::erase_if(unproved, [&](const Unproved& u) { return u.deadline <= now; });
    auto wake = deadline;
    // The listener is entry 0 and unproved[i - 1] is entry i. `unproved` must therefore not grow
    // or shrink between here and the end of the read loop.
    watched.assign({listener});
    for (const auto& u : unproved) {
      // With 40 seconds left overall and a connection that has 2, the wait ends after 2, so the
      // next pass can drop that connection on time.
      wake = std::min(wake, u.deadline);
      watched.push_back(u.socket.get());
    }
    auto ready = win::wait_readable(watched, wake);
    if (!ready) return ready.error();
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (!(*ready)[i]) continue;
      Unproved& u = unproved[i - 1];
      const auto got = win::receive_available(u.socket.get(), std::span(u.received).subspan(u.have));
      u.have += got.count;
      if (u.have == kHelperTokenBytes) {
        if (token.size() == kHelperTokenBytes && constant_time_equal(std::span<const std::uint8_t>(u.received), bytes_of(token))) {
          return std::move(u.socket);
        }
        u.socket.reset();  // a wrong token: dropped
      } else if (got.ended) {
        // Only empties the socket; the entry is erased after the loop, so that the indexes still
        // match.
        u.socket.reset();
      }
    }
    std::erase_if(unproved, [](const Unproved& u) { return !u.socket; });
    if (!(*ready)[0]) continue;
    // Takes every connection that is waiting, until the accept call reports none, before the loop
    // waits again.
    while (true) {
      auto taken = win::accept_waiting_connection(listener);
      if (!taken) return taken.error();
      if (!*taken) break;
      // Only the process that was started, running as this user, may try the token;
      // any other connection is closed at once.
      if (unproved.size() >= kMaxUnprovedHelperConnections || !win::loopback_peer_is_process((*taken)->get(), helper)) {
        continue;
      }
      // The token limit counts from the moment of acceptance, so the clock is read anew here.
      unproved.push_back(Unproved{std::move(**taken), std::chrono::steady_clock::now() + token_limit});
    }
  }
}

// The time-outs are set before the link is stored, so no batch starts without them. They matter
// because forward_to_helper waits for replies while it holds the link lock.
void store_helper_connection(RemoteControl& host, UniqueFd socket, win::ProcessHandle process) {
  (void)win::set_receive_timeout(socket.get(), std::chrono::milliseconds(500));
  (void)win::set_send_timeout(socket.get(), std::chrono::milliseconds(500));
  (void)win::set_no_delay(socket.get());
  auto link = host.helper->link.lock();
  if (!link) return;  // poisoned: the new socket and handle close here
  **link = HelperLink{std::move(socket), std::move(process)};
}

Result<bool> launch_and_connect_helper(RemoteControl& host, const ElevationLimits& limits) {
  // Comes before the launch because the helper gets the port on its command line and may connect
  // as soon as it starts.
  auto listener = win::listen_loopback_tcp(static_cast<int>(kMaxUnprovedHelperConnections));
  if (!listener) return listener.error();

  std::uint8_t random[32];
  if (auto r = fill_random(random); !r) return r.error();
  const std::string token = hex_encode_bytes(random);

  log_line(LogLevel::Info, "remote_control", "Requesting Windows administrator consent for remote control helper");
  auto process = launch_elevated_input_helper(host.machine(), listener->port, token);
  if (!process) return process.error();
  // The deadline is computed after the launch has returned, and only connections from the launched
  // process id may offer the token.
  auto connection = accept_helper_connection(listener->socket.get(), token, process->pid(),
                                             std::chrono::steady_clock::now() + limits.connect, limits.token);
  if (!connection) return connection.error();  // the process handle closes; the process is not ended
  store_helper_connection(host, std::move(*connection), std::move(*process));
  log_line(LogLevel::Info, "remote_control", "Elevated remote control helper connected cleanly");
  return true;
}

Result<bool> enable_remote_control_elevation(RemoteControl& host, std::string_view window,
                                             const ElevationLimits& limits) {
  if (window != "main") return fail("Only the main window can enable administrator remote control");
  // Spares a caller the launch lock, which another caller may hold through the consent prompt and
  // the wait for the connection.
  if (is_elevated_input_helper_ready(host)) return true;
  std::lock_guard launch(host.helper->launch_lock);
  // A caller that waited for the lock may find the helper connected by now; without this second
  // test it would ask for consent again.
  if (is_elevated_input_helper_ready(host)) return true;
  return launch_and_connect_helper(host, limits);
}

}  // namespace pexolan::remote_control
