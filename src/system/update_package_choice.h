// Which package of a release manifest fits an installation, the package's URL, and
// the digest comparison: the update package's rules without any I/O.
#pragma once

#include "system/update_manifest.h"

#include <string>
#include <string_view>

namespace pexolan::system {

struct PackageChoice {
  std::string reference;  // empty: no package fits
  std::string sha256;     // as the manifest gives it
  bool is_installer = false;
  bool operator==(const PackageChoice&) const = default;
};

// The local update's choice. Portable: portableUrl, else exePath; portableSha256,
// else sha256; always portable. Installed: installerUrl, else portableUrl, else
// exePath; installerSha256, else portableSha256, else sha256; an installer when
// installerUrl (whichever field gave the reference) contains "setup" in ASCII
// lower case.
PackageChoice choose_update_package(const LocalUpdateManifest& manifest, bool portable);

// What the giving side of a peer-to-peer update offers a receiver. Portable:
// portableUrl, else exePath; portableSha256, else sha256; never an installer.
// Installed: installerUrl, else portableUrl (never exePath); installerSha256, else
// portableSha256; an installer when the chosen reference contains "setup".
PackageChoice choose_p2p_package(const LocalUpdateManifest& manifest, bool receiver_portable);

// The absolute URL of a package: a trimmed reference beginning with "http://" or
// "https://" as it is; else the source URL up to its last "/", then "/downloads/"
// and the reference without its leading "/"s (a reference already beginning with
// "downloads/" gets no second one).
std::string resolve_package_url(std::string_view source_url, std::string_view reference);

// Whether the SHA-256 of `bytes`, in lower-case hexadecimal, equals the trimmed
// `expected` ignoring ASCII case; true for an empty (or blank) expected text.
bool package_digest_matches(std::string_view expected, std::string_view bytes);
// Whether a trimmed, non-empty expected digest names `actual_lower_hex`, ignoring
// ASCII case.
bool digest_text_matches(std::string_view expected, std::string_view actual_lower_hex);

}  // namespace pexolan::system
