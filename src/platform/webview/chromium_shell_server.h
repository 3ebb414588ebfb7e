// The loopback origin of the shell's windows: one HTTP server on 127.0.0.1 with an
// ephemeral port, used from the one thread that runs its io_context.
//
//   GET /__shell/ipc?label=L&token=T   WebSocket of window L's page. Refused (403)
//                                      unless the Origin is exactly this origin and T
//                                      is window L's token.
//   GET /__shell/boot?label=L&nonce=N  the blank page a window starts on; its title
//                                      "__boot_<L>_<N>" lets the shell find the window.
//   GET|HEAD anything else             the asset the resolver gives for the path
//                                      (Content-Security-Policy as the asset carries
//                                      it), or 404.
// Requests whose Host is not this origin's host are refused (403), so no other name
// can be made to resolve here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/webview/shell.h"

namespace boost::asio {
class io_context;
}

namespace pexolan::webview {

inline constexpr std::string_view kIpcPath = "/__shell/ipc";
inline constexpr std::string_view kBootPath = "/__shell/boot";

// One page's WebSocket. Sends are queued and written in order.
class IpcConnection {
 public:
  struct Handlers {
    std::function<void(std::string text)> text;
    std::function<void(std::vector<std::uint8_t> bytes)> binary;
    std::function<void()> closed;  // once, when the connection ends
  };
  virtual ~IpcConnection() = default;
  virtual std::uint64_t id() const = 0;
  virtual const std::string& label() const = 0;
  virtual bool is_open() const = 0;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::vector<std::uint8_t> bytes) = 0;
  virtual void close() = 0;
};

class LoopbackServer {
 public:
  struct Hooks {
    AssetResolver assets;
    // True when `token` is window `label`'s token.
    std::function<bool(std::string_view label, std::string_view token)> authorize;
    // A page has connected; the handlers returned receive its messages.
    std::function<IpcConnection::Handlers(const std::shared_ptr<IpcConnection>&)> connected;
  };

  // Listens on 127.0.0.1 with a port the system chooses.
  static Result<std::unique_ptr<LoopbackServer>> start(boost::asio::io_context& io, Hooks hooks);
  virtual ~LoopbackServer() = default;

  virtual std::uint16_t port() const = 0;
  // "http://127.0.0.1:<port>"
  virtual std::string origin() const = 0;
  // Stops listening and closes every connection.
  virtual void stop() = 0;
};

// The boot page's title for a window.
std::string boot_title(std::string_view label, std::string_view nonce);

// Percent-decoding of a URL component; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);
// Percent-encoding of everything but unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace pexolan::webview
