// The LAN room wire protocol shared by the room server and the room client: the
// client frame reader, the server's message texts, the capability and topic rules,
// the limits and the per-connection rate window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::lan {

inline constexpr std::size_t kLanRoomIdLength = 32;
inline constexpr std::size_t kLanTokenLength = 64;
inline constexpr std::size_t kLanSessionIdLength = 32;
// Largest WebSocket message and largest single frame, in bytes.
inline constexpr std::size_t kLanMaxMessageBytes = 131072;
inline constexpr std::size_t kLanMaxTopicBytes = 96;
inline constexpr std::size_t kLanMaxTopicsPerConnection = 2;
// Largest decoded publication data, in bytes of UTF-8.
inline constexpr std::size_t kLanMaxDataBytes = 65536;
// Outgoing queue of each admitted server connection and of each client session.
inline constexpr std::size_t kLanQueueCapacity = 64;
inline constexpr std::int32_t kLanMaxMessagesPerWindow = 128;
inline constexpr std::chrono::seconds kLanRateWindow{1};
// Admitted connections of one room (members, and dropped members still sending
// their queues).
inline constexpr std::size_t kLanMaxConnections = 32;
// Connections still in their opening handshake or awaiting authentication, in all
// and from one address; beyond either the oldest such connection is dropped.
inline constexpr std::size_t kLanMaxPendingConnections = 64;
inline constexpr std::size_t kLanMaxPendingPerAddress = 8;
// Output a room connection may have queued or in flight: a member whose next
// publication would pass it is dropped from the room like one whose queue is full.
inline constexpr std::size_t kLanMaxUnsentBytes = std::size_t{8} << 20;
inline constexpr std::size_t kLanMaxClientSessions = 4;

inline constexpr std::chrono::seconds kLanServerHandshakeTimeout{5};
inline constexpr std::chrono::seconds kLanServerAuthTimeout{5};
inline constexpr std::chrono::seconds kLanClientConnectTimeout{8};
inline constexpr std::chrono::seconds kLanClientAuthTimeout{5};
inline constexpr std::chrono::seconds kLanClientPingPeriod{15};
// Every write to a room peer (and the closing Close frame) must finish within this;
// one that does not ends the connection.
inline constexpr std::chrono::seconds kLanServerWriteTimeout{5};
inline constexpr std::chrono::seconds kLanClientWriteTimeout{5};

// The admission reply, exactly these 16 bytes.
inline constexpr std::string_view kLanReadyText = R"({"kind":"ready"})";
// What a client session emits once when it ends by itself.
inline constexpr std::string_view kLanClosedKind = "closed";

enum class FrameKind : std::uint8_t { Auth, Subscribe, Unsubscribe, Publish };

// One client message. Only the fields of its kind are filled.
struct Frame {
  FrameKind kind = FrameKind::Auth;
  std::string room;   // Auth
  std::string token;  // Auth
  std::string topic;  // Subscribe, Unsubscribe, Publish
  std::string data;   // Publish
};

// Reads `text` as one Frame: a single JSON object tagged by "kind" ("auth",
// "subscribe", "unsubscribe", "publish", at any position), holding exactly the
// variant's fields, each a JSON string; white space around it is allowed, nothing
// after it. Unknown kinds or keys, missing fields, non-string values and repeated
// keys make it not a Frame (nullopt). Values are unescaped.
std::optional<Frame> read_frame(std::string_view text);

// Exactly `length` characters, each 0-9 or a-f.
bool is_lower_hex(std::string_view text, std::size_t length);
bool is_valid_room_id(std::string_view room);
bool is_valid_token(std::string_view token);

// 1 to 96 bytes, each an ASCII letter or digit.
bool is_valid_topic(std::string_view topic);

// Appends `value` as a JSON string: quotation mark, reverse solidus and control
// characters escaped (\b \f \n \r \t, others as \u00xx), everything else as is.
void append_json_string(std::string& out, std::string_view value);

// {"data":<data>,"kind":"message","topic":<topic>}, compact.
std::string room_message_text(std::string_view topic, std::string_view data);

// {"kind":"auth","room":<room>,"token":<token>}, compact.
std::string auth_frame_text(std::string_view room, std::string_view token);

// The per-connection text-message rate rule. The first window starts at admission
// with a count of 0; a message at least one whole second after the window's start
// opens a new window with a count of 1; a count above 128 is a violation.
class RateWindow {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit RateWindow(time_point start) : start_(start) {}
  // Counts one text message received at `now`; false when the rate is exceeded.
  bool admit(time_point now);

 private:
  time_point start_;
  std::int32_t count_ = 0;
};

}  // namespace pexolan::lan
