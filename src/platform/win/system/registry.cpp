#include "platform/win/system/registry.h"

#include "common/encoding.h"
#include "common/file_replace.h"
#include "common/utf8.h"
#include "platform/win/system/environment.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace pexolan::win {

namespace {

using nlohmann::json;

const std::string kNotFound = os_error_text(ENOENT);

Result<json> load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  json doc = json::parse(buffer.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("registry file is damaged: " + path_text(file));
  return doc;
}

Result<void> store(const std::filesystem::path& file, const json& doc) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path temp = file;
  temp += ".tmp";
  return replace_file(file, temp, doc.dump(1));
}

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
  auto base = known_folder(KnownFolder::RoamingAppData).value_or(temp_dir());
  return base / "pexolan" / "registry.json";
}

void Registry::fail_next(RegistryOp op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(op, std::move(text));
}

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

std::vector<std::uint8_t> reg_sz_data(std::string_view text) {
  const std::string clean = utf8_lossy(text);
  const std::string_view utf8 = clean;
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<std::uint8_t>(utf8[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6 && i + 1 < utf8.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<std::uint8_t>(utf8[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b >> 4) == 0xE && i + 2 < utf8.size()) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<std::uint8_t>(utf8[i + 1]) & 0x3Fu) << 6) |
           (static_cast<std::uint8_t>(utf8[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((b >> 3) == 0x1E && i + 3 < utf8.size()) {
      cp = ((b & 0x07u) << 18) | ((static_cast<std::uint8_t>(utf8[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<std::uint8_t>(utf8[i + 2]) & 0x3Fu) << 6) |
           (static_cast<std::uint8_t>(utf8[i + 3]) & 0x3Fu);
      len = 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      put(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  put(0);
  return out;
}

std::string reg_sz_text(const std::vector<std::uint8_t>& data) {
  std::string out;
  auto emit = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    std::uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < data.size()) {
      std::uint32_t next = data[i + 2] | (data[i + 3] << 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        emit(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    emit(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return out;
}

}  // namespace pexolan::win
