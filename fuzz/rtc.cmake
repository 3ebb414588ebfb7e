# The WebRTC adapter: RTP and RTCP readers, and the checks of the far side's SDP,
# candidates and ICE servers.
set(rtc_dir ${PROJECT_SOURCE_DIR}/src/platform/rtc)

pexolan_fuzzer(fuzz_rtp_rtcp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtp_rtcp.cpp ${rtc_dir}/rtp.cpp
  DEPS Boost::headers fmt::fmt-header-only)

pexolan_fuzzer(fuzz_remote_sdp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_remote_sdp.cpp ${rtc_dir}/peer_sdp.cpp
          ${PROJECT_SOURCE_DIR}/src/native_video/native_rtc_ice.cpp ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
          ${PROJECT_SOURCE_DIR}/src/platform/win/system/adapters.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
