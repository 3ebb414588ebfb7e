// pexolan_embed_assets <front-end folder> <output .cpp>: writes the asset table
// source for the folder's files; leaves the output untouched when it would not
// change, so an unchanged web UI does not recompile the table.
#include "ui/asset_embedding.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  namespace embedding = pexolan::ui::embedding;
  if (argc != 3) {
    fmt::print(stderr, "usage: pexolan_embed_assets <front-end folder> <output .cpp>\n");
    return 2;
  }
  auto files = embedding::read_front_end_folder(argv[1]);
  if (!files) {
    fmt::print(stderr, "pexolan_embed_assets: {}\n", files.error().text());
    return 1;
  }
  auto source = embedding::render_asset_table_source(*files);
  if (!source) {
    fmt::print(stderr, "pexolan_embed_assets: {}\n", source.error().text());
    return 1;
  }
  std::filesystem::path output = argv[2];
  {
    std::ifstream existing(output, std::ios::binary);
    if (existing) {
      std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
      if (old == *source) return 0;
    }
  }
  std::filesystem::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *source;
    if (!out.flush()) {
      fmt::print(stderr, "pexolan_embed_assets: cannot write {}\n", temporary.string());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, output, ec);
  if (ec) {
    fmt::print(stderr, "pexolan_embed_assets: cannot replace {}: {}\n", output.string(), ec.message());
    return 1;
  }
  return 0;
}
