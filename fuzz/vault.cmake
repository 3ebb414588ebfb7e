# Rooms and device vault: invitation codes, the device vault file and room records.
set(vault_dir ${PROJECT_SOURCE_DIR}/src/vault)
# The device vault file reader sits with its store: the few platform files that needs.
set(win_system_dir ${PROJECT_SOURCE_DIR}/src/platform/win/system)

pexolan_fuzzer(fuzz_room_invitation
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_room_invitation.cpp ${vault_dir}/room_vault_invitation.cpp
          ${common_dir}/encoding.cpp ${common_dir}/json_record.cpp ${common_dir}/utf8.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

pexolan_fuzzer(fuzz_vault_records
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_vault_records.cpp ${vault_dir}/room_vault_invitation.cpp
          ${vault_dir}/pexolan_host_store.cpp ${vault_dir}/pexolan_host_records.cpp ${vault_dir}/vault_files.cpp
          ${vault_dir}/pexolan_host_commands.cpp ${vault_dir}/pexolan_host_password.cpp ${common_dir}/runtime.cpp
          ${common_dir}/log.cpp ${common_dir}/panic.cpp
          ${common_dir}/encoding.cpp ${common_dir}/json_record.cpp ${common_dir}/token.cpp ${common_dir}/utf8.cpp
          ${common_dir}/file_replace.cpp ${PROJECT_SOURCE_DIR}/src/shell/lib_data_dir.cpp
          ${win_system_dir}/dpapi.cpp ${win_system_dir}/environment.cpp ${win_system_dir}/system_info.cpp
          ${win_system_dir}/adapters.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)

pexolan_fuzzer(fuzz_password_share
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_password_share.cpp ${vault_dir}/pexolan_host_spake2plus.cpp
          ${common_dir}/sha256.cpp ${common_dir}/token.cpp ${common_dir}/encoding.cpp ${common_dir}/panic.cpp
          ${common_dir}/log.cpp
  DEPS Boost::headers fmt::fmt-header-only OpenSSL::Crypto Threads::Threads)
