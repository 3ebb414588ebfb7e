// The firewall's text work, free of any process run: the scripts, the encoded
// command and the reading of the query's output.
#include "system/firewall.h"

#include "common/encoding.h"
#include "common/json_record.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "system/powershell_text.h"

#include <array>
#include <cstdint>
#include <span>

namespace pexolan::system {

namespace {

constexpr std::string_view kQueryScriptHead = "$exe = '";
constexpr std::string_view kQueryScriptTail =
    "'; $rules = @(); try { $filters = Get-NetFirewallApplicationFilter -ErrorAction Stop | Where-Object { "
    "$_.Program -and ($_.Program -ieq $exe) }; foreach ($f in $filters) { $r = Get-NetFirewallRule "
    "-AssociatedNetFirewallApplicationFilter $f -ErrorAction SilentlyContinue | Where-Object { $_.Enabled -eq "
    "'True' -and $_.Action -eq 'Allow' }; if ($r) { $rules += $r } } } catch {}; $in = @($rules | Where-Object { "
    "$_.Direction -eq 'Inbound' }); $out = @($rules | Where-Object { $_.Direction -eq 'Outbound' }); $names = "
    "@($rules | Select-Object -ExpandProperty DisplayName -Unique); [PSCustomObject]@{ inbound = ($in.Count -gt "
    "0); outbound = ($out.Count -gt 0); names = $names } | ConvertTo-Json -Compress";
constexpr std::string_view kLauncherHead =
    "Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
    "'-NoProfile','-NonInteractive','-EncodedCommand','";

bool boolean_member(const JsonNode& object, std::string_view name) {
  const JsonNode* member = object.find(name);
  const bool* value = member != nullptr ? member->if_bool() : nullptr;
  return value != nullptr && *value;
}

std::vector<std::string> names_member(const JsonNode& object) {
  std::vector<std::string> names;
  const JsonNode* member = object.find("names");
  if (member == nullptr) return names;
  if (const auto* items = member->if_array()) {
    for (const JsonNode& item : *items) {
      if (const std::string* name = item.if_string()) names.push_back(*name);
    }
  } else if (const std::string* name = member->if_string(); name != nullptr && !name->empty()) {
    names.push_back(*name);
  }
  return names;
}

// UTF-16LE bytes gathered a few kilobytes at a time and appended to the output in
// base64 as each block fills (a multiple of 3 bytes, so the blocks join seamlessly).
class Utf16Base64Writer {
 public:
  explicit Utf16Base64Writer(std::string& out) : out_(out) {}
  void put(char32_t unit) {
    block_[used_++] = static_cast<std::uint8_t>(unit & 0xFF);
    block_[used_++] = static_cast<std::uint8_t>((unit >> 8) & 0xFF);
    if (used_ >= kBlock) {
      base64_append(std::span(block_.data(), kBlock), out_);
      used_ -= kBlock;
      if (used_ > 0) block_[0] = block_[kBlock];
    }
  }
  void finish() { base64_append(std::span(block_.data(), used_), out_); }

 private:
  static constexpr std::size_t kBlock = 3 * 1024;
  std::string& out_;
  std::array<std::uint8_t, kBlock + 1> block_{};
  std::size_t used_ = 0;
};

}  // namespace

std::optional<FirewallQueryOutput> read_firewall_query_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  auto document = parse_json_document(trim_unicode_white_space(text));
  if (!document) return std::nullopt;
  FirewallQueryOutput read;
  if (document->if_object() == nullptr) return read;
  read.inbound = boolean_member(*document, "inbound");
  read.outbound = boolean_member(*document, "outbound");
  read.names = names_member(*document);
  return read;
}

std::string firewall_query_script(std::string_view exe_path) {
  std::string script(kQueryScriptHead);
  script += escape_single_quotes(exe_path);
  script += kQueryScriptTail;
  return script;
}

std::string firewall_rule_script(std::string_view exe_path) {
  const std::string path = escape_single_quotes(exe_path);
  auto delete_rule = [](std::string_view name) {
    return "netsh advfirewall firewall delete rule name='" + std::string(name) + "' | Out-Null";
  };
  auto add_rule = [&path](std::string_view name, std::string_view direction) {
    return "netsh advfirewall firewall add rule name='" + std::string(name) + "' dir=" + std::string(direction) +
           " action=allow program='" + path + "' enable=yes profile=any | Out-Null";
  };
  return delete_rule(kInboundRuleName) + "; " + delete_rule(kOutboundRuleName) + "; " +
         add_rule(kInboundRuleName, "in") + "; " + add_rule(kOutboundRuleName, "out");
}

std::string firewall_launcher_command(std::string_view encoded_script) {
  std::string command(kLauncherHead);
  command += encoded_script;
  command += '\'';
  return command;
}

std::string encode_powershell_command(std::string_view script) {
  std::string out;
  // Every byte of UTF-8 gives at most one UTF-16 unit.
  out.reserve((script.size() * 2 + 2) / 3 * 4);
  Utf16Base64Writer writer(out);
  for (std::size_t i = 0; i < script.size();) {
    const auto byte = static_cast<unsigned char>(script[i]);
    if (byte < 0x80) {
      writer.put(byte);
      ++i;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8_sequence(script, i);
    const char32_t code_point = sequence.valid ? sequence.code_point : U'\uFFFD';
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      writer.put(0xD800 + (offset >> 10));
      writer.put(0xDC00 + (offset & 0x3FF));
    } else {
      writer.put(code_point);
    }
    i += sequence.length;
  }
  writer.finish();
  return out;
}

}  // namespace pexolan::system
