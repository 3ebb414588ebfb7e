// The relaunch script: outlives the application, waits for it to end, puts the
// staged executable in place of the running one and starts it. One list of steps,
// rendered as the PowerShell script the system runs and as its sh twin for this
// machine, which takes the same three positional parameters (parent process id,
// target executable, staged package), waits and retries alike and writes the same
// log lines ("[PS HH:mm:ss] " in local time, then the message).
//
// The swap keeps a program in place at every moment: the old executable is renamed
// to "<target>.old", the package is copied beside it as "<target>.new" (the staged
// file may lie on another file system), flushed to disk, made executable and renamed
// over the target; when that keeps failing, "<target>.old" goes back and the last
// log line is the FALHA line. "<target>.old" is deleted once the new one runs. A
// parent that will not end is killed alone (never its tree, which holds the script),
// and only while its process still runs the target program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::system {

inline constexpr std::string_view kRelaunchScriptName = "pexolan_relaunch.ps1";
inline constexpr std::string_view kRelaunchTwinName = "pexolan_relaunch.sh";

// A value the script knows at run time, placed into a log message.
enum class ScriptValue { ParentPid, TargetExe, TryNumber, FailureText };

struct MessagePiece {
  std::string_view text;              // written as it is
  std::optional<ScriptValue> value;   // or this value
};
using ScriptMessage = std::vector<MessagePiece>;

enum class RelaunchStepKind {
  Log,                // logs `message`
  WaitForParent,      // while the parent runs, every `pause`, at most `limit` in all
  KillParentIfAlive,  // logs `message`, kills the parent alone, then waits `pause`
  Pause,              // waits `pause`
  MoveTargetAside,    // `tries` renames of the target to "<target>.old", `pause` apart; `message` after success
  PutStagedInPlace,   // `tries` copies and renames into place, `pause` apart; `message` after success,
                      // `failure` after each failed try
  RestoreTarget,      // when nothing was put in place: "<target>.old" back, then `message`
  DeleteStaged,       // the staged package and a left-over "<target>.new", errors ignored
  StartTarget,        // when put in place: logs `message`, starts the target, deletes "<target>.old";
                      // else logs `failure`
};

struct RelaunchStep {
  RelaunchStepKind kind;
  ScriptMessage message = {};
  ScriptMessage failure = {};
  int tries = 0;
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds limit{0};
};

// The steps, in order.
const std::vector<RelaunchStep>& relaunch_steps();

// The PowerShell script: UTF-8 text with CR LF line ends; `log_path` is placed
// between single quotes with every quote form PowerShell knows doubled.
std::string relaunch_powershell_script(std::string_view log_path);
// The sh twin: LF line ends; `log_path` between single quotes, sh's way.
std::string relaunch_sh_script(std::string_view log_path);

}  // namespace pexolan::system
