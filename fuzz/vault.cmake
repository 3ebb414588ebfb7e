# Rooms and device vault: invitation codes, the device vault file and room records.
set(vault_dir ${PROJECT_SOURCE_DIR}/src/vault)

pexolan_fuzzer(fuzz_room_invitation
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_room_invitation.cpp ${vault_dir}/room_vault_invitation.cpp
          ${common_dir}/encoding.cpp ${common_dir}/json_record.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)

pexolan_fuzzer(fuzz_vault_records
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_vault_records.cpp ${vault_dir}/room_vault_invitation.cpp
          ${vault_dir}/pexolan_host_store.cpp ${vault_dir}/pexolan_host_records.cpp
          ${common_dir}/encoding.cpp ${common_dir}/json_record.cpp
  DEPS Boost::headers fmt::fmt-header-only nlohmann_json::nlohmann_json)
