/*
 * Decides which manifest fields apply to an installation and turns a chosen reference into a URL,
 * working on strings alone. Both choosers take the first non-empty field of a preference list, but
 * differ in the fields they accept and in how they recognise an installer. The digest check trims
 * the expected text before digest_text_matches compares it.
 */
#include "system/update_package_choice.h"

#include "common/ascii.h"
#include "common/sha256.h"
#include "common/white_space.h"

#include <initializer_list>
#include <iterator>

namespace pexolan::system {

namespace {

// The list must hold at least one pointer: when all fields are empty, the last one is returned.
// The reference points into the caller's manifest, so it outlives the temporary list.
const std::string& first_given(std::initializer_list<const std::string*> fields) {
  for (const std::string* field : fields) {
    if (!field->empty()) return *field;
  }
  return **std::prev(fields.end());
}

}  // namespace

bool digest_text_matches(std::string_view expected, std::string_view actual_lower_hex) {
  return ascii_lower(expected) == actual_lower_hex;
}

PackageChoice choose_update_package(const LocalUpdateManifest& m, bool portable) {
  if (portable) {
    return {first_given({&m.portable_url, &m.exe_path}), first_given({&m.portable_sha256, &m.sha256}), false};
  }
  return {first_given({&m.installer_url, &m.portable_url, &m.exe_path}),
          first_given({&m.installer_sha256, &m.portable_sha256, &m.sha256}),
          ascii_lower(m.installer_url).find("setup") != std::string::npos};
}

PackageChoice choose_p2p_package(const LocalUpdateManifest& m, bool receiver_portable) {
  if (receiver_portable) {
    return {first_given({&m.portable_url, &m.exe_path}), first_given({&m.portable_sha256, &m.sha256}), false};
  }
  PackageChoice choice{first_given({&m.installer_url, &m.portable_url}),
                       first_given({&m.installer_sha256, &m.portable_sha256}), false};
  // With installer_url empty and portable_url "app-setup.bin" this gives true, where
  // choose_update_package, which tests installer_url itself, gives false.
  choice.is_installer = ascii_lower(choice.reference).find("setup") != std::string::npos;
  return choice;
}

std::string resolve_package_url(std::string_view source_url, std::string_view reference) {
  std::string_view ref = trim_unicode_white_space(reference);
  if (ref.starts_with("http://") || ref.starts_with("https://")) return std::string(ref);
  const std::size_t slash = source_url.rfind('/');
  // For the source "srv/app/latest.json" the base is "srv/app", so "/x.bin" becomes
  // "srv/app/downloads/x.bin".
  const std::string_view base = slash == std::string_view::npos ? std::string_view() : source_url.substr(0, slash);
  while (ref.starts_with('/')) ref.remove_prefix(1);
  if (ref.starts_with("downloads/")) return std::string(base) + "/" + std::string(ref);
  return std::string(base) + "/downloads/" + std::string(ref);
}

bool package_digest_matches(std::string_view expected, std::string_view bytes) {
  const std::string_view wanted = trim_unicode_white_space(expected);
  if (wanted.empty()) return true;
  return digest_text_matches(wanted, sha256_hex(bytes));
}

}  // namespace pexolan::system
