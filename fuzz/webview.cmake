# The shell bridge: the messages a page sends on its loopback WebSocket.
pexolan_fuzzer(fuzz_shell_page_frame
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_shell_page_frame.cpp
          ${PROJECT_SOURCE_DIR}/src/platform/webview/chromium_shell_frames.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
