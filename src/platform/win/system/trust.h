// The package trust check that stands in for the system's signature verification
// of an update package: an Ed25519 signature trailer at the end of the file.
//
// Layout: payload, statement, a 64-byte Ed25519 signature of the statement, and a
// 12-byte footer (the statement's length as u32 little-endian, then "PXUPSIG1").
// The package stays one file: digests over the whole file, the LAN server and the
// peer-to-peer offers keep their form, and an ELF executable still runs with the
// trailer behind it.
//
// Statement: ASCII lines ended by LF, in this order, each once:
//   pexolan-update-v1
//   platform=linux-x86_64
//   kind=portable | kind=installer
//   version=<1 to 64 of 0-9 A-Z a-z . + ->
//   size=<payload bytes, decimal>
//   sha256=<64 lower-case hexadecimal digits of the payload>
// at most 1024 bytes in all.
#pragma once

#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

inline constexpr std::string_view kPackageSignatureMagic = "PXUPSIG1";
inline constexpr std::size_t kPackageFooterBytes = 12;
inline constexpr std::size_t kPackageSignatureBytes = 64;
inline constexpr std::size_t kMaxPackageStatementBytes = 1024;
inline constexpr std::string_view kThisPackagePlatform = "linux-x86_64";

// The three refusals.
inline constexpr std::string_view kTrustNoKeyText =
    "Nenhuma chave de publicação configurada: o pacote de atualização não pode ser verificado";
inline constexpr std::string_view kTrustBadSignatureText = "Assinatura do pacote de atualização ausente ou inválida";
inline constexpr std::string_view kTrustMismatchText =
    "O pacote de atualização não corresponde a esta instalação (plataforma, tipo ou versão)";

using UpdatePublicKey = std::array<std::uint8_t, 32>;

enum class PackageKind { Portable, Installer };

// Where the parts lie, from the file's size and its footer.
struct PackageTrailer {
  std::uint64_t payload_size = 0;
  std::uint64_t statement_offset = 0;  // == payload_size
  std::uint32_t statement_size = 0;
  std::uint64_t signature_offset = 0;
};
// The footer (the file's last 12 bytes) read against the file's size: the magic,
// a statement of 1 to 1024 bytes, and every part inside the file.
Result<PackageTrailer> read_package_footer(std::uint64_t file_size, std::span<const std::uint8_t> footer);

struct UpdateStatement {
  std::string platform;
  PackageKind kind = PackageKind::Portable;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const UpdateStatement&) const = default;
};
// The strict reading of the statement's bytes (see the layout above).
Result<UpdateStatement> parse_update_statement(std::string_view text);
// The statement's bytes for a record (for signing tools and tests).
std::string update_statement_text(const UpdateStatement& statement);

// The keys of a setting: raw 32-byte keys in base64, separated by commas (blanks
// around them allowed); empty text gives no key. A bad entry fails the whole text.
Result<std::vector<UpdatePublicKey>> parse_update_public_keys(std::string_view text);
// The keys the build was configured with (PEXOLAN_UPDATE_PUBLIC_KEYS); none when
// the setting is empty or unreadable, and then no package is trusted.
const std::vector<UpdatePublicKey>& configured_update_public_keys();

struct TrustRequest {
  PackageKind kind = PackageKind::Portable;  // the kind the caller decided on
  // Whether the signed version is newer than the running program.
  std::function<bool(std::string_view signed_version)> is_newer;
  std::vector<UpdatePublicKey> keys;
};

// Checks the package file: a key is configured, the trailer and statement are whole,
// the signature verifies under one key, the payload has the signed size and digest,
// and the platform, kind and version fit. One of the three texts on refusal (a file
// that cannot be read is the system's text).
Result<void> verify_trust(const std::filesystem::path& package, const TrustRequest& request);

}  // namespace pexolan::win
