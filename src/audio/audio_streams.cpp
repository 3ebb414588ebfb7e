/*
 * Opens audio clients, either for the default device or for one process's loopback, and turns a
 * client into a running capture stream. The process path is asynchronous:
 * activate_process_loopback starts the request and blocks in ActivationChannel::receive until
 * LoopbackActivationHandler sends a client or an error text, the sender goes away or the wait
 * ends. open_loopback_stream sets up the client it is given and starts it. Failures come back as
 * text.
 */
#include "audio/audio_streams.h"

#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"

#include <fmt/format.h>

#include <cstring>

namespace pexolan::audio {

namespace {

std::string step_error(std::string_view step, std::uint32_t pid, win::HResult hr) {
  return fmt::format("{} failed for PID {}: {}", step, pid, win::hresult_text(hr));
}

}  // namespace

Result<std::shared_ptr<win::AudioClient>> open_default_render_client(win::Machine& machine) {
  auto client = win::open_default_audio_client(machine);
  if (!client) return fail(win::hresult_text(client.error().hr));
  // A call that succeeds with a null client is reported as an error, so a successful result holds
  // a non-null pointer.
  if (!*client) return fail(win::hresult_text(win::kEPointer));
  return *client;
}

// Accepts one outcome at most: it returns false once one is waiting or the receiver has finished,
// so a late client is not stored.
bool ActivationChannel::send(Outcome outcome) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_ || slot_) return false;
  slot_ = std::move(outcome);
  changed_.notify_all();
  return true;
}

void ActivationChannel::sender_dropped() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  changed_.notify_all();
}

ActivationChannel::Outcome ActivationChannel::receive(win::Machine& machine, std::chrono::milliseconds wait) {
  const auto deadline = machine.clock().now() + wait;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The slot is tested before sender_gone_, because activate_completed sends and then drops the
    // sender; the other order could lose a delivered outcome.
    if (slot_) {
      Outcome out = std::move(*slot_);
      slot_.reset();
      receiver_gone_ = true;
      return out;
    }
    const auto now = machine.clock().now();
    if (sender_gone_ || now >= deadline) {
      receiver_gone_ = true;
      return std::string("Audio activation timeout: ") + (sender_gone_ ? "Disconnected" : "Timeout");
    }
    // The machine's clock may be a test's: read it again every few milliseconds.
    changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(5)));
  }
}

LoopbackActivationHandler::~LoopbackActivationHandler() {
  if (sender_) sender_->sender_dropped();
}

ActivationChannel::Outcome activation_outcome(win::ActivateOperation* operation) {
  if (operation == nullptr) return std::string("ActivateCompleted called with None operation");
  win::ActivateOperation::ActivateResult result;
  const win::HResult call = operation->get_activate_result(result);
  // Both result codes must be good and the client present; a missing client alone also falls
  // through to the error text.
  if (!win::hr_failed(call) && !win::hr_failed(result.activate_result) && result.client) return result.client;
  const std::string call_text = win::hr_failed(call) ? "Err(" + win::hresult_text(call) + ")" : "Ok";
  return fmt::format("Audio activation failed: op.GetActivateResult={}, hr=0x{:08X}", call_text, result.activate_result);
}

win::HResult LoopbackActivationHandler::activate_completed(win::ActivateOperation* operation) {
  ActivationChannel::Outcome outcome = activation_outcome(operation);
  std::shared_ptr<ActivationChannel> sender;
  {
    std::lock_guard lock(mutex_);
    // Swapping leaves sender_ null, so a second completion or the destructor does not signal
    // again, and the channel is then called without holding this mutex.
    sender.swap(sender_);
  }
  if (sender) {
    (void)sender->send(std::move(outcome));  // a client nobody takes is released with the outcome
    sender->sender_dropped();
  }
  // Returned for failed activations too, as the failure travels through the channel.
  return win::kSOk;
}

Result<std::shared_ptr<win::AudioClient>> activate_process_loopback(win::Machine& machine, std::uint32_t pid,
                                                                     bool exclude_tree) {
  auto channel = std::make_shared<ActivationChannel>();
  auto handler = std::make_shared<LoopbackActivationHandler>(channel);
  const std::uint32_t fields[3] = {win::kAudioClientActivationTypeProcessLoopback, pid,
                                   exclude_tree ? win::kProcessLoopbackModeExclude : win::kProcessLoopbackModeInclude};
  std::uint8_t blob[12];
  std::memcpy(blob, fields, sizeof(blob));
  auto operation = win::activate_audio_interface_async(machine, win::kVirtualProcessLoopbackDevice, win::kVtBlob,
                                                       blob, handler);
  if (!operation || !*operation) {
    const win::HResult hr = operation ? win::kEPointer : operation.error().hr;
    return fail("ActivateAudioInterfaceAsync failed: " + win::hresult_text(hr));
  }
  // If the handler is released without being completed, its destructor can then end the wait as
  // "Disconnected"; a reference held here would make receive wait until the deadline.
  handler.reset();  // the pending activation keeps its own reference
  auto outcome = channel->receive(machine, kActivationWait);
  if (auto* text = std::get_if<std::string>(&outcome)) return fail(std::move(*text));
  return std::get<std::shared_ptr<win::AudioClient>>(std::move(outcome));
}

Result<LoopbackStream> open_loopback_stream(win::Machine& machine, std::shared_ptr<win::AudioClient> client,
                                            const win::WaveFormat& format, std::uint32_t pid) {
  if (const win::HResult hr = client->initialize(0, kLoopbackStreamFlags, kLoopbackBufferDuration, 0, format);
      win::hr_failed(hr)) {
    return fail(step_error("Initialize", pid, hr));
  }
  LoopbackStream stream;
  // On failure the client goes before the event it may hold.
  auto failed = [&](std::string text) -> Result<LoopbackStream> {
    client.reset();
    return fail(std::move(text));
  };
  stream.event = win::create_auto_reset_event(machine.graphics());
  if (!stream.event) {
    return failed(fmt::format("CreateEventW failed for PID {}: {}", pid,
                              win::win_error(win::kErrorNotEnoughMemory).text()));
  }
  // WASAPI expects the event handle after Initialize and before Start.
  if (const win::HResult hr = client->set_event_handle(stream.event.get()); win::hr_failed(hr)) {
    return failed(step_error("SetEventHandle", pid, hr));
  }
  auto capture = client->get_capture_client();
  if (!capture || !*capture) return failed(step_error("GetService", pid, capture ? win::kEPointer : capture.error().hr));
  if (const win::HResult hr = client->start(); win::hr_failed(hr)) {
    // Overwriting capture lets go of the capture client before failed resets the audio client.
    capture = win::hr_error(hr);
    return failed(step_error("Start", pid, hr));
  }
  // Ageing starts here, so a stream that has delivered nothing yet gets the full kStaleAge before
  // it counts as stale, instead of being measured from the clock's epoch.
  stream.samples.last_data = machine.clock().now();
  stream.audio_client = std::move(client);
  stream.capture_client = std::move(*capture);
  stream.pid = pid;
  return stream;
}

}  // namespace pexolan::audio
