// Build-time half of the embedded web UI: reads the web UI's build output, computes
// the content-security hash sources of its scripts, brotli-compresses every file and
// writes the C++ source of the asset table (see assets.h). Used by the generator
// program that the build runs; not linked into the application.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::ui::embedding {

// One file of the front-end folder: its table key ("/" + path with "/" separators)
// and its plain bytes.
struct FrontEndFile {
  std::string key;
  std::string plain;
};

// Every regular file below `folder`, sorted by key. Fails when the folder cannot be
// read or holds no "index.html".
Result<std::vector<FrontEndFile>> read_front_end_folder(const std::filesystem::path& folder);

// "'sha256-" + standard base64 of the SHA-256 of `plain` + "'".
std::string script_hash_source(std::string_view plain);

// The hash sources of an HTML document's inline scripts (script elements without a
// src attribute), in document order.
std::vector<std::string> inline_script_hashes(std::string_view html);

// One brotli stream at the highest quality.
Result<std::string> brotli_compress(std::string_view plain);

// The C++ source defining embedded_assets() for these files: each file compressed,
// one global hash source per ".js"/".mjs" file, inline hashes per HTML file.
Result<std::string> render_asset_table_source(const std::vector<FrontEndFile>& files);

// A string literal holding exactly these bytes, split over lines of at most about
// `width` characters (octal escapes for everything but plain printable ASCII).
std::string cpp_string_literal(std::string_view bytes, std::size_t width = 96);

}  // namespace pexolan::ui::embedding
