/*
 * Turns a folder of built web files into the text of a C++ source that defines embedded_assets().
 * read_front_end_folder delivers the files sorted by key; render_asset_table_source walks them
 * once, compresses each, hashes the scripts and collects pieces of text that it joins at the end.
 * The order has to survive between the two, because the generated table is searched by bisection
 * at run time. The functions share no state, and the first failure is returned in place of any
 * output.
 */
#include "ui/asset_embedding.h"

#include "common/ascii.h"
#include "common/encoding.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pexolan::ui::embedding {

namespace fs = std::filesystem;

namespace {

// The hashes of these files go into the global list, which is added to the policy of every HTML
// page.
bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

bool is_html(std::string_view key) { return key.ends_with(".html") || key.ends_with(".htm"); }

// `word` must be lower case, since only `text` is lowered. A word that would run past the end does
// not match.
bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// HTML tag and attribute names ignore case, hence this search in place of find. It gives npos when
// nothing matches or `from` is too near the end.
std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    if (iequals_at(text, at, word)) return at;
  }
  return std::string_view::npos;
}

// Whether the attribute text of a start tag names a src attribute.
bool has_src_attribute(std::string_view attributes) {
  for (std::size_t at = ifind(attributes, "src", 0); at != std::string_view::npos;
       at = ifind(attributes, "src", at + 1)) {
    // The name must stand alone: this rules out "data-src", and the test of the next character
    // rules out "srcset".
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
    std::size_t after = at + 3;
    bool ends = after == attributes.size() || attributes[after] == '=' || attributes[after] == '/' ||
                std::isspace(static_cast<unsigned char>(attributes[after]));
    if (starts && ends) return true;
  }
  return false;
}

Result<std::string> read_whole_file(const fs::path& path) {
  // Binary mode keeps line endings as they are; a translated byte would change the script hashes
  // and the recorded size.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return bytes;
}

}  // namespace

Result<std::vector<FrontEndFile>> read_front_end_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(fmt::format("{} is not a folder", folder.string()));
  std::vector<FrontEndFile> files;
  // The error_code forms report instead of throwing. A failure to open or advance ends the loop
  // and is returned below, so a partial list is not taken for a complete one.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto plain = read_whole_file(it->path());
    if (!plain) return plain.error();
    // generic_string writes "/" on Windows too: "dist/assets/app.js" below "dist" becomes
    // "/assets/app.js".
    files.push_back({"/" + it->path().lexically_relative(folder).generic_string(), std::move(*plain)});
  }
  if (ec) return fail(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
  // Directory order is unspecified. Sorting makes the output repeatable and meets the order
  // render_asset_table_source demands.
  std::sort(files.begin(), files.end(), [](const FrontEndFile& a, const FrontEndFile& b) { return a.key < b.key; });
  // The asset server falls back to this page for paths it does not know.
  bool has_index = std::any_of(files.begin(), files.end(), [](const FrontEndFile& f) { return f.key == "/index.html"; });
  if (!has_index) return fail(fmt::format("{} holds no index.html", folder.string()));
  return files;
}

// The single quotes belong to the policy syntax. The 32 digest bytes become 44 base64 characters,
// so the result has 53.
std::string script_hash_source(std::string_view plain) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(plain.data(), plain.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest.data(), size)) + "'";
}

// Scans the text without building a document. In "<script>a()</script>" the tag ends at 7 and the
// closing tag starts at 11, so the 3 characters "a()" are hashed.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  std::size_t at = 0;
  while ((at = ifind(html, "<script", at)) != std::string_view::npos) {
    std::size_t name_end = at + 7;
    if (name_end < html.size() && !std::isspace(static_cast<unsigned char>(html[name_end])) &&
        html[name_end] != '>' && html[name_end] != '/') {
      at = name_end;  // another element whose name starts with "script"
      continue;
    }
    std::size_t tag_end = html.find('>', name_end);
    // An unfinished tag or element ends the scan; the hashes found so far are still returned.
    if (tag_end == std::string_view::npos) break;
    std::string_view attributes = html.substr(name_end, tag_end - name_end);
    std::size_t close = ifind(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(attributes)) {
      // The text is taken with all its white space, because the browser hashes the exact content
      // of the element.
      hashes.push_back(script_hash_source(html.substr(tag_end + 1, close - tag_end - 1)));
    }
    // Continues after "</script" (8 characters), so a "<script" inside the script's own text is
    // not taken for an element.
    at = close + 8;
  }
  return hashes;
}

Result<std::string> brotli_compress(std::string_view plain) {
  std::string stored(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  if (stored.empty()) stored.resize(16);  // the bound is 0 only for sizes it cannot express
  // Goes in as the room available and comes back as the bytes written, to which the buffer is then
  // cut.
  std::size_t size = stored.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(stored.data()))) {
    return fail(fmt::format("brotli compression of {} bytes failed", plain.size()));
  }
  stored.resize(size);
  return stored;
}

std::string cpp_string_literal(std::string_view bytes, std::size_t width) {
  std::string out = "\"";
  // Columns used on the current line, counting the opening quote.
  std::size_t line = 1;
  for (unsigned char c : bytes) {
    std::string fragment;
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      fragment.assign(1, static_cast<char>(c));
    } else {
      // Always three octal digits, so a following digit is never read as part of it.
      fragment = fmt::format("\\{:03o}", c);
    }
    // The extra 1 keeps room for the closing quote. A fragment moves to the next line whole, so an
    // escape is never split.
    if (line + fragment.size() + 1 > width) {
      // The compiler joins adjacent literals. The new line starts with four spaces and a quote,
      // hence 5.
      out += "\"\n    \"";
      line = 5;
    }
    out += fragment;
    line += fragment.size();
  }
  out += '"';
  return out;
}

Result<std::string> render_asset_table_source(const std::vector<FrontEndFile>& files) {
  std::string source =
      "// Generated at build time from the web UI's build output by pexolan_embed_assets.\n"
      "#include \"ui/assets.h\"\n\n"
      "namespace pexolan::ui {\n\nnamespace {\n\n";
  // Collected apart from `source`, because each array must be declared before the table that
  // refers to it.
  std::string entries;
  std::vector<std::string> script_hashes;
  std::string page_lists;
  std::string page_entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FrontEndFile& file = files[i];
    // Keys must rise strictly, so a duplicate fails here just as a wrong order does.
    if (i > 0 && !(files[i - 1].key < file.key)) return fail(fmt::format("asset {} is listed twice or out of order", file.key));
    auto stored = brotli_compress(file.plain);
    if (!stored) return stored.error();
    source += fmt::format("// {} ({} bytes, {} stored)\nconstexpr char kFile{}[] =\n    {};\n\n", file.key,
                          file.plain.size(), stored->size(), i, cpp_string_literal(*stored));
    // The length is written out because the data may contain zero bytes and the array has one more
    // at its end. Doubled braces print as single ones.
    entries += fmt::format("    {{{}, std::string_view(kFile{}, {}), {}}},\n", cpp_string_literal(file.key), i,
                           stored->size(), file.plain.size());
    if (is_script(file.key)) script_hashes.push_back(script_hash_source(file.plain));
    if (is_html(file.key)) {
      std::vector<std::string> inline_hashes = inline_script_hashes(file.plain);
      // C++ has no arrays of length zero, so a page without inline scripts gets an empty list in
      // its entry and no kPage array.
      if (inline_hashes.empty()) {
        page_entries += fmt::format("    {{{}, {{}}}},\n", cpp_string_literal(file.key));
      } else {
        page_lists += fmt::format("constexpr std::string_view kPage{}[] = {{\n", i);
        for (const std::string& hash : inline_hashes) page_lists += fmt::format("    \"{}\",\n", hash);
        page_lists += "};\n";
        page_entries += fmt::format("    {{{}, kPage{}}},\n", cpp_string_literal(file.key), i);
      }
    }
  }
  if (files.empty()) return fail("the front-end folder holds no file");
  source += "constexpr EmbeddedFile kFiles[] = {\n" + entries + "};\n\n";
  if (!script_hashes.empty()) {
    source += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& hash : script_hashes) source += fmt::format("    \"{}\",\n", hash);
    source += "};\n\n";
  }
  source += page_lists;
  if (!page_entries.empty()) source += "\nconstexpr PageScriptHashes kPageHashes[] = {\n" + page_entries + "};\n";
  source += "\n}  // namespace\n\nAssetTable embedded_assets() {\n  return AssetTable{kFiles, ";
  // A table that was not written above is passed as "{}", which leaves that member empty.
  source += script_hashes.empty() ? "{}" : "kScriptHashes";
  source += ", ";
  source += page_entries.empty() ? "{}" : "kPageHashes";
  source += "};\n}\n\n}  // namespace pexolan::ui\n";
  return source;
}

}  // namespace pexolan::ui::embedding
