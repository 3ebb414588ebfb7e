// The shell bridge's reading of the messages a page sends on its loopback WebSocket:
// any text or bytes parse into a message or a refusal, never crash; an error names an
// id only for a call that carried one, and a call written back in its own form reads
// as the very same call.
//
// Input: a first byte whose bit 0 picks a binary frame (set) or a text frame, then
// the frame's content.
#include "fuzz_check.h"
#include "platform/webview/chromium_shell_frames.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace pexolan::webview::frames;
using pexolan::Json;
using pexolan::fuzzing::check;

std::vector<std::uint8_t> raw_invoke(const InvokeFrame& frame) {
  Json header{{"cmd", frame.command}};
  if (!frame.headers.empty()) header["headers"] = frame.headers;
  const std::string text = header.dump();
  std::vector<std::uint8_t> out{kRawInvokeTag};
  for (std::uint32_t v : {frame.id, static_cast<std::uint32_t>(text.size())}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), frame.body->begin(), frame.body->end());
  return out;
}

const InvokeFrame& invocation(const std::variant<PageMessage, FrameError>& parsed) {
  const auto* message = std::get_if<PageMessage>(&parsed);
  check(message != nullptr && std::holds_alternative<InvokeFrame>(*message));
  return std::get<InvokeFrame>(*message);
}

void check_text(std::string_view text) {
  const auto parsed = parse_text(text);
  if (const auto* error = std::get_if<FrameError>(&parsed)) {
    check(!error->text.empty());
    return;
  }
  const PageMessage& message = std::get<PageMessage>(parsed);
  if (const auto* drag = std::get_if<DragNotice>(&message)) {
    check(!std::isnan(drag->x) && !std::isnan(drag->y));
    return;
  }
  const auto* call = std::get_if<InvokeFrame>(&message);
  if (call == nullptr) return;
  check(!call->command.empty() && !call->body && call->headers.empty() && !call->args.is_null());
  const Json written{{"id", call->id}, {"cmd", call->command}, {"args", call->args}};
  // The parsed result is kept: the call is a reference into it.
  const auto reparsed = parse_text(written.dump());
  const InvokeFrame& again = invocation(reparsed);
  // Compared as written: a number beyond a double's range reads as infinity and is
  // written as null, on both sides alike.
  check(again.id == call->id && again.command == call->command && again.args.dump() == call->args.dump());
}

void check_binary(std::span<const std::uint8_t> bytes) {
  const auto parsed = parse_binary(bytes);
  if (const auto* error = std::get_if<FrameError>(&parsed)) {
    check(!error->text.empty());
    // An id is named only once the frame is long enough to carry one.
    check(!error->id || (bytes.size() >= 9 && bytes[0] == kRawInvokeTag));
    return;
  }
  const InvokeFrame& call = invocation(parsed);
  check(!call.command.empty() && call.body && call.args.is_null());
  check(bytes.size() >= 9 + call.body->size());
  const std::vector<std::uint8_t> rewritten = raw_invoke(call);
  const auto reparsed = parse_binary(rewritten);
  const InvokeFrame& again = invocation(reparsed);
  check(again.id == call.id && again.command == call.command && again.headers == call.headers &&
        again.body == call.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> content(data + 1, size - 1);
  if (data[0] & 0x01) {
    // A private copy of exactly the frame, so that a read past it is caught.
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    check_binary(bytes);
  } else {
    check_text(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }
  return 0;
}
