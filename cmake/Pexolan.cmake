# Shared build settings and helpers for every subsystem library and test binary.

set(PEXOLAN_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 pairs Asio's coroutine-frame allocator with the global operator delete
  # and warns on every awaitable whose frame it inlines: a false positive.
  list(APPEND PEXOLAN_WARNINGS -Wno-mismatched-new-delete)
endif()

# pexolan_unity_exclusions(<sources>): a source that includes Xlib, itself or through
# one of the project's headers it includes, stays out of the batched compile (see
# PEXOLAN_UNITY_BUILD): Xlib's macros (None, Bool, Status, ...) would reach every
# source batched after it.
function(pexolan_unity_exclusions)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$" OR NOT EXISTS "${path}")
      continue()
    endif()
    get_filename_component(dir "${path}" DIRECTORY)
    set(candidates "${path}")
    file(STRINGS "${path}" included REGEX "^#include \"")
    foreach(line IN LISTS included)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      foreach(base IN ITEMS "${dir}" "${PROJECT_SOURCE_DIR}/src")
        if(EXISTS "${base}/${header}")
          list(APPEND candidates "${base}/${header}")
        endif()
      endforeach()
    endforeach()
    foreach(candidate IN LISTS candidates)
      file(STRINGS "${candidate}" x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
      if(x11)
        set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

# Most sources include the same heavy third-party headers (Asio, Beast, nlohmann, fmt;
# GoogleTest in the tests). With PEXOLAN_PRECOMPILE_HEADERS they are parsed once, into
# a precompiled header every source (or batch) starts from; a source compiled on its
# own (the `dev` preset's build, without batches) then costs about what its own code
# does. Measured on two cores, it pays off where sources compile one by one (the `dev`
# preset, the fuzz targets); in batches of 16 it wins little, so the main and
# AddressSanitizer trees of CI leave it off. Optimised builds only: at -O0, GCC 12
# cannot compile the capture library's AVX2 kernel (_mm_prefetch) under it.
option(PEXOLAN_PRECOMPILE_HEADERS "Precompile the heavy third-party headers once per target" OFF)
set(PEXOLAN_PRECOMPILED_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/write.hpp> <boost/beast/core.hpp> <boost/beast/websocket.hpp>
  <nlohmann/json.hpp> <fmt/format.h>)

# pexolan_precompile_headers(<target> [TESTS] [GROUP <name>]): the headers above (and
# GoogleTest's for TESTS) precompiled for the target's C++ sources, when the option is
# on. The targets of one group share one precompiled header, owned by the group's first
# target, so their compile options must match: by default one group for the libraries
# and one for the tests. A target whose definitions differ where those headers look
# takes a group of its own (with GCC, a precompiled header that does not match is
# ignored with a warning and the headers are read as text; clang refuses it).
function(pexolan_precompile_headers target)
  cmake_parse_arguments(ARG "TESTS" "GROUP" "" ${ARGN})
  if(NOT PEXOLAN_PRECOMPILE_HEADERS)
    return()
  endif()
  set(group libraries)
  set(headers ${PEXOLAN_PRECOMPILED_HEADERS})
  if(ARG_TESTS)
    set(group tests)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(ARG_GROUP)
    set(group ${ARG_GROUP})
  endif()
  get_property(owner GLOBAL PROPERTY PEXOLAN_PCH_OWNER_${group})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  target_precompile_headers(${target} PRIVATE ${headers})
  set_property(GLOBAL PROPERTY PEXOLAN_PCH_OWNER_${group} ${target})
endfunction()

# pexolan_library(<name> SOURCES ... DEPS ... [HEADER_GROUP <group>]): one static library
# per subsystem; HEADER_GROUP: its precompiled header's group, for a library whose
# definitions differ from the others' (pexolan_precompile_headers).
function(pexolan_library name)
  cmake_parse_arguments(ARG "" "HEADER_GROUP" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  pexolan_unity_exclusions(${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${PEXOLAN_WARNINGS})
  target_compile_definitions(${name} PUBLIC
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED BOOST_STACKTRACE_LINK BOOST_STACKTRACE_USE_BACKTRACE
    PEXOLAN_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_HEADER_GROUP)
    pexolan_precompile_headers(${name} GROUP ${ARG_HEADER_GROUP})
  else()
    pexolan_precompile_headers(${name})
  endif()
endfunction()

include(GoogleTest)

# pexolan_test_slots(<out> <n>): the slots of `ctest -j` an entry that asks for <n>
# takes on this machine: <n>, but never all of its cores, so that on a small machine
# (two cores) such an entry still runs beside another one, as the suite's time there
# needs.
function(pexolan_test_slots out wanted)
  # The cores this process may run on (as `ctest -j "$(nproc)"` counts them under taskset).
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  math(EXPR most "${cores} - 1")
  if(most LESS 1)
    set(most 1)
  endif()
  if(wanted GREATER most)
    set(wanted ${most})
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# pexolan_test(<subsystem> SOURCES ... DEPS ... [LABELS ...] [SHARED_SETUP <suite> ...]
#              [PROCESSORS <n>]):
# one GoogleTest binary per subsystem. Each test case is its own CTest entry
# ("<subsystem>.<Suite>.<Case>"), labelled with the subsystem's name (or LABELS); the
# cases of one binary never run at the same time, as when the binary runs them all.
# A GoogleTest suite named in SHARED_SETUP (one costly set-up shared by its cases, such
# as a browser) stays one entry, "<subsystem>.<Suite>". PROCESSORS: the slots of
# `ctest -j` each entry takes, for suites whose cases start browsers or whole
# applications (several busy processes each), so that a full machine is not
# oversubscribed several times over.
function(pexolan_test subsystem)
  cmake_parse_arguments(ARG "" "PROCESSORS" "SOURCES;DEPS;LABELS;SHARED_SETUP" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  pexolan_test_slots(ARG_PROCESSORS ${ARG_PROCESSORS})
  set(target test_${subsystem})
  if(NOT ARG_LABELS)
    set(ARG_LABELS ${subsystem})
  endif()
  add_executable(${target} ${ARG_SOURCES})
  pexolan_unity_exclusions(${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${PEXOLAN_WARNINGS})
  target_link_libraries(${target} PRIVATE pexolan_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  pexolan_precompile_headers(${target} TESTS)
  set(environment "PEXOLAN_BIN_DIR=${PROJECT_BINARY_DIR}")
  set(whole_suites "")
  foreach(suite IN LISTS ARG_SHARED_SETUP)
    add_test(NAME ${subsystem}.${suite} COMMAND ${target} --gtest_brief=1 --gtest_filter=${suite}.*:${suite}/*)
    # A skipped case shows the entry as skipped, not passed. CTest then calls it skipped
    # whatever the exit code, so a case of such a suite only skips for the reason all
    # of them do (its shared set-up's missing program), never on its own.
    set_tests_properties(${subsystem}.${suite} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600
      ENVIRONMENT "${environment}" RESOURCE_LOCK ${target} PROCESSORS ${ARG_PROCESSORS}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    list(APPEND whole_suites "${suite}.*" "${suite}/*")
  endforeach()
  set(filter "")
  if(whole_suites)
    list(JOIN whole_suites ":" joined)
    set(filter TEST_FILTER "-${joined}")
  endif()
  gtest_discover_tests(${target} ${filter} TEST_PREFIX "${subsystem}." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 NO_PRETTY_TYPES NO_PRETTY_VALUES TEST_LIST ${target}_cases
    PROPERTIES TIMEOUT 600 ENVIRONMENT "${environment}" RESOURCE_LOCK ${target})
  # The discovered cases' labels and slots are set by a script CTest reads after the
  # discovery's own (a list of labels does not survive the discovery's property list).
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_script} "foreach(case IN LISTS ${target}_cases)\n"
       "  set_tests_properties(\"\${case}\" PROPERTIES LABELS \"${ARG_LABELS}\" PROCESSORS ${ARG_PROCESSORS})\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()
