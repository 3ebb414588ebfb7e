/*
 * Reports whether the program has firewall rules in both directions and asks for them to be
 * created. query_firewall_status first runs a PowerShell script whose JSON answer covers both
 * directions; only when that gives no usable answer does it look up the two fixed rule names
 * through netsh. request_firewall_rules goes the other way and starts an elevated PowerShell that
 * writes the rules. Nothing is cached between calls, so a caller sees the effect of a request by
 * querying again.
 */
#include "system/firewall.h"

#include "common/unicode_case.h"
#include "common/utf8.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/process.h"

#include <nlohmann/json.hpp>

namespace pexolan::system {

namespace {

// Messages of the full query, by (inbound, outbound).
constexpr std::string_view kBothAllowed = "Permissões de entrada e saída liberadas no Firewall do Windows.";
constexpr std::string_view kOutboundMissing = "Falta permissão de saída no Firewall do Windows.";
constexpr std::string_view kInboundMissing =
    "Falta permissão de entrada no Firewall do Windows para conexões diretas/LAN.";
constexpr std::string_view kNoRules = "O Pexolan ainda não possui regras de entrada e saída no Firewall do Windows.";
// Messages of the fallback by rule name.
constexpr std::string_view kFallbackAllowed = "Permissões liberadas no Firewall do Windows.";
constexpr std::string_view kFallbackPending = "Permissões de Firewall pendentes para este executável.";

// Without the user's profile no start-up script can print into the output that is parsed as JSON,
// and non-interactive mode keeps PowerShell from waiting at a prompt.
Result<win::RunOutput> run_powershell(win::ProcessRunner& runner, std::string command) {
  return runner.run(win::RunRequest{"powershell", {"-NoProfile", "-NonInteractive", "-Command", std::move(command)}});
}

// The text names the missing direction: (true, false) says that the outbound permission is
// lacking, (false, true) the inbound one.
std::string_view full_query_message(bool inbound, bool outbound) {
  if (inbound && outbound) return kBothAllowed;
  if (inbound) return kOutboundMissing;
  if (outbound) return kInboundMissing;
  return kNoRules;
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

Result<std::string> current_exe_text(win::Machine& machine) {
  auto exe = win::get_module_file_name(machine);
  if (!exe) return fail("Não foi possível localizar o executável: " + exe.error().text());
  return utf8_lossy(*exe);
}

bool firewall_rule_mentions_exe(win::ProcessRunner& runner, std::string_view rule_name, std::string_view exe_path) {
  auto run = runner.run(win::RunRequest{
      "netsh", {"advfirewall", "firewall", "show", "rule", "name=" + std::string(rule_name), "verbose"}});
  // A netsh that cannot start or exits with an error counts as no rule, so this check has no
  // separate failure result.
  if (!run || run->exit_code != 0) return false;
  // Windows paths ignore letter case, so both sides are lowered first: a rule for C:\Apps\Tool.exe
  // matches the path c:\apps\tool.exe. The search covers the whole printed text and does not
  // depend on netsh's field labels, which vary with the system language.
  return unicode_lower(run->out).find(unicode_lower(exe_path)) != std::string::npos;
}

bool has_windows_firewall(const win::ProcessRunner& runner) {
  // One tool is enough, since the query can fall back from PowerShell to netsh.
  return runner.can_run("powershell") || runner.can_run("netsh");
}

FirewallStatus query_firewall_status(win::ProcessRunner& runner, std::string_view exe_path) {
  FirewallStatus status;
  status.exe_path = std::string(exe_path);
  if (!has_windows_firewall(runner)) {
    // Nothing filters this program's sockets by program, so no rule is missing.
    status.allowed = true;
    status.message = std::string(kNoFirewallMessage);
    return status;
  }
  std::optional<FirewallQueryOutput> output;
  // A failed start, a non-zero exit code and output that is not one JSON value all leave `output`
  // empty and lead to the netsh fallback. An answer of false for both directions is a real answer
  // and is returned as it is.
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
  // The fallback can only list the two fixed names it asked for, whereas the full query lists the
  // names the script found.
  if (status.has_inbound_rule) status.rule_names.emplace_back(kInboundRuleName);
  if (status.has_outbound_rule) status.rule_names.emplace_back(kOutboundRuleName);
  status.allowed = status.has_inbound_rule && status.has_outbound_rule;
  status.message = std::string(status.allowed ? kFallbackAllowed : kFallbackPending);
  return status;
}

Result<void> request_firewall_rules(win::ProcessRunner& runner, std::string_view exe_path) {
  // The script passes through two command lines, the outer PowerShell's and the elevated one's. In
  // base64 it holds no quotes or spaces that either could misread.
  const std::string encoded = encode_powershell_command(firewall_rule_script(exe_path));
  auto run = run_powershell(runner, firewall_launcher_command(encoded));
  if (!run) return fail("Falha ao solicitar elevação UAC para o Firewall: " + run.error().text());
  // The outer PowerShell did start, so a non-zero code is reported as the elevation being
  // cancelled or refused; a failure to start it has its own text above.
  if (run->exit_code != 0) return fail("A solicitação de permissão do Firewall foi cancelada ou recusada.");
  return ok();
}

}  // namespace pexolan::system
