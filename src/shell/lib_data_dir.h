// The per-user data directory: the portable "data" folder beside the executable,
// or "Pexolan" under the roaming (else local) application data, else the temporary
// folder. Nothing is cached: every call looks at the file system and environment.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>

namespace pexolan::shell {

// The data directory, created; fails with
// "Falha ao criar diretório de dados <path>: <system text>".
Result<std::filesystem::path> app_data_dir();
// The data directory joined with "logs"; created best effort, never fails.
std::filesystem::path logs_dir();
bool is_portable_mode();
std::filesystem::path resolve_data_dir();
std::optional<std::filesystem::path> portable_data_path();
bool is_installed_location(const std::filesystem::path& executable);

// The same rules for a given executable path (empty: unknown), for tests and
// for callers that know the path already.
Result<std::filesystem::path> app_data_dir_for(const std::optional<std::filesystem::path>& executable);
std::filesystem::path logs_dir_for(const std::optional<std::filesystem::path>& executable);
bool is_portable_mode_for(const std::optional<std::filesystem::path>& executable);
std::filesystem::path resolve_data_dir_for(const std::optional<std::filesystem::path>& executable);
std::optional<std::filesystem::path> portable_data_path_for(
    const std::optional<std::filesystem::path>& executable);

}  // namespace pexolan::shell
