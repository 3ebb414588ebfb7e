// The test-only entry pages of the browser tests (a separate build, never embedded),
// served below "/__test/" beside the embedded web UI, HTML under the production policy.
#pragma once

#include "platform/webview/chromium_shell_server.h"
#include "ui/app_config.h"
#include "ui/assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::testing {

inline constexpr std::string_view kTestPagePrefix = "/__test/";

// A file of the test pages below `root`, or nothing for a path that leaves it.
inline std::optional<webview::Asset> test_page(const std::filesystem::path& root, std::string_view request) {
  std::string path(request.substr(kTestPagePrefix.size()));
  if (auto end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
  auto decoded = webview::percent_decode(path);
  if (!decoded) return std::nullopt;
  const std::filesystem::path relative = std::filesystem::path(*decoded).lexically_normal();
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  std::ifstream in(root / relative, std::ios::binary);
  if (!in) return std::nullopt;
  webview::Asset asset;
  asset.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  asset.mime_type = ui::content_type_for(relative.string());
  if (relative.extension() == ".html") asset.content_security_policy = std::string(ui::production_content_security_policy());
  return asset;
}

}  // namespace pexolan::testing
