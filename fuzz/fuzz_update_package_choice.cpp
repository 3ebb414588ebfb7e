// Any manifest fields and source URL: the package choices of both tables and the
// package URL. Input: the source URL, the reference to resolve and the nine manifest
// fields, separated by NUL bytes.
#include "common/ascii.h"
#include "fuzz_check.h"
#include "system/update_package_choice.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool is_full_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::system;
  using pexolan::fuzzing::check;
  if (size > 1 << 16) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (pieces.size() < 10) {
    const std::size_t end = bytes.find('\0', start);
    pieces.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  pieces.resize(11);
  const std::string& source = pieces[0];
  const std::string& reference = pieces[1];
  LocalUpdateManifest m{pieces[2], "", "", pieces[3], pieces[4], pieces[5], pieces[6], pieces[7], pieces[8]};

  // Local choice: a field of its table, empty only when every field is.
  const PackageChoice portable = choose_update_package(m, true);
  check(!portable.is_installer);
  check(portable.reference == (m.portable_url.empty() ? m.exe_path : m.portable_url));
  const PackageChoice installed = choose_update_package(m, false);
  check(installed.reference.empty() == (m.installer_url.empty() && m.portable_url.empty() && m.exe_path.empty()));
  check(installed.is_installer == (pexolan::ascii_lower(m.installer_url).find("setup") != std::string::npos));
  check(installed.sha256.empty() == (m.installer_sha256.empty() && m.portable_sha256.empty() && m.sha256.empty()));

  // Peer-to-peer choice: never exePath for an installed receiver, the kind from the
  // chosen reference.
  const PackageChoice offered = choose_p2p_package(m, false);
  check(offered.reference.empty() == (m.installer_url.empty() && m.portable_url.empty()));
  check(offered.is_installer == (pexolan::ascii_lower(offered.reference).find("setup") != std::string::npos));
  check(!choose_p2p_package(m, true).is_installer);

  // The package URL: full URLs stay; the three forms of a relative reference meet.
  const std::string url = resolve_package_url(source, reference);
  if (!is_full_url(reference) && !reference.empty() && reference.find_first_of(" \t\r\n\v\f/") == std::string::npos &&
      static_cast<unsigned char>(reference.back()) < 0x80 && static_cast<unsigned char>(reference.front()) < 0x80 &&
      !reference.starts_with("downloads/")) {
    check(resolve_package_url(source, "downloads/" + reference) == url);
    check(resolve_package_url(source, "/downloads/" + reference) == url);
    check(url.ends_with("/downloads/" + reference));
    const std::size_t slash = source.rfind('/');
    check(url.starts_with(slash == std::string::npos ? std::string() : source.substr(0, slash)));
  }
  if (is_full_url(reference) && reference.find_first_of(" \t\r\n\v\f") == std::string::npos &&
      static_cast<unsigned char>(reference.back()) < 0x80) {
    check(url == reference);
  }
  check(package_digest_matches("", source));
  return 0;
}
