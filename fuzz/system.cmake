# System integration: the service pipe's request decoding.
set(system_dir ${PROJECT_SOURCE_DIR}/src/system)

pexolan_fuzzer(fuzz_service_pipe_request
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_service_pipe_request.cpp ${system_dir}/windows_service_request.cpp
          ${common_dir}/white_space.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only)
target_compile_definitions(fuzz_service_pipe_request PRIVATE PEXOLAN_VERSION="${PROJECT_VERSION}")
