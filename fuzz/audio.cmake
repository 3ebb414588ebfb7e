# Audio capture: the capture configuration reader, packet conversion over any format,
# the /proc readers and the sub-process key parser.
set(audio_dir ${PROJECT_SOURCE_DIR}/src/audio)

pexolan_fuzzer(fuzz_audio_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_audio_config.cpp ${audio_dir}/audio_records.cpp
          ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

pexolan_fuzzer(fuzz_capture_packet
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_capture_packet.cpp ${audio_dir}/audio_signal.cpp
          ${audio_dir}/audio_event_gate.cpp ${audio_dir}/audio_records.cpp ${common_dir}/encoding.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
set_source_files_properties(${audio_dir}/audio_signal.cpp TARGET_DIRECTORY fuzz_capture_packet
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# The parsers only, instrumented: the rest of the platform layer and the target
# resolution stay out of the fuzz build.
pexolan_fuzzer(fuzz_proc_readers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_proc_readers.cpp ${audio_dir}/audio_sub_process_key.cpp
          ${PROJECT_SOURCE_DIR}/src/platform/win/system/process_table.cpp ${common_dir}/unicode_case.cpp
          ${common_dir}/white_space.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json ICU::uc)
