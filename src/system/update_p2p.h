// The peer-to-peer update: the package a newer peer offers, the folder where a
// received one is stored, and applying a received package through the same staging
// and launch as the local update.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "system/update_package.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace pexolan::system {

inline constexpr std::string_view kP2pFallbackNotes = "Atualização direta P2P do par conectado";

struct P2pUpdateSource {
  std::string version;
  std::string changelog;
  std::string path;
  std::string sha256;
  bool is_installer = false;
  bool operator==(const P2pUpdateSource&) const = default;
};
// Keys in order: version, changelog, path, sha256, isInstaller.
OrderedJson to_json(const P2pUpdateSource& source);

// Command get_p2p_update_source: the update folder's package for the receiver's
// layout when the manifest names one (its file name, behind the last "/" or "\", is
// looked up in updateDir and must be a regular file; not read), else the running
// executable with this build's version, the fallback notes and its own SHA-256.
// Only reading the executable fails.
Result<P2pUpdateSource> get_p2p_update_source(const UpdateContext& context, bool remote_is_portable);

// Command get_temp_update_dir: the private temporary folder as text (invalid UTF-8
// replaced), or the reason it cannot be used.
Result<std::string> get_temp_update_dir(const UpdateContext& context);

// Command apply_p2p_update_file: the claimed version must be newer before the file
// is read (5 tries 300 ms apart), a given digest must match, a portable layout
// always stages a portable package; then the staging and launch of the local update.
boost::asio::awaitable<Result<void>> apply_p2p_update_file(UpdateContext context, std::string version,
                                                           std::string file_path, std::string sha256,
                                                           bool is_installer);

}  // namespace pexolan::system
