// A per-user registry kept in a file: keys holding named values with a type and
// raw data bytes (REG_SZ data is UTF-16LE with its terminating zero, as the
// registry stores it). Every call reads the file afresh, so changes made by other
// processes are seen; writes replace the file durably.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

enum class RegistryType : std::uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4 };

struct RegistryValue {
  RegistryType type = RegistryType::None;
  std::vector<std::uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

enum class RegistryOp { Open, Create, Query, Set, Delete };

class Registry {
 public:
  explicit Registry(std::filesystem::path backing_file);

  // The file of the current user's hive: $XDG_CONFIG_HOME (or ~/.config) / pexolan / registry.json.
  static std::filesystem::path default_backing_file();

  // Fails with the system's "not found" text when the key does not exist.
  Result<void> open_key(std::string_view key) const;
  Result<void> create_key(std::string_view key);
  // The key must exist; a missing value gives an empty optional.
  Result<std::optional<RegistryValue>> query_value(std::string_view key, std::string_view name) const;
  Result<void> set_value(std::string_view key, std::string_view name, const RegistryValue& value);
  // Deleting a missing value fails with the "not found" text.
  Result<void> delete_value(std::string_view key, std::string_view name);

  // The next call of `op` fails with `text` (tests of error paths).
  void fail_next(RegistryOp op, std::string text);

 private:
  Result<void> injected(RegistryOp op) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<RegistryOp, std::string>> failures_;
};

// REG_SZ data for a UTF-8 text: UTF-16LE code units plus the terminating zero.
std::vector<std::uint8_t> reg_sz_data(std::string_view utf8);
// The text of REG_SZ data, up to the first zero unit; invalid UTF-16 becomes U+FFFD.
std::string reg_sz_text(const std::vector<std::uint8_t>& data);

}  // namespace pexolan::win
