// The checks of outside input that need nothing but the input: file names, announced
// hashes, the headers of a raw-body write and the remembered sources file.
#include "common/encoding.h"
#include "common/json_record.h"
#include "common/utf8.h"
#include "files/chat_files.h"

#include <charconv>

namespace pexolan::files {

namespace {

// Judges text that comes from outside and answers with a value or an error message, touching
// neither the disk nor shared tables. Names and hashes are tested before a download is set up. The
// headers of a raw write become an ID and an offset, which the chunk writer then compares with its
// own entry. The sources parser turns a JSON object into a map, and one bad member fails the whole
// parse.
constexpr std::string_view kForbiddenNameChars = "\\/:*?\"<>|";

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

const std::string* find_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // Only the key is folded to lower case, so `name` must be passed in lower case:
      // "X-Chat-Offset" is found by "x-chat-offset", but not the other way round.
      same = c == name[i];
    }
    if (same) return &value;
  }
  return nullptr;
}

}  // namespace

Result<void> check_file_name(std::string_view name) {
  const Error invalid = fail("Invalid file name");
  if (name.empty() || name.size() > kMaxFileNameBytes || name == "." || name == "..") return invalid;
  for (std::size_t at = 0; at < name.size();) {
    const Utf8Sequence sequence = decode_utf8_sequence(name, at);
    if (!sequence.valid) return invalid;
    const char32_t c = sequence.code_point;
    if (c <= 31 || (c >= 127 && c <= 159)) return invalid;
    // The `c < 128` test keeps the cast from folding a larger code point onto a forbidden one:
    // U+013A would otherwise become 0x3A, the colon.
    if (c < 128 && kForbiddenNameChars.find(static_cast<char>(c)) != std::string_view::npos) return invalid;
    at += sequence.length;
  }
  return ok();
}

Result<void> check_announced_hash(std::string_view hash) {
  if (!is_hex_text(hash, 64)) return fail("Invalid file metadata");
  return ok();
}

Result<RawChunkHeaders> read_raw_chunk_headers(const std::map<std::string, std::string>& headers) {
  RawChunkHeaders read;
  const std::string* id = find_header(headers, "x-chat-download-id");
  if (id == nullptr || !is_header_text(*id)) return fail("Missing download ID");
  if (id->empty() || id->size() > kMaxDownloadIdChars) return fail("Invalid download ID");
  read.id = *id;
  const std::string* offset = find_header(headers, "x-chat-offset");
  if (offset == nullptr || !is_header_text(*offset)) return fail("Missing download offset");
  const Error invalid = fail("Invalid download offset");
  if (offset->empty()) return invalid;
  for (char c : *offset) {
    if (c < '0' || c > '9') return invalid;
  }
  const char* end = offset->data() + offset->size();
  auto parsed = std::from_chars(offset->data(), end, read.offset);
  // A run of digits too large for the field sets `ec` and is refused instead of wrapping round.
  if (parsed.ec != std::errc() || parsed.ptr != end) return invalid;
  return read;
}

Result<std::map<std::string, std::string>> parse_chat_file_sources(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return document.error();
  const JsonNode::Object* members = document->if_object();
  if (members == nullptr) return json_invalid_type(*document, "a map", JsonErrorPosition::Append);
  std::map<std::string, std::string> remembered;
  for (const JsonMember& member : *members) {
    std::string path;
    if (auto r = decode_json(member.value, path, JsonErrorPosition::Append); !r) return r.error();
    // If the object lists a name twice, the later path replaces the earlier one.
    remembered[member.name] = std::move(path);
  }
  return remembered;
}

}  // namespace pexolan::files
