// encode_powershell_command on a 64 KiB script against OpenSSL's EVP_EncodeBlock on
// the same script already converted to UTF-16LE, in the same run. Ours also converts
// the UTF-8 text, so the target is at least 0.5 of the bare base64 encoder; its runs
// of ASCII (nearly all of a script) go to base64 without the UTF-16 bytes between.
#include "bench_smoke.h"
#include "common/utf8.h"
#include "system/firewall.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

using namespace pexolan;

namespace {

constexpr std::size_t kScriptBytes = 64 * 1024;
const int kRounds = pexolan::bench::pick(400, 4);
const int kRuns = pexolan::bench::pick(5, 1);

// Rule scripts for paths with accents, quotes and characters beyond the BMP, to 64 KiB.
std::string make_script() {
  const char* paths[] = {"C:\\Program Files\\Pexolan\\pexolan.exe",
                         "C:\\Usuários\\João da Conceição\\Aplicações\\pexolan.exe",
                         "C:\\Users\\Ana O'Neil\\Pexolan\xE2\x80\x99s Apps\\\xF0\x9F\x98\x80\\pexolan.exe"};
  std::string script;
  for (std::size_t i = 0; script.size() < kScriptBytes; ++i) {
    script += system::firewall_rule_script(paths[i % 3]);
    script += "\r\n";
  }
  script.resize(kScriptBytes);
  // Do not end inside a character.
  while (!script.empty() && (static_cast<unsigned char>(script.back()) & 0xC0) == 0x80) script.pop_back();
  if (!script.empty() && static_cast<unsigned char>(script.back()) >= 0xC0) script.pop_back();
  return script;
}

template <class F>
double round_seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best round of each, the two taking turns so that both see the same machine load.
template <class A, class B>
std::pair<double, double> best_seconds(A&& ours, B&& bare) {
  double best_ours = 1e9, best_bare = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    best_ours = std::min(best_ours, round_seconds(ours));
    best_bare = std::min(best_bare, round_seconds(bare));
  }
  return {best_ours, best_bare};
}

}  // namespace

int main() {
  const std::string script = make_script();
  const std::u16string units = utf16_lossy(script);
  std::vector<unsigned char> le;
  le.reserve(units.size() * 2);
  for (char16_t unit : units) {
    le.push_back(static_cast<unsigned char>(unit & 0xFF));
    le.push_back(static_cast<unsigned char>(unit >> 8));
  }
  std::vector<unsigned char> block((le.size() + 2) / 3 * 4 + 1);

  std::size_t sink = 0;
  const auto [ours, bare] = best_seconds([&] { sink += system::encode_powershell_command(script).size(); },
                                         [&] {
                                           sink += static_cast<std::size_t>(EVP_EncodeBlock(
                                               block.data(), le.data(), static_cast<int>(le.size())));
                                         });
  // Same answer from both.
  const std::string encoded = system::encode_powershell_command(script);
  const bool same = encoded == std::string(reinterpret_cast<const char*>(block.data()), encoded.size());

  const double mib = static_cast<double>(script.size()) * kRounds / (1024.0 * 1024.0);
  fmt::print("script: {} bytes of UTF-8, {} UTF-16 units{}\n", script.size(), units.size(),
             same ? "" : " (OUTPUTS DIFFER)");
  fmt::print("EVP_EncodeBlock on UTF-16LE:  {:.0f} MiB/s of script\n", mib / bare);
  fmt::print("encode_powershell_command:    {:.0f} MiB/s of script\n", mib / ours);
  fmt::print("ratio: {:.2f} (target >= 0.5) [{}]\n", bare / ours, sink % 10);
  return same ? 0 : 1;
}
