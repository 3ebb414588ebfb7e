// The state's tables, the file records and their registration.
#include "files/chat_files.h"

#include "common/encoding.h"
#include "common/file_replace.h"
#include "common/token.h"
#include "common/utf8.h"
#include "files/chat_files_io.h"
#include "platform/win/desktop/file_dialogs.h"
#include "platform/win/system/environment.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>

namespace pexolan::files {

namespace fs = std::filesystem;

// Turns a local path into a record with a random id, name, path text, size and SHA-256, and keeps
// the path under that id. Registration first prepares the record, with no table locked while the
// file is read and hashed, and then inserts the path into sources. The id in the record is the key
// by which discard_chat_entry later drops what the tables hold. Building and inserting report
// failures through Result, whereas the two cleanup paths, the destructor and the discard, ignore
// them.
ChatFileState::ChatFileState(std::shared_ptr<win::FileDialogs> dialogs)
    : dialogs_(dialogs ? std::move(dialogs) : std::make_shared<win::SystemFileDialogs>()) {}

ChatFileState::~ChatFileState() {
  auto files = temporary_files.lock();
  if (!files) return;
  for (const auto& entry : **files) {
    // The error_code overload doesn't throw on a file system error, so one file that can't be
    // deleted doesn't stop the rest.
    std::error_code ignored;
    fs::remove(entry.second, ignored);
  }
  (*files)->clear();
}

OrderedJson write_chat_file_info(const ChatFileInfo& info) {
  OrderedJson record = OrderedJson::object();
  record["id"] = info.id;
  record["name"] = info.name;
  record["path"] = info.path;
  record["size"] = info.size;
  record["hash"] = info.hash;
  record["isImage"] = info.is_image;
  return record;
}

OrderedJson write_chat_file_info_list(const std::vector<ChatFileInfo>& infos) {
  OrderedJson list = OrderedJson::array();
  for (const auto& info : infos) list.push_back(write_chat_file_info(info));
  return list;
}

OrderedJson write_optional_chat_file_info(const std::optional<ChatFileInfo>& info) {
  return info ? write_chat_file_info(*info) : OrderedJson(nullptr);
}

Result<std::string> random_hex_id() {
  std::array<std::uint8_t, 16> bytes{};
  // On failure the error is returned, so the zero-filled array never becomes an id.
  if (auto r = fill_random(bytes); !r) return r.error();
  return hex_lower(std::span<const std::uint8_t>(bytes));
}

Result<FileDigest> inspect_regular_file(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.error();
  FileDigest digest;
  digest.size = opened->size;
  // The deleter frees the context on every return, including a read error halfway through.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  std::vector<std::uint8_t> buffer(kHashBlockBytes);
  for (;;) {
    const ssize_t n = ::read(opened->fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was read, so the read is repeated without hashing
      // anything twice.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed, since the rest of the buffer may hold an earlier
    // block.
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> sum{};
  unsigned int sum_size = 0;
  EVP_DigestFinal_ex(context.get(), sum.data(), &sum_size);
  digest.hash = hex_lower(std::span<const std::uint8_t>(sum));
  return digest;
}

// The result is a view into name and must not outlive it. "a.tar.gz" gives "gz", ".png" gives
// none, and "photo." gives an empty extension rather than none.
std::optional<std::string_view> file_name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_image_file_name(std::string_view name) {
  auto extension = file_name_extension(name);
  if (!extension || !is_valid_utf8(*extension)) return false;
  std::string lower(*extension);
  for (char& c : lower) {
    // Shifts A-Z by hand, independent of locale: 'J' (74) becomes 74 - 65 + 97 = 106, 'j'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view image : {"png", "jpg", "gif", "bmp", "jpeg", "webp"}) {
    if (lower == image) return true;
  }
  return false;
}

Result<ChatFileInfo> build_chat_file_info(std::string id, const fs::path& path) {
  auto digest = inspect_regular_file(path);
  if (!digest) return digest.error();
  const std::string name = path.filename().native();
  // The name goes into the record unchanged, so invalid UTF-8 is refused here, while the path text
  // below gets replacement characters instead.
  if (name.empty() || !is_valid_utf8(name)) return fail("Invalid file name");
  ChatFileInfo info;
  info.id = std::move(id);
  info.name = name;
  info.path = win::path_text(path);
  info.size = digest->size;
  info.hash = std::move(digest->hash);
  info.is_image = is_image_file_name(name);
  return info;
}

Result<PreparedChatFile> prepare_chat_file(const fs::path& path) {
  auto id = random_hex_id();
  if (!id) return id.error();
  auto info = build_chat_file_info(std::move(*id), path);
  if (!info) return info.error();
  // The original path travels beside the record because info.path may have lost bytes in its
  // conversion to text.
  return PreparedChatFile{std::move(*info), path};
}

Result<void> insert_chat_file_source(ChatFileState& state, const std::string& id, fs::path path) {
  auto sources = lock_table(state.sources);
  if (!sources) return sources.error();
  (**sources)[id] = std::move(path);
  return ok();
}

Result<ChatFileInfo> register_chat_file(ChatFileState& state, const fs::path& path) {
  auto prepared = prepare_chat_file(path);
  if (!prepared) return prepared.error();
  // The record is returned only once its id is in sources.
  if (auto r = insert_chat_file_source(state, prepared->info.id, std::move(prepared->path)); !r) return r.error();
  return std::move(prepared->info);
}

void discard_chat_entry(ChatFileState& state, const std::string& id) {
  // Each guard ends with its own if statement, so no two locks overlap and a broken table doesn't
  // keep the others from being cleaned. Reads in flight keep the file open through their own
  // share.
  if (auto open = state.open_sources.lock()) (*open)->erase(id);
  if (auto sources = state.sources.lock()) (*sources)->erase(id);
  if (auto temporary = state.temporary_files.lock()) {
    auto found = (*temporary)->find(id);
    // Only files listed in temporary_files are deleted; one merely registered in sources stays on
    // disk.
    if (found != (*temporary)->end()) {
      std::error_code ignored;
      fs::remove(found->second, ignored);
      (*temporary)->erase(found);
    }
  }
}

}  // namespace pexolan::files
