# The platform stand-ins: the update package trailer and statement.
set(platform_win_dir ${PROJECT_SOURCE_DIR}/src/platform/win)

pexolan_fuzzer(fuzz_update_signature
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_update_signature.cpp ${platform_win_dir}/system/trust.cpp
          ${common_dir}/encoding.cpp ${common_dir}/file_replace.cpp
  DEPS Boost::headers fmt::fmt-header-only OpenSSL::Crypto)
set_property(SOURCE ${platform_win_dir}/system/trust.cpp APPEND PROPERTY COMPILE_DEFINITIONS PEXOLAN_UPDATE_PUBLIC_KEYS="")
