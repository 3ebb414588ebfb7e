/*
 * Keeps the registry in one JSON document: an object of keys, each an object of values, each value
 * a type number and its data as lower-case hex. A key or value operation takes the mutex, lets an
 * injected failure go first, loads the whole file and, if it changes something, writes the whole
 * document back. The mutex is held from load to store, so calls on the same Registry object cannot
 * overwrite each other's changes. The functions at the end convert between UTF-8 text and REG_SZ
 * bytes.
 */
#include "platform/win/system/registry.h"

#include "common/encoding.h"
#include "common/file_replace.h"
#include "common/utf8.h"
#include "common/utf8_append.h"
#include "platform/win/system/environment.h"

#include <nlohmann/json.hpp>

#include <cerrno>

namespace pexolan::win {

namespace {

using nlohmann::json;

const std::string kNotFound = os_error_text(ENOENT);

// The stand-in keeps a few small keys; anything near this is not its file.
constexpr std::size_t kMaxRegistryFileBytes = 16u * 1024 * 1024;

// The stored keys: none when there is no file yet. A file that exists but cannot be
// read is an error, never an empty registry, so no write goes over keys it holds.
Result<json> load(const std::filesystem::path& file) {
  auto text = read_regular_file_if_present(file, kMaxRegistryFileBytes);
  if (!text) return fail("registry file cannot be read: " + path_text(file) + ": " + text.error().text());
  if (!*text) return json::object();
  // With exceptions off, bad text gives a discarded value instead of a throw. An empty file counts
  // as damaged too, since it holds no JSON value.
  json doc = json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("registry file is damaged: " + path_text(file));
  return doc;
}

Result<void> store(const std::filesystem::path& file, const json& doc) {
  std::error_code ec;
  // A folder that cannot be made is not reported here; the caller sees the result of replace_file
  // alone.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path temp = file;
  // This extends the file name itself, so "registry.json" becomes "registry.json.tmp" in the same
  // folder.
  temp += ".tmp";
  return replace_file(file, temp, doc.dump(1));
}

// Both key names and value names pass through here before lookup and storage, so "Software/App"
// and "SOFTWARE\App" both become "software\app", and the spelling the caller used is not kept.
// Bytes outside ASCII stay as they are.
std::string key_id(std::string_view key) {
  // Registry key names compare without regard to ASCII case.
  std::string id(key);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return id;
}

}  // namespace

Registry::Registry(std::filesystem::path backing_file) : file_(std::move(backing_file)) {}

std::filesystem::path Registry::default_backing_file() {
  // Without a roaming folder the hive goes under the temporary folder.
  auto base = known_folder(KnownFolder::RoamingAppData).value_or(temp_dir());
  return base / "pexolan" / "registry.json";
}

void Registry::fail_next(RegistryOp op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(op, std::move(text));
}

// The caller holds mutex_. The oldest failure queued for this operation is used up, and those for
// other operations stay queued, so two queued for Query fail the next two queries. It is const
// because the const readers call it; failures_ is mutable for that reason.
Result<void> Registry::injected(RegistryOp op) const {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first == op) {
      std::string text = it->second;
      failures_.erase(it);
      return fail(std::move(text));
    }
  }
  return ok();
}

Result<void> Registry::open_key(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto r = injected(RegistryOp::Open); !r) return r;
  auto doc = load(file_);
  if (!doc) return doc.error();
  if (!doc->contains(key_id(key))) return fail(kNotFound);
  return ok();
}

Result<void> Registry::create_key(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto r = injected(RegistryOp::Create); !r) return r;
  auto doc = load(file_);
  if (!doc) return doc.error();
  // An existing key keeps its values, and the file is not rewritten.
  if (doc->contains(key_id(key))) return ok();
  (*doc)[key_id(key)] = json::object();
  return store(file_, *doc);
}

Result<std::optional<RegistryValue>> Registry::query_value(std::string_view key, std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (auto r = injected(RegistryOp::Query); !r) return r.error();
  auto doc = load(file_);
  if (!doc) return doc.error();
  auto k = doc->find(key_id(key));
  if (k == doc->end()) return fail(kNotFound);
  auto v = k->find(key_id(name));
  if (v == k->end()) return std::optional<RegistryValue>{};
  RegistryValue value;
  // An absent member reads as type None or as no data. A type number outside the enum's names is
  // carried through unchanged.
  value.type = static_cast<RegistryType>(v->value("type", 0u));
  auto bytes = hex_decode(v->value("data", std::string()));
  if (!bytes) return fail("registry file is damaged: " + path_text(file_));
  value.data = std::move(*bytes);
  return std::optional<RegistryValue>(std::move(value));
}

Result<void> Registry::set_value(std::string_view key, std::string_view name, const RegistryValue& value) {
  std::lock_guard lock(mutex_);
  if (auto r = injected(RegistryOp::Set); !r) return r;
  auto doc = load(file_);
  if (!doc) return doc.error();
  auto k = doc->find(key_id(key));
  // Setting a value does not create its key, so create_key must come first. An existing value is
  // replaced whole, type and data together.
  if (k == doc->end()) return fail(kNotFound);
  (*k)[key_id(name)] = json{{"type", static_cast<std::uint32_t>(value.type)}, {"data", hex_lower(value.data)}};
  return store(file_, *doc);
}

Result<void> Registry::delete_value(std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto r = injected(RegistryOp::Delete); !r) return r;
  auto doc = load(file_);
  if (!doc) return doc.error();
  auto k = doc->find(key_id(key));
  if (k == doc->end() || !k->contains(key_id(name))) return fail(kNotFound);
  k->erase(key_id(name));
  return store(file_, *doc);
}

// "A" becomes the bytes 41 00 00 00, low byte first, and an empty text still gives the two zero
// bytes of the terminator.
std::vector<std::uint8_t> reg_sz_data(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto put = [&](char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (char16_t unit : utf16_lossy(text)) put(unit);
  put(0);
  return out;
}

std::string reg_sz_text(const std::vector<std::uint8_t>& data) {
  std::string out;
  auto emit = [&](std::uint32_t cp) { append_utf8(out, cp); };
  // The bound drops an odd last byte; data without a terminating zero is read to its end.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    std::uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit == 0) break;
    // A high surrogate needs two more bytes pairs' worth of room, its own and the next unit's.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < data.size()) {
      std::uint32_t next = data[i + 2] | (data[i + 3] << 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        emit(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        // Together with the loop's own step this passes over both units of the pair.
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner costs just that one unit; the unit after it is read on its
    // own.
    emit(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return out;
}

}  // namespace pexolan::win
