# Tunnels: the packet and export readers, and binary peer payloads with their header checks.
set(tunnels_dir ${PROJECT_SOURCE_DIR}/src/tunnels)
set(tunnels_reader_sources ${tunnels_dir}/port_tunnel_records.cpp ${common_dir}/encoding.cpp
    ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp)

pexolan_fuzzer(fuzz_tunnel_packet
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tunnel_packet.cpp ${tunnels_reader_sources}
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

pexolan_fuzzer(fuzz_peer_payload
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_peer_payload.cpp ${tunnels_dir}/peer_payload.cpp
          ${tunnels_dir}/native_tunnel_registry.cpp ${tunnels_dir}/native_tunnel_frames.cpp ${common_dir}/token.cpp
          ${common_dir}/log.cpp ${tunnels_reader_sources}
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json Threads::Threads)

# One live exporting session fed arbitrary packets on the manual clock: the tunnel core
# with the runtime it runs on.
pexolan_fuzzer(fuzz_tunnel_session
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tunnel_session.cpp ${tunnels_dir}/port_tunnel_registry.cpp
          ${tunnels_dir}/port_tunnel_sessions.cpp ${tunnels_dir}/port_tunnel_relay.cpp ${tunnels_dir}/port_tunnel_queue.cpp
          ${tunnels_dir}/tunnel_tick.cpp ${tunnels_dir}/native_tunnel_registry.cpp
          ${tunnels_dir}/native_tunnel_frames.cpp ${common_dir}/runtime.cpp
          ${common_dir}/panic.cpp ${common_dir}/log.cpp ${common_dir}/token.cpp
          ${tunnels_reader_sources}
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json Threads::Threads)

# Native tunnel frames and the signalling records of native peers.
pexolan_fuzzer(fuzz_tunnel_frame
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tunnel_frame.cpp ${tunnels_dir}/native_tunnel_frames.cpp
          ${common_dir}/token.cpp ${tunnels_reader_sources}
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

pexolan_fuzzer(fuzz_tunnel_signal
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tunnel_signal.cpp ${tunnels_dir}/native_tunnel_signal.cpp
          ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
