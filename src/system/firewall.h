// The program's firewall rules: whether enabled allow rules for the running
// executable exist in both directions (PowerShell's firewall cmdlets, or netsh by
// rule name when those give no answer), and replacing the program's two named rules
// through an elevated PowerShell. Keeps no state; every answer is read afresh.
#pragma once

#include "common/result.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {
class Machine;
class ProcessRunner;
}  // namespace pexolan::win

namespace pexolan::system {

inline constexpr std::string_view kInboundRuleName = "Pexolan (Entrada)";
inline constexpr std::string_view kOutboundRuleName = "Pexolan (Saida)";
// The status text where there is no Windows firewall to hold rules.
inline constexpr std::string_view kNoFirewallMessage =
    "Este sistema não tem o Firewall do Windows: nenhuma regra é necessária.";

struct FirewallStatus {
  std::string exe_path;
  bool has_inbound_rule = false;
  bool has_outbound_rule = false;
  bool allowed = false;
  std::vector<std::string> rule_names;
  std::string message;
  bool operator==(const FirewallStatus&) const = default;
  // {exePath, hasInboundRule, hasOutboundRule, allowed, ruleNames, message}, in that order.
  nlohmann::ordered_json to_json() const;
};

// What the query script printed, as the full query reads it.
struct FirewallQueryOutput {
  bool inbound = false;
  bool outbound = false;
  std::vector<std::string> names;
  bool operator==(const FirewallQueryOutput&) const = default;
};

// The script's standard output (bytes; invalid UTF-8 is replaced): one JSON value
// after trimming white space, nothing but white space after it. Members that are not
// booleans read false; `names` is an array (its strings, in order) or one non-empty
// string; a value that is not an object reads false, false and no names. Nothing when
// the output is not one JSON value.
std::optional<FirewallQueryOutput> read_firewall_query_output(std::string_view output);

// The query script for a path, the path escaped for single quotes.
std::string firewall_query_script(std::string_view exe_path);
// The script that deletes the two named rules and adds them again for the path.
std::string firewall_rule_script(std::string_view exe_path);
// The command that runs an encoded script in an elevated, hidden PowerShell and waits.
std::string firewall_launcher_command(std::string_view encoded_script);

// The script as PowerShell's -EncodedCommand takes it: its UTF-16 little-endian code
// units (surrogate pairs beyond the Basic Multilingual Plane; invalid UTF-8 as
// U+FFFD) in standard base64 with "=" padding.
std::string encode_powershell_command(std::string_view script);

// The running executable's path as text, or "Não foi possível localizar o executável: "
// with the system's error text.
Result<std::string> current_exe_text(win::Machine& machine);

// Whether the Windows firewall's tools (PowerShell, netsh) can run through `runner`.
bool has_windows_firewall(const win::ProcessRunner& runner);
// Blocking; never fails. Without the Windows firewall no rule is needed: `allowed`
// with no rules found and kNoFirewallMessage, and nothing is run.
FirewallStatus query_firewall_status(win::ProcessRunner& runner, std::string_view exe_path);
// Whether netsh shows a rule of that name whose text holds the path, without regard
// to letter case (full Unicode lower-casing). Blocking.
bool firewall_rule_mentions_exe(win::ProcessRunner& runner, std::string_view rule_name, std::string_view exe_path);
// Asks for elevation and waits for the rule script to end. Blocking.
Result<void> request_firewall_rules(win::ProcessRunner& runner, std::string_view exe_path);

}  // namespace pexolan::system
