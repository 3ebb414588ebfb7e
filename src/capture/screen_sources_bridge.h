// The loopback video bridge: a WebSocket server on 127.0.0.1 that streams a capture
// session's frame channel to each page that presents the bridge token.
#pragma once

#include <memory>
#include <string>

namespace pexolan::capture {

class CaptureSessionTable;

// Runs on its own thread with its own single-threaded runtime from construction
// until destruction (which ends every connection and joins the thread).
class LoopbackVideoBridge {
 public:
  LoopbackVideoBridge(CaptureSessionTable& table, std::string token);
  ~LoopbackVideoBridge();
  LoopbackVideoBridge(const LoopbackVideoBridge&) = delete;
  LoopbackVideoBridge& operator=(const LoopbackVideoBridge&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The credential of a bridge client: token, optionally ":" and a session id.
struct BridgeCredential {
  std::string token;
  std::string session_id;
};
BridgeCredential split_bridge_credential(const std::string& text);

}  // namespace pexolan::capture
