# System integration: the service pipe's request decoding.
set(system_dir ${PROJECT_SOURCE_DIR}/src/system)

pexolan_fuzzer(fuzz_service_pipe_request
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_service_pipe_request.cpp ${system_dir}/windows_service_request.cpp
          ${common_dir}/white_space.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only)
target_compile_definitions(fuzz_service_pipe_request PRIVATE PEXOLAN_VERSION="${PROJECT_VERSION}")

# The firewall query's output reader and the encoded command.
pexolan_fuzzer(fuzz_firewall_query_output
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_firewall_query_output.cpp ${system_dir}/firewall_text.cpp
          ${system_dir}/powershell_text.cpp ${common_dir}/encoding.cpp ${common_dir}/json_record.cpp
          ${common_dir}/white_space.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

# The updater's two readers ("updater.json", release manifests) with the version and
# address rules.
pexolan_fuzzer(fuzz_updater_records
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_updater_records.cpp ${system_dir}/updater_config_text.cpp
          ${system_dir}/update_manifest.cpp ${common_dir}/json_record.cpp ${common_dir}/file_replace.cpp
          ${common_dir}/white_space.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
set_property(SOURCE ${system_dir}/updater_config_text.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  PEXOLAN_RELEASE_HOST="releases.pexolan.invalid")

# The LAN update server's request line, Host search and routes.
pexolan_fuzzer(fuzz_update_request
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_update_request.cpp ${system_dir}/update_http.cpp
          ${system_dir}/update_manifest.cpp ${common_dir}/json_record.cpp ${common_dir}/file_replace.cpp
          ${common_dir}/white_space.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

# The update package's choice tables and package URL over arbitrary manifests.
pexolan_fuzzer(fuzz_update_package_choice
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_update_package_choice.cpp ${system_dir}/update_package_choice.cpp
          ${common_dir}/sha256.cpp ${common_dir}/encoding.cpp ${common_dir}/white_space.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only OpenSSL::Crypto)
