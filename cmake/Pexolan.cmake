# Shared build settings and helpers for every subsystem library and test binary.

set(PEXOLAN_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 pairs Asio's coroutine-frame allocator with the global operator delete
  # and warns on every awaitable whose frame it inlines: a false positive.
  list(APPEND PEXOLAN_WARNINGS -Wno-mismatched-new-delete)
endif()

# pexolan_library(<name> SOURCES ... DEPS ...): one static library per subsystem.
function(pexolan_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${PEXOLAN_WARNINGS})
  target_compile_definitions(${name} PUBLIC
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED BOOST_STACKTRACE_LINK BOOST_STACKTRACE_USE_BACKTRACE
    PEXOLAN_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# pexolan_test(<subsystem> SOURCES ... DEPS ...): one GoogleTest binary per subsystem,
# registered with CTest and labelled with the subsystem's name.
function(pexolan_test subsystem)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target test_${subsystem})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${PEXOLAN_WARNINGS})
  target_link_libraries(${target} PRIVATE pexolan_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${subsystem} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${subsystem} PROPERTIES LABELS ${subsystem} TIMEOUT 600
    ENVIRONMENT "PEXOLAN_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()
