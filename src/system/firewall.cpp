#include "system/firewall.h"

#include "common/encoding.h"
#include "common/json_record.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"
#include "system/powershell_text.h"

#include <nlohmann/json.hpp>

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

// Messages of the full query, by (inbound, outbound).
constexpr std::string_view kBothAllowed = "Permissões de entrada e saída liberadas no Firewall do Windows.";
constexpr std::string_view kOutboundMissing = "Falta permissão de saída no Firewall do Windows.";
constexpr std::string_view kInboundMissing =
    "Falta permissão de entrada no Firewall do Windows para conexões diretas/LAN.";
constexpr std::string_view kNoRules = "O Pexolan ainda não possui regras de entrada e saída no Firewall do Windows.";
// Messages of the fallback by rule name.
constexpr std::string_view kFallbackAllowed = "Permissões liberadas no Firewall do Windows.";
constexpr std::string_view kFallbackPending = "Permissões de Firewall pendentes para este executável.";

Result<win::RunOutput> run_powershell(win::ProcessRunner& runner, std::string command) {
  return runner.run(win::RunRequest{"powershell", {"-NoProfile", "-NonInteractive", "-Command", std::move(command)}});
}

std::string_view full_query_message(bool inbound, bool outbound) {
  if (inbound && outbound) return kBothAllowed;
  if (inbound) return kOutboundMissing;
  if (outbound) return kInboundMissing;
  return kNoRules;
}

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

void append_utf16le(std::string& out, char32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

}  // namespace

nlohmann::ordered_json FirewallStatus::to_json() const {
  nlohmann::ordered_json json;
  json["exePath"] = exe_path;
  json["hasInboundRule"] = has_inbound_rule;
  json["hasOutboundRule"] = has_outbound_rule;
  json["allowed"] = allowed;
  json["ruleNames"] = rule_names;
  json["message"] = message;
  return json;
}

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
  std::string units;
  units.reserve(script.size() * 2);
  for (std::size_t i = 0; i < script.size();) {
    const auto byte = static_cast<unsigned char>(script[i]);
    if (byte < 0x80) {
      units += static_cast<char>(byte);
      units += '\0';
      ++i;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8_sequence(script, i);
    const char32_t code_point = sequence.valid ? sequence.code_point : U'\uFFFD';
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      append_utf16le(units, 0xD800 + (offset >> 10));
      append_utf16le(units, 0xDC00 + (offset & 0x3FF));
    } else {
      append_utf16le(units, code_point);
    }
    i += sequence.length;
  }
  return base64_encode(units);
}

Result<std::string> current_exe_text(win::Machine& machine) {
  auto exe = win::get_module_file_name(machine);
  if (!exe) return fail("Não foi possível localizar o executável: " + exe.error().text());
  return utf8_lossy(*exe);
}

bool firewall_rule_mentions_exe(win::ProcessRunner& runner, std::string_view rule_name, std::string_view exe_path) {
  auto run = runner.run(win::RunRequest{
      "netsh", {"advfirewall", "firewall", "show", "rule", "name=" + std::string(rule_name), "verbose"}});
  if (!run || run->exit_code != 0) return false;
  return unicode_lower(run->out).find(unicode_lower(exe_path)) != std::string::npos;
}

FirewallStatus query_firewall_status(win::ProcessRunner& runner, std::string_view exe_path) {
  FirewallStatus status;
  status.exe_path = std::string(exe_path);
  std::optional<FirewallQueryOutput> output;
  if (auto run = run_powershell(runner, firewall_query_script(exe_path)); run && run->exit_code == 0) {
    output = read_firewall_query_output(run->out);
  }
  if (output) {
    status.has_inbound_rule = output->inbound;
    status.has_outbound_rule = output->outbound;
    status.rule_names = std::move(output->names);
    status.allowed = output->inbound && output->outbound;
    status.message = std::string(full_query_message(output->inbound, output->outbound));
    return status;
  }
  // Both checks always run, inbound first.
  status.has_inbound_rule = firewall_rule_mentions_exe(runner, kInboundRuleName, exe_path);
  status.has_outbound_rule = firewall_rule_mentions_exe(runner, kOutboundRuleName, exe_path);
  if (status.has_inbound_rule) status.rule_names.emplace_back(kInboundRuleName);
  if (status.has_outbound_rule) status.rule_names.emplace_back(kOutboundRuleName);
  status.allowed = status.has_inbound_rule && status.has_outbound_rule;
  status.message = std::string(status.allowed ? kFallbackAllowed : kFallbackPending);
  return status;
}

Result<void> request_firewall_rules(win::ProcessRunner& runner, std::string_view exe_path) {
  const std::string encoded = encode_powershell_command(firewall_rule_script(exe_path));
  auto run = run_powershell(runner, firewall_launcher_command(encoded));
  if (!run) return fail("Falha ao solicitar elevação UAC para o Firewall: " + run.error().text());
  if (run->exit_code != 0) return fail("A solicitação de permissão do Firewall foi cancelada ou recusada.");
  return ok();
}

}  // namespace pexolan::system
