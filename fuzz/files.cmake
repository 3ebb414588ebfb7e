# Chat file inputs from peers, the page and files: download headers, file names, the
# remembered sources file, clipboard GIFs, pictures to copy, preview signatures, the
# "gifSource" split and the direct file link's offers.
set(files_dir ${PROJECT_SOURCE_DIR}/src/files)
find_package(PkgConfig REQUIRED)
find_package(GIF REQUIRED)
pkg_check_modules(FUZZ_WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(FUZZ_STB REQUIRED IMPORTED_TARGET stb)
set(files_check_sources ${files_dir}/chat_files_checks.cpp ${files_dir}/chat_files_image_checks.cpp
    ${common_dir}/encoding.cpp ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp ${common_dir}/white_space.cpp
    ${common_dir}/web_url.cpp)
set(files_check_deps Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json GIF::GIF PkgConfig::FUZZ_WEBP
    PkgConfig::FUZZ_STB ICU::uc)

foreach(target fuzz_download_headers fuzz_file_name fuzz_chat_sources_file fuzz_clipboard_gif fuzz_image_data
               fuzz_preview_signature fuzz_gif_source)
  pexolan_fuzzer(${target} SOURCES ${target}.cpp ${files_check_sources} DEPS ${files_check_deps})
endforeach()

pexolan_fuzzer(fuzz_direct_file_offer
  SOURCES fuzz_direct_file_offer.cpp ${files_dir}/chat_file_direct_records.cpp ${common_dir}/encoding.cpp
          ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
