// The firewall's text work, free of any process run: the scripts, the encoded
// command and the reading of the query's output.
#include "system/firewall.h"

#include "common/encoding.h"
#include "common/json_record.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "system/powershell_text.h"

#include <algorithm>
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
  // The UTF-16LE bytes are gathered a few kilobytes at a time and appended in base64
  // as each block fills: a multiple of 3 bytes, so the blocks join seamlessly. Where
  // the block is empty, a run of ASCII goes straight to base64: three characters are
  // the six bytes c1 0 c2 0 c3 0, eight symbols of which two are always "A". Scripts
  // are nearly all ASCII, so that run carries most of the text.
  constexpr std::size_t kBlock = 3 * 1024;
  static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint8_t, kBlock + 4> block;  // one character (up to 4 bytes) past the block
  std::size_t used = 0;
  std::string out;
  // Every byte of UTF-8 gives at most one UTF-16 unit.
  out.reserve((script.size() * 2 + 2) / 3 * 4);
  const auto* text = reinterpret_cast<const std::uint8_t*>(script.data());
  auto put = [&block, &used](char32_t unit) {
    block[used] = static_cast<std::uint8_t>(unit & 0xFF);
    block[used + 1] = static_cast<std::uint8_t>((unit >> 8) & 0xFF);
    used += 2;
  };
  auto ascii_run = [&](std::size_t from) {
    std::size_t end = from;
    while (end < script.size() && text[end] < 0x80) ++end;
    const std::size_t groups = (end - from) / 3;
    const std::size_t at = out.size();
    out.resize(at + groups * 8);
    char* o = out.data() + at;
    for (const std::uint8_t* in = text + from; in != text + from + groups * 3; in += 3, o += 8) {
      const std::uint8_t a = in[0], b = in[1], c = in[2];
      o[0] = kSymbols[a >> 2];
      o[1] = kSymbols[(a & 0x03) << 4];
      o[2] = kSymbols[b >> 6];
      o[3] = kSymbols[b & 0x3F];
      o[4] = 'A';
      o[5] = kSymbols[c >> 4];
      o[6] = kSymbols[(c & 0x0F) << 2];
      o[7] = 'A';
    }
    return from + groups * 3;
  };
  for (std::size_t i = 0; i < script.size();) {
    if (used >= kBlock) {
      base64_append(std::span(block.data(), kBlock), out);
      used -= kBlock;
      std::copy_n(block.data() + kBlock, used, block.data());
    }
    const auto byte = static_cast<unsigned char>(script[i]);
    if (byte < 0x80) {
      if (used == 0) {
        if (const std::size_t next = ascii_run(i); next != i) {
          i = next;
          continue;
        }
      }
      put(byte);
      ++i;
    } else {
      const Utf8Sequence sequence = decode_utf8_sequence(script, i);
      const char32_t code_point = sequence.valid ? sequence.code_point : U'\uFFFD';
      if (code_point >= 0x10000) {
        const char32_t offset = code_point - 0x10000;
        put(0xD800 + (offset >> 10));
        put(0xDC00 + (offset & 0x3FF));
      } else {
        put(code_point);
      }
      i += sequence.length;
    }
    // Back on a boundary of three bytes with ASCII next: what is gathered goes out,
    // so that the ASCII takes the straight way again.
    if (used != 0 && used % 6 == 0 && i < script.size() && text[i] < 0x80) {
      base64_append(std::span(block.data(), used), out);
      used = 0;
    }
  }
  base64_append(std::span(block.data(), used), out);
  return out;
}

}  // namespace pexolan::system
