# Remote input decoders: the JSON event form and the binary data-channel frame.
set(remote_control_dir ${PROJECT_SOURCE_DIR}/src/remote_control)

pexolan_fuzzer(fuzz_remote_input_json
  SOURCES fuzz_remote_input_json.cpp ${remote_control_dir}/remote_control_input.cpp ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

pexolan_fuzzer(fuzz_remote_input_frame
  SOURCES fuzz_remote_input_frame.cpp ${remote_control_dir}/remote_control_frame.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

find_package(PNG REQUIRED)
pexolan_fuzzer(fuzz_cursor_image
  SOURCES fuzz_cursor_image.cpp ${remote_control_dir}/remote_control_cursor_png.cpp ${common_dir}/png_encode.cpp ${common_dir}/sha256.cpp ${common_dir}/encoding.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json PNG::PNG OpenSSL::Crypto)

pexolan_fuzzer(fuzz_pointer_records
  SOURCES fuzz_pointer_records.cpp ${remote_control_dir}/stream_pointer_records.cpp ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
pexolan_fuzzer(fuzz_raw_mouse_record
  SOURCES fuzz_raw_mouse_record.cpp ${remote_control_dir}/remote_control_raw_record.cpp
  DEPS Boost::headers)
