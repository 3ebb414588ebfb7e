# The libFuzzer targets built by fuzz/ with clang-16. The main build runs each for a
# fixed time as a CTest test labelled "fuzz", from the fuzz build's folder.
set(PEXOLAN_FUZZ_TARGETS fuzz_base64 fuzz_json_record)
set(PEXOLAN_FUZZ_SECONDS 20)
