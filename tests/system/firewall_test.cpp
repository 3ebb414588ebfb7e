// The firewall check and request over scripted PowerShell and netsh runs, the
// scripts against golden files, and the encoded command read back by coreutils.
#include "system/firewall.h"

#include "common/encoding.h"
#include "common/utf8.h"
#include "fixtures.h"
#include "platform/win/machine/machine.h"
#include "path_traps.h"
#include "platform/win/system/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

namespace pexolan::system {
namespace {

namespace fs = std::filesystem;
using pexolan::testing::read_file;
using Args = std::vector<std::string>;

// The text expected when a program cannot be started. Scripted runs return it, and the default
// runner is expected to give exactly the same words for PowerShell in a later test.
constexpr const char* kFirewallNotFound = "No such file or directory (os error 2)";
constexpr const char* kPath = "C:\\Program Files\\Pexolan\\pexolan.exe";
// An apostrophe and a right single quotation mark, either of which ends a PowerShell
// single-quoted string.
constexpr const char* kQuotedPath = "C:\\Users\\Ana O'Neil\\Pexolan\xE2\x80\x99s Apps\\pexolan.exe";

// The next four messages belong to an answer read from PowerShell's JSON, one for each combination
// of the two flags: both, inbound only, outbound only, and neither.
constexpr const char* kBothAllowed = "Permissões de entrada e saída liberadas no Firewall do Windows.";
constexpr const char* kOutboundMissing = "Falta permissão de saída no Firewall do Windows.";
constexpr const char* kInboundMissing = "Falta permissão de entrada no Firewall do Windows para conexões diretas/LAN.";
constexpr const char* kNoRules = "O Pexolan ainda não possui regras de entrada e saída no Firewall do Windows.";
// The netsh fallback has just two messages. One rule found without the other still counts as
// pending, and the message does not say which one is absent.
constexpr const char* kFallbackAllowed = "Permissões liberadas no Firewall do Windows.";
constexpr const char* kFallbackPending = "Permissões de Firewall pendentes para este executável.";

fs::path golden(const std::string& name) { return fs::path(PEXOLAN_TEST_SOURCE_DIR) / "golden" / name; }

// The command text is the fourth argument, index 3, which is where the read-back test below picks
// it up.
Args powershell_args(std::string command) { return {"-NoProfile", "-NonInteractive", "-Command", std::move(command)}; }
// Six arguments with the rule name at index 4. The scripted runner recognises a query by exactly
// that count and position, so a change here must be made there too.
Args netsh_args(std::string_view rule) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + std::string(rule), "verbose"};
}

// PowerShell and each netsh rule query get their own outcome.
struct ScriptedFirewall {
  // Left as they are, the outcomes describe a machine where PowerShell cannot be started and
  // neither rule exists. The status test replaces all three for each case.
  Result<win::RunOutput> powershell = fail(kFirewallNotFound);
  Result<win::RunOutput> inbound = win::RunOutput{1, "No rules match the specified criteria.\r\n", ""};
  Result<win::RunOutput> outbound = win::RunOutput{1, "No rules match the specified criteria.\r\n", ""};
  // The handler reads the outcomes through this object when a run happens, so a test may set them
  // after construction. For the same reason the object must stay where it was built: a copied
  // handler would go on reading the first one.
  win::RecordingRunner runner{[this](const win::RunRequest& request) -> Result<win::RunOutput> {
    if (request.program == "powershell") return powershell;
    if (request.program == "netsh" && request.args.size() == 6) {
      if (request.args[4] == "name=Pexolan (Entrada)") return inbound;
      if (request.args[4] == "name=Pexolan (Saida)") return outbound;
    }
    // A run that nobody scripted becomes an error rather than a plausible answer, and it still
    // shows up in the recorded runs.
    return fail("unexpected run of " + request.program);
  }};
  // Each run as program followed by its arguments; every run without a window.
  std::vector<Args> runs() const {
    std::vector<Args> all;
    for (const auto& request : runner.requests()) {
      // The window flag is checked here, so each test that asks for the runs checks it as well,
      // without the flag being part of the returned lines.
      EXPECT_EQ(request.creation_flags, win::kCreateNoWindow);
      Args line{request.program};
      line.insert(line.end(), request.args.begin(), request.args.end());
      all.push_back(std::move(line));
    }
    return all;
  }
};

win::RunOutput printed(std::string out) { return win::RunOutput{0, std::move(out), ""}; }
// The rule shown is disabled, blocking and inbound, and it serves as the answer for the outbound
// query too. Cases that expect a match on it therefore pin down that the fallback goes by the exit
// code and the program path, not by the other fields.
win::RunOutput netsh_rule(std::string program) {
  return printed("\r\nRule Name:                            Pexolan (Entrada)\r\n"
                 "----------------------------------------------------------------------\r\n"
                 "Enabled:                              No\r\nDirection:                            In\r\n"
                 "Program:                              " + program + "\r\nAction:                               Block\r\nOk.\r\n");
}

// The cases use designated initialisers, which must follow the order of these members, so a new
// field has to be placed with that in mind. The defaults stand for a rule that was not found and
// for an answer without names.
struct StatusCase {
  const char* name;
  std::string path = kPath;
  Result<win::RunOutput> powershell;
  Result<win::RunOutput> inbound = win::RunOutput{1, "", ""};
  Result<win::RunOutput> outbound = win::RunOutput{1, "", ""};
  bool has_inbound = false;
  bool has_outbound = false;
  std::vector<std::string> names = {};
  const char* message = "";
  bool fallback = false;  // the netsh checks ran
};

// The dividing line is whether PowerShell ended with 0 and printed exactly one JSON value. If so,
// its answer stands, even when the value has the wrong shape and reads as no rules. Otherwise both
// rules are looked up by name with netsh.
TEST(FirewallStatus, FromTheQueryOrTheFallbackByRuleName) {
  // Texts holding "(Entrada)" directly before a quote use the raw string delimiter j, because a
  // plain raw string would end at that parenthesis and quote. Adjacent literals split an escape
  // from a following letter, as in \xFF and b, since a hexadecimal escape would otherwise take the
  // b as another digit.
  const StatusCase cases[] = {
      {.name = "names as an array",
       .powershell = printed(R"j({"inbound":true,"outbound":true,"names":["Pexolan (Entrada)","Regra manual"]})j"),
       .has_inbound = true, .has_outbound = true, .names = {"Pexolan (Entrada)", "Regra manual"},
       .message = kBothAllowed},
      {.name = "one name as a plain string",
       .powershell = printed(R"({"inbound":true,"outbound":false,"names":"Regra do instalador"})" "\r\n"),
       .has_inbound = true, .names = {"Regra do instalador"}, .message = kOutboundMissing},
      {.name = "an empty string is no name",
       .powershell = printed(R"({"inbound":false,"outbound":true,"names":""})"),
       .has_outbound = true, .message = kInboundMissing},
      {.name = "only string elements are names",
       .powershell = printed(R"({"inbound":false,"outbound":false,"names":[1,"Saída",null,{"a":"b"},["c"],"x"]})"),
       .names = {"Saída", "x"}, .message = kNoRules},
      {.name = "members that are not booleans read false",
       .powershell = printed(R"({"inbound":"true","outbound":1,"names":{"0":"a"}})"), .message = kNoRules},
      {.name = "missing members read false",
       .powershell = printed("{}"), .message = kNoRules},
      {.name = "a value that is not an object",
       .powershell = printed(R"j([true,true,["Pexolan (Entrada)"]])j"), .message = kNoRules},
      {.name = "a bare string", .powershell = printed(R"("inbound")"), .message = kNoRules},
      {.name = "a byte-order mark alone is not JSON",
       .powershell = printed("\xEF\xBB\xBF"),  // a byte-order mark is not white space
       .message = kFallbackPending, .fallback = true},
      {.name = "Unicode white space around the value",
       .powershell = printed("\r\n\xE3\x80\x80 " R"({"inbound":true,"outbound":true,"names":[]})" " \xC2\xA0\n"),
       .has_inbound = true, .has_outbound = true, .message = kBothAllowed},
      {.name = "invalid UTF-8 in a name is replaced",
       .powershell = printed("{\"inbound\":true,\"outbound\":true,\"names\":[\"a\xFF" "b\"]}"),
       .has_inbound = true, .has_outbound = true, .names = {"a\xEF\xBF\xBD" "b"}, .message = kBothAllowed},
      {.name = "JSON followed by text falls back",
       .powershell = printed(R"({"inbound":true,"outbound":true,"names":[]} Aviso: regra duplicada)"),
       .inbound = netsh_rule(kPath), .outbound = netsh_rule(kPath), .has_inbound = true, .has_outbound = true,
       .names = {"Pexolan (Entrada)", "Pexolan (Saida)"}, .message = kFallbackAllowed, .fallback = true},
      {.name = "two JSON values fall back",
       .powershell = printed(R"({"inbound":true,"outbound":true} {"inbound":true,"outbound":true})"),
       .message = kFallbackPending, .fallback = true},
      {.name = "no output falls back", .powershell = printed(""), .message = kFallbackPending, .fallback = true},
      {.name = "a non-zero exit falls back even with JSON",
       .powershell = win::RunOutput{1, R"({"inbound":true,"outbound":true,"names":["x"]})", ""},
       .outbound = netsh_rule(kPath), .has_outbound = true, .names = {"Pexolan (Saida)"},
       .message = kFallbackPending, .fallback = true},
      {.name = "no PowerShell; netsh shows the path in other letter case",
       .path = "C:\\Usuários\\ÉRICA\\Pexolan\\pexolan.exe", .powershell = fail(kFirewallNotFound),
       .inbound = netsh_rule("c:\\usuários\\érica\\PEXOLAN\\Pexolan.EXE"), .has_inbound = true,
       .names = {"Pexolan (Entrada)"}, .message = kFallbackPending, .fallback = true},
      {.name = "netsh text without the path",
       .powershell = fail(kFirewallNotFound), .inbound = netsh_rule("C:\\Outro\\pexolan.exe"),
       .outbound = netsh_rule("C:\\Program Files\\Pexolan"), .message = kFallbackPending, .fallback = true},
      {.name = "netsh exit 1 with the path in its text",
       .powershell = fail(kFirewallNotFound), .inbound = win::RunOutput{1, kPath, ""},
       .outbound = win::RunOutput{1, kPath, ""}, .message = kFallbackPending, .fallback = true},
      {.name = "netsh cannot be started",
       .powershell = fail(kFirewallNotFound), .inbound = fail(kFirewallNotFound), .outbound = fail(kFirewallNotFound),
       .message = kFallbackPending, .fallback = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFirewall firewall;
    firewall.powershell = c.powershell;
    firewall.inbound = c.inbound;
    firewall.outbound = c.outbound;
    const FirewallStatus status = query_firewall_status(firewall.runner, c.path);
    // The allowed flag is derived from the two others here, so no case can state a contradictory
    // one. An outbound rule alone, for example, expects false, true, false.
    EXPECT_EQ(status, (FirewallStatus{c.path, c.has_inbound, c.has_outbound, c.has_inbound && c.has_outbound, c.names,
                                      c.message}));
    // The expected list starts with the PowerShell query, which is tried first in each case,
    // including those where it cannot be started.
    std::vector<Args> runs{{"powershell"}};
    const Args query = powershell_args(firewall_query_script(c.path));
    runs[0].insert(runs[0].end(), query.begin(), query.end());
    if (c.fallback) {
      // Both checks, inbound first, whatever the first one found.
      for (std::string_view rule : {kInboundRuleName, kOutboundRuleName}) {
        Args line{"netsh"};
        for (auto& arg : netsh_args(rule)) line.push_back(arg);
        runs.push_back(line);
      }
    }
    // Comparing the complete list also proves the negative: after a usable JSON answer, no netsh
    // query may appear.
    EXPECT_EQ(firewall.runs(), runs);
  }
}

// The JSON is compared as text, so the order of the keys counts and not only their values. The
// path shows which characters change: backslashes are doubled, while the apostrophe and the curly
// quotation mark stay as they are.
TEST(FirewallStatus, KeysInOrder) {
  const FirewallStatus status{kQuotedPath, true, false, false, {"Pexolan (Entrada)"}, kOutboundMissing};
  EXPECT_EQ(status.to_json().dump(),
            R"({"exePath":"C:\\Users\\Ana O'Neil\\Pexolan’s Apps\\pexolan.exe","hasInboundRule":true,)"
            R"j("hasOutboundRule":false,"allowed":false,"ruleNames":["Pexolan (Entrada)"],)j"
            R"("message":"Falta permissão de saída no Firewall do Windows."})");
  // An empty status still writes each key, with an empty array for the names rather than null.
  EXPECT_EQ(FirewallStatus{}.to_json().dump(),
            R"({"exePath":"","hasInboundRule":false,"hasOutboundRule":false,"allowed":false,"ruleNames":[],"message":""})");
}

struct RequestCase {
  const char* name;
  Result<win::RunOutput> launcher;
  // No value means that the request is expected to succeed.
  std::optional<std::string> error;
};

// Exit code 0 is success and any other code tried here gives the one message about a cancelled or
// refused request, whatever was printed. Only a launcher that cannot be started passes its own
// reason on, after a fixed prefix.
TEST(FirewallRequest, TheLauncherOutcomeDecides) {
  const RequestCase cases[] = {
      {"elevated run ended", win::RunOutput{0, "", ""}, std::nullopt},
      {"declined", win::RunOutput{1, "", "Start-Process : This command cannot be run due to the error: The operation "
                                          "was canceled by the user."},
       "A solicitação de permissão do Firewall foi cancelada ou recusada."},
      {"a failure of another code", win::RunOutput{-196608, "", ""},
       "A solicitação de permissão do Firewall foi cancelada ou recusada."},
      {"PowerShell cannot be started", fail(kFirewallNotFound),
       std::string("Falha ao solicitar elevação UAC para o Firewall: ") + kFirewallNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::RecordingRunner runner([&c](const win::RunRequest&) { return c.launcher; });
    auto requested = request_firewall_rules(runner, kQuotedPath);
    // Success and failure are folded into one optional text, so a single comparison covers both
    // and shows the unexpected message when it fails.
    EXPECT_EQ(requested ? std::nullopt : std::optional<std::string>(requested.error().text()), c.error);
    // An assertion rather than an expectation, because the first request is indexed below. It also
    // shows that the request is a single run: the elevated step is started by the launcher and not
    // by this runner.
    ASSERT_EQ(runner.requests().size(), 1u);
    const std::string launcher = read_file(golden("firewall-launcher-quoted.ps1"));
    // The launcher text is the same for each outcome, so it is compared with the golden file in
    // all four cases.
    EXPECT_EQ(runner.requests()[0], (win::RunRequest{"powershell", powershell_args(launcher), win::kCreateNoWindow}));
  }
}

// The launcher is built in a chain: the path goes into the rule script, the script is encoded, and
// the encoded text goes into the launcher. A change to the rule script therefore alters two golden
// files for each path, the rules and the launcher.
TEST(FirewallScripts, MatchTheGoldenFilesByteForByte) {
  for (const auto& [path, suffix] : {std::pair{kPath, ""}, std::pair{kQuotedPath, "-quoted"}}) {
    SCOPED_TRACE(path);
    const std::string name(suffix);
    EXPECT_EQ(firewall_query_script(path), read_file(golden("firewall-query" + name + ".ps1")));
    EXPECT_EQ(firewall_rule_script(path), read_file(golden("firewall-rules" + name + ".ps1")));
    EXPECT_EQ(firewall_launcher_command(encode_powershell_command(firewall_rule_script(path))),
              read_file(golden("firewall-launcher" + name + ".ps1")));
  }
}

// PowerShell takes the apostrophe and the four characters U+2018 to U+201B alike as single quotes,
// and a doubled one inside a string stands for itself. Left single, it would end the string, and
// the text after it would be read as commands.
TEST(FirewallScripts, EveryQuoteFormOfThePathIsDoubledInBothScripts) {
  const struct {
    const char* quote;
    const char* doubled;
  } quotes[] = {{"'", "''"},
                {"\xE2\x80\x98", "\xE2\x80\x98\xE2\x80\x98"},
                {"\xE2\x80\x99", "\xE2\x80\x99\xE2\x80\x99"},
                {"\xE2\x80\x9A", "\xE2\x80\x9A\xE2\x80\x9A"},
                {"\xE2\x80\x9B", "\xE2\x80\x9B\xE2\x80\x9B"}};
  for (const auto& q : quotes) {
    // With the apostrophe, the path C:\A'; calc; '\p.exe must appear as 'C:\A''; calc; ''\p.exe'
    // in the scripts.
    const std::string path = std::string("C:\\A") + q.quote + "; calc; " + q.quote + "\\p.exe";
    const std::string quoted = std::string("'C:\\A") + q.doubled + "; calc; " + q.doubled + "\\p.exe'";
    EXPECT_TRUE(firewall_query_script(path).starts_with("$exe = " + quoted + "; $rules = @();")) << q.quote;
    const std::string rules = firewall_rule_script(path);
    EXPECT_NE(rules.find("program=" + quoted + " enable=yes"), std::string::npos) << q.quote;
    // This search begins at the outbound marker, so it needs a match after that point. If the
    // marker is absent, the start position is npos and nothing is found, which fails the check
    // too.
    EXPECT_NE(rules.find("program=" + quoted + " enable=yes", rules.find("dir=out")), std::string::npos) << q.quote;
  }
}

// The expected texts are the base64 form of the UTF-16LE bytes. For "dir" these are 64 00 69 00 72
// 00: six bytes, so eight characters and no padding. "Get-Date" has sixteen bytes, one more than a
// multiple of three, and so ends with two equals signs.
TEST(EncodedCommand, KnownTexts) {
  const struct {
    const char* script;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"dir", "ZABpAHIA"},
      {"Get-Date", "RwBlAHQALQBEAGEAdABlAA=="},
      {"\xC3\xA9\xF0\x9F\x98\x80", "6QA92ADe"},  // é and a character beyond the BMP
      {"a\xFF", "YQD9/w=="},                      // an invalid byte is U+FFFD
      {"\xE2\x80\x99", "GSA="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_powershell_command(c.script), c.encoded) << c.script;
}

// ASCII runs of every length, on either side of every kind of character, at every
// place of the three-byte groups: the same text as the UTF-16LE bytes encoded whole.
TEST(EncodedCommand, AsciiRunsJoinTheOtherCharactersAtEveryGroupPlace) {
  // One character each of two, three and four UTF-8 bytes, and a byte that is invalid. In UTF-16
  // the third takes two units and the others one.
  const std::string others[] = {"\xC3\xA7", "\xE2\x80\x99", "\xF0\x9F\x98\x80", "\xFF"};
  for (const std::string& other : others) {
    // Each ASCII letter adds two bytes, so the next character starts at offset 0, 2 or 1 within a
    // three-byte group, repeating after three letters. Lengths 0 to 7 meet all three offsets more
    // than once, and length 0 puts the character at the very start.
    for (std::size_t before = 0; before < 8; ++before) {
      for (std::size_t after = 0; after < 8; ++after) {
        // The second copy of the character and the final x make the encoder go back to ASCII and
        // out again after the run, instead of ending there.
        const std::string script = std::string(before, 'a') + other + std::string(after, 'Z') + other + "x";
        std::string le;
        for (char16_t unit : pexolan::utf16_lossy(script)) {
          // Low byte first: the unit 0x2019 becomes 19 20.
          le.push_back(static_cast<char>(unit & 0xFF));
          le.push_back(static_cast<char>(unit >> 8));
        }
        EXPECT_EQ(encode_powershell_command(script), pexolan::base64_encode(le)) << before << " " << after;
      }
    }
  }
}

// The launcher's encoded text, decoded by coreutils and iconv, is the rule script.
TEST(EncodedCommand, CoreutilsAndIconvReadTheRuleScriptBack) {
  const char* paths[] = {
      "C:\\Users\\\xF0\x9D\x94\x98ser\xF0\x9F\x98\x80\\Pexolan\\pexolan.exe",  // beyond the BMP
      "C:\\Apps\\O'Neil\\pexolan.exe",
      "C:\\Apps\\\xE2\x80\x98" "a\\pexolan.exe",
      "C:\\Apps\\b\xE2\x80\x99\\pexolan.exe",
      "C:\\Apps\\\xE2\x80\x9A" "c\\pexolan.exe",
      "C:\\Apps\\\xE2\x80\x9B" "d\\pexolan.exe",
      "C:\\Apps\\'\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B\xF0\x9F\x98\x80\xC3\xA7\\pexolan.exe",
  };
  // A long path too: characters beyond the BMP then fall on every block edge of the encoder.
  std::vector<std::string> all(std::begin(paths), std::end(paths));
  std::string long_path = "C:\\";
  // Even steps add three UTF-16 units and odd steps four, so the pairs keep shifting against any
  // fixed block size. With the drive and the file name, the path has 2,465 units.
  for (int i = 0; i < 700; ++i) long_path += i % 2 ? "\xF0\x9F\x98\x80" "a\xE2\x80\x99" : "\xC3\xA7\xF0\x9D\x94\x98";
  all.push_back(long_path + "\\pexolan.exe");
  for (const std::string& path : all) {
    SCOPED_TRACE(path.substr(0, 80));
    win::RecordingRunner runner;
    // The runner has no handler here; the request still has to succeed and be recorded.
    ASSERT_TRUE(request_firewall_rules(runner, path));
    ASSERT_EQ(runner.requests().size(), 1u);
    const std::string launcher = runner.requests()[0].args.at(3);
    const std::string head = "'-EncodedCommand','";
    const auto start = launcher.find(head);
    ASSERT_NE(start, std::string::npos);
    // The base64 alphabet has no quote, so the last character can only be the one that closes the
    // argument.
    ASSERT_TRUE(launcher.ends_with("'"));
    // The length leaves out the text before the head, the head and the closing quote. With the
    // head's 19 characters at position 10 in a launcher of 34, four characters remain.
    const std::string encoded = launcher.substr(start + head.size(), launcher.size() - start - head.size() - 1);
    // The encoded text is passed as the shell's first parameter and not pasted into the command,
    // so it needs no quoting; the extra "sh" fills $0.
    auto decoded = pexolan::testing::run_process(
        "/bin/sh", {"-c", "printf '%s' \"$1\" | base64 -d | iconv -f UTF-16LE -t UTF-8", "sh", encoded});
    // A pipeline's exit code is that of its last program, iconv. Trouble in base64 shows in the
    // comparison of the text instead.
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.out, firewall_rule_script(path));
  }
}

TEST(FirewallExe, ThePathOfTheRunningProgramOrTheError) {
  win::Machine machine;
  machine.set_module_path("/opt/Pexolan/pexolan");
  auto exe = current_exe_text(machine);
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, "/opt/Pexolan/pexolan");
  // The fault is set after the first lookup has succeeded, so the same machine gives both results.
  // The error must carry the system's text and the code 2 behind the Portuguese prefix.
  machine.faults().fail(win::Call::GetModuleFileName, 2);
  EXPECT_EQ(current_exe_text(machine).error().text(),
            "Não foi possível localizar o executável: The system cannot find the file specified. (os error 2)");
}

// With PowerShell and netsh first on PATH, each leaving a marker when started, the
// default runner starts neither: there is no Windows firewall, so the check answers
// that no rule is needed, and the request fails to start.
TEST(FirewallOnThisSystem, TheDefaultRunnerNeverStartsPowerShellOrNetsh) {
  // The traps have to live until the last check, which asks whether one of them was started.
  pexolan::testing::PathTraps traps{"powershell", "powershell.exe", "netsh", "netsh.exe"};
  win::SystemRunner runner;
  auto lookup = runner.run(win::RunRequest{"sh", {"-c", "command -v netsh"}});
  ASSERT_TRUE(lookup);
  // This proves that a search of PATH really reaches the trap. Without it, the final check could
  // pass merely because the traps were never in reach.
  ASSERT_EQ(lookup->out, traps.program("netsh").string() + "\n");

  // Here the allowed flag is true although both rule flags are false, unlike in the scripted
  // cases: where there is no firewall to open, nothing is missing.
  EXPECT_EQ(query_firewall_status(runner, kQuotedPath),
            (FirewallStatus{kQuotedPath, false, false, true, {}, std::string(kNoFirewallMessage)}));
  // The request has no such shortcut: it still tries PowerShell and reports that it cannot be
  // started.
  EXPECT_EQ(request_firewall_rules(runner, kQuotedPath).error().text(),
            std::string("Falha ao solicitar elevação UAC para o Firewall: ") + kFirewallNotFound);
  EXPECT_FALSE(traps.any_started());
}

// A runner that can start netsh (a stand-in named for it) has a Windows firewall to
// ask: the check runs the netsh fallback and reads the rules it shows.
TEST(FirewallOnThisSystem, WithANetshStandInTheRulesAreAskedFor) {
  pexolan::testing::TempDir dir;
  const auto netsh = dir / "netsh";
  // The script ignores its arguments and prints the same line for both rule queries, so both count
  // as found. The path is in capitals, so the match also depends on letter case being ignored.
  pexolan::testing::write_file(netsh, "#!/bin/sh\necho \"Program: /OPT/PEXOLAN/PEXOLAN\"\n");
  ::chmod(netsh.c_str(), 0755);
  // Only netsh is mapped to a file, so the PowerShell query gives no usable answer and the
  // fallback decides.
  win::SystemRunner runner({{"netsh", netsh}});
  EXPECT_TRUE(has_windows_firewall(runner));
  // The answer depends on what the given runner can start: a default runner on the same machine
  // still has no firewall to ask.
  EXPECT_FALSE(has_windows_firewall(win::SystemRunner{}));
  EXPECT_EQ(query_firewall_status(runner, "/opt/Pexolan/pexolan"),
            (FirewallStatus{"/opt/Pexolan/pexolan", true, true, true, {"Pexolan (Entrada)", "Pexolan (Saida)"},
                            "Permissões liberadas no Firewall do Windows."}));
}

}  // namespace
}  // namespace pexolan::system
