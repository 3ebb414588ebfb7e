# Tunnels: the packet and export readers, and binary peer payloads with their header checks.
set(tunnels_dir ${PROJECT_SOURCE_DIR}/src/tunnels)
set(tunnels_reader_sources ${tunnels_dir}/port_tunnel_records.cpp ${common_dir}/encoding.cpp
    ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp)

pexolan_fuzzer(fuzz_tunnel_packet
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tunnel_packet.cpp ${tunnels_reader_sources}
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

pexolan_fuzzer(fuzz_peer_payload
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_peer_payload.cpp ${tunnels_dir}/peer_payload.cpp
          ${tunnels_dir}/native_tunnel.cpp ${common_dir}/log.cpp ${tunnels_reader_sources}
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json Threads::Threads)
