# The libFuzzer targets built by fuzz/ with clang-16: one per fuzz/fuzz_<name>.cpp. The
# main build runs each for a fixed time as a CTest test labelled "fuzz", from the fuzz
# build's folder.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
set(PEXOLAN_FUZZ_TARGETS "")
foreach(source IN LISTS fuzz_sources)
  get_filename_component(name ${source} NAME_WE)
  list(APPEND PEXOLAN_FUZZ_TARGETS ${name})
endforeach()
set(PEXOLAN_FUZZ_SECONDS 20)
