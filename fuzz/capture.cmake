# Screen capture: the frame channel's message classification and packet reader.
pexolan_fuzzer(fuzz_video_packet
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_video_packet.cpp ${PROJECT_SOURCE_DIR}/src/capture/video_pacer_packet.cpp
  DEPS Boost::headers)
