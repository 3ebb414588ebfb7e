# LAN networking: the room frame reader, the discovery announcement reader, the STUN
# request check, and UPnP discovery (SSDP response, description, URL resolution).
set(lan_dir ${PROJECT_SOURCE_DIR}/src/lan)

pexolan_fuzzer(fuzz_lan_room_frame
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_lan_room_frame.cpp ${lan_dir}/lan_signaling_protocol.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only)

pexolan_fuzzer(fuzz_lan_announcement
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_lan_announcement.cpp ${lan_dir}/lan_discovery_records.cpp
          ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

# The request check sits with the responder and the interface listing it starts from.
pexolan_fuzzer(fuzz_stun_request
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_stun_request.cpp ${lan_dir}/interface_stun.cpp
          ${lan_dir}/interface_stun_listing.cpp ${lan_dir}/upnp_http.cpp ${common_dir}/web_url.cpp
          ${common_dir}/utf8.cpp ${common_dir}/log.cpp ${common_dir}/panic.cpp ${common_dir}/file_replace.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json ICU::uc Threads::Threads)

pexolan_fuzzer(fuzz_upnp_discovery
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_upnp_discovery.cpp ${lan_dir}/upnp.cpp ${common_dir}/web_url.cpp
          ${lan_dir}/upnp_http.cpp ${common_dir}/utf8.cpp ${common_dir}/unicode_case.cpp ${common_dir}/log.cpp
          ${common_dir}/file_replace.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json ICU::uc Threads::Threads)

pexolan_fuzzer(fuzz_upnp_soap_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_upnp_soap_reply.cpp ${lan_dir}/upnp_http.cpp ${common_dir}/web_url.cpp
          ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only ICU::uc Threads::Threads)

# The room's WebSocket framing, bytes from any LAN host.
pexolan_fuzzer(fuzz_lan_websocket
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_lan_websocket.cpp ${lan_dir}/lan_signaling_websocket.cpp
          ${common_dir}/encoding.cpp ${common_dir}/token.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only OpenSSL::Crypto Threads::Threads)
