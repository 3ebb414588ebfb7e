// Helpers shared by the .cpp files of the device vault module.
#pragma once

#include "common/mutex.h"
#include "common/result.h"
#include "vault/pexolan_host.h"

#include <filesystem>
#include <string_view>
#include <variant>

namespace pexolan::vault::detail {

// The process-wide vault lock: it guards no data of its own, only the sequences that
// load the vault and may save it. A holder that unwinds with an exception breaks it
// until the process restarts.
using VaultMutex = Poisonable<std::monostate>;
VaultMutex& vault_mutex();
// Takes the lock, or fails with "Vault lock poisoned" without waiting for anything else.
Result<VaultMutex::Guard> lock_vault();

// The password operations, run with the vault lock held: set gives the saved vault.
Result<DeviceVault> set_password_locked(const std::filesystem::path& path, std::string_view password,
                                        const FileFaultHook& faults);
Result<bool> verify_password_locked(const std::filesystem::path& path, std::string_view candidate,
                                    const FileFaultHook& faults);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace pexolan::vault::detail
