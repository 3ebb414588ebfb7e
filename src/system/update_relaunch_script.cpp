/*
 * Generates a PowerShell script and an sh script from a single list of steps, so a change to a
 * wait, a try count or a log text reaches both. make_steps fixes the order and the data; one
 * renderer per language turns each step into lines, which Script collects. The generated steps
 * communicate through script variables: moving the target aside sets the old path and a flag,
 * putting the staged file in place sets the new path and a second flag, and the later steps read
 * them. The order of the list therefore cannot be changed freely.
 */
#include "system/update_relaunch_script.h"

#include "system/powershell_text.h"

#include <fmt/format.h>

namespace pexolan::system {

namespace {

using namespace std::chrono_literals;
using V = ScriptValue;

// The piece keeps only a view, so the characters must outlive the step list; the string literals
// passed in make_steps do.
MessagePiece text(std::string_view piece) { return {piece, std::nullopt}; }
MessagePiece value(ScriptValue v) { return {{}, v}; }

std::vector<RelaunchStep> make_steps() {
  using K = RelaunchStepKind;
  std::vector<RelaunchStep> steps;
  steps.push_back({K::Log, {text("Aguardando PID "), value(V::ParentPid), text(" encerrar...")}});
  // At most 10000 / 200 = 50 sleeps. The kill step's message says "10s" as fixed text, so it has
  // to change together with this limit.
  steps.push_back({.kind = K::WaitForParent, .pause = 200ms, .limit = 10000ms});
  steps.push_back({.kind = K::KillParentIfAlive,
                   .message = {text("PID "), value(V::ParentPid), text(" ainda ativo apos 10s; executando taskkill /F")},
                   .pause = 500ms});
  steps.push_back({.kind = K::Pause, .pause = 300ms});
  // If all tries fail, the sleeps add up to 15 x 300 ms = 4.5 s and the script still goes on to
  // the next step.
  steps.push_back({.kind = K::MoveTargetAside,
                   .message = {text("Executavel antigo movido para "), value(V::TargetExe), text(".old")},
                   .tries = 15,
                   .pause = 300ms});
  steps.push_back({.kind = K::PutStagedInPlace,
                   .message = {text("Novo binario movido para "), value(V::TargetExe)},
                   .failure = {text("Tentativa "), value(V::TryNumber), text(" Move-Item falhou: "),
                               value(V::FailureText)},
                   .tries = 15,
                   .pause = 350ms});
  steps.push_back({.kind = K::RestoreTarget,
                   .message = {text("Executavel antigo restaurado em "), value(V::TargetExe)}});
  steps.push_back({.kind = K::DeleteStaged});
  steps.push_back({.kind = K::StartTarget,
                   .message = {text("Reiniciando "), value(V::TargetExe)},
                   .failure = {text("FALHA: Nao foi possivel substituir ou localizar "), value(V::TargetExe)}});
  return steps;
}

// ---- The two languages ----

std::string quoted(const ScriptMessage& message, std::string_view specials, char escape,
                   std::string (*render)(ScriptValue)) {
  std::string out = "\"";
  for (const MessagePiece& piece : message) {
    if (piece.value) {
      // Rendered values go in unescaped, because the script's shell has to expand them when it
      // runs.
      out += render(*piece.value);
      continue;
    }
    for (char c : piece.text) {
      // Literal text must not be expanded: a "$" in it becomes "`$" for PowerShell and "\$" for
      // sh.
      if (specials.find(c) != std::string_view::npos) out.push_back(escape);
      out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

std::string ps_value(ScriptValue v) {
  switch (v) {
    case V::ParentPid:
      return "${ParentPid}";
    case V::TargetExe:
      return "${TargetExe}";
    case V::TryNumber:
      // The loop counter starts at 0, so the log counts tries from 1.
      return "$($i + 1)";
    case V::FailureText:
      // $_ holds the error only inside a catch block, so a message with FailureText has to be
      // logged there.
      return "$($_.Exception.Message)";
  }
  return {};
}

std::string sh_value(ScriptValue v) {
  switch (v) {
    case V::ParentPid:
      return "${ParentPid}";
    case V::TargetExe:
      return "${TargetExe}";
    case V::TryNumber:
      return "$((i + 1))";
    case V::FailureText:
      // Set by the sh rendering of PutStagedInPlace, which must assign err before it logs the
      // failure.
      return "${err}";
  }
  return {};
}

std::string ps_message(const ScriptMessage& message) {
  // Inside PowerShell's double quotes, $, the backtick and the quote need a backtick.
  return quoted(message, "$`\"", '`', ps_value);
}

// Unlike in PowerShell, the backslash is itself an escape character inside sh's double quotes, so
// it is escaped too.
std::string sh_message(const ScriptMessage& message) { return quoted(message, "$`\"\\", '\\', sh_value); }

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// sh's sleep takes seconds: 350 ms is "0.35".
std::string seconds(std::chrono::milliseconds d) {
  // The three padded digits keep small remainders right: 50 ms gives "0.050", then "0.05". The
  // point is always there, so stripping zeros stops at it and never eats into the whole seconds.
  std::string out = fmt::format("{}.{:03}", d.count() / 1000, d.count() % 1000);
  while (out.back() == '0') out.pop_back();
  // Whole seconds leave a bare point: 2000 ms goes from "2.000" to "2." to "2".
  if (out.back() == '.') out.pop_back();
  return out;
}

class Script {
 public:
  explicit Script(std::string_view line_end) : line_end_(line_end) {}
  void line(std::string_view text) {
    out_.append(text);
    out_.append(line_end_);
  }
  // Moves the text out, so call it once, after the last line.
  std::string take() { return std::move(out_); }

 private:
  // Not owned: the line end passed in must outlive the Script, as the literals used below do.
  std::string_view line_end_;
  std::string out_;
};

void render_ps_step(Script& s, const RelaunchStep& step) {
  using K = RelaunchStepKind;
  switch (step.kind) {
    case K::Log:
      s.line("Write-UpdaterLog " + ps_message(step.message));
      break;
    case K::WaitForParent:
      s.line("$waited = 0");
      // Doubled braces are fmt's escape for a literal brace. $waited adds up the sleeps instead of
      // reading a clock, so the real wait can run somewhat past the limit.
      s.line(fmt::format("while ((Get-Process -Id $ParentPid -ErrorAction SilentlyContinue) -and $waited -lt {}) {{ "
                         "Start-Sleep -Milliseconds {}; $waited += {} }}",
                         ms(step.limit), ms(step.pause), ms(step.pause)));
      break;
    case K::KillParentIfAlive:
      // Looked up afresh after the wait; $parent is empty when the process has ended, and the
      // whole block, its pause included, is skipped.
      s.line("$parent = Get-Process -Id $ParentPid -ErrorAction SilentlyContinue");
      s.line("if ($parent) {");
      s.line("  Write-UpdaterLog " + ps_message(step.message));
      // The parent alone: its tree holds this script. And only while it still runs
      // the target program (an ended process's id can be given to another).
      s.line("  if ($parent.Path -eq $TargetExe) { cmd /c \"taskkill /F /PID $ParentPid\" > $null 2>&1 }");
      s.line(fmt::format("  Start-Sleep -Milliseconds {}", ms(step.pause)));
      s.line("}");
      break;
    case K::Pause:
      s.line(fmt::format("Start-Sleep -Milliseconds {}", ms(step.pause)));
      break;
    case K::MoveTargetAside:
      // Set outside the existence test, because later steps use $oldExe and $movedAside even when
      // there was no target to move.
      s.line("$oldExe = \"${TargetExe}.old\"");
      s.line("$movedAside = $false");
      s.line("if (Test-Path -LiteralPath $TargetExe) {");
      s.line(fmt::format("  for ($i = 0; $i -lt {}; $i++) {{", step.tries));
      s.line("    try {");
      // -ErrorAction Stop turns a failed move into an exception; without it the catch would not
      // run and the flag below would be set wrongly.
      s.line("      Move-Item -LiteralPath $TargetExe -Destination $oldExe -Force -ErrorAction Stop");
      s.line("      $movedAside = $true");
      s.line("      Write-UpdaterLog " + ps_message(step.message));
      s.line("      break");
      s.line("    } catch {");
      s.line(fmt::format("      Start-Sleep -Milliseconds {}", ms(step.pause)));
      s.line("    }");
      s.line("  }");
      s.line("}");
      break;
    case K::PutStagedInPlace:
      s.line("$newExe = \"${TargetExe}.new\"");
      s.line("$moved = $false");
      s.line(fmt::format("for ($i = 0; $i -lt {}; $i++) {{", step.tries));
      s.line("  try {");
      // Copying to a name beside the target makes the last move a rename within one folder, so the
      // target name does not show a half-written file. -Force lets a retry overwrite the copy left
      // by a failed try.
      s.line("    Copy-Item -LiteralPath $StagedExe -Destination $newExe -Force -ErrorAction Stop");
      s.line("    $stream = [System.IO.File]::Open($newExe, 'Open', 'ReadWrite')");
      s.line("    try { $stream.Flush($true) } finally { $stream.Close() }");
      s.line("    Move-Item -LiteralPath $newExe -Destination $TargetExe -Force -ErrorAction Stop");
      // Set only after copy, flush and rename have all succeeded; RestoreTarget and StartTarget
      // rely on that.
      s.line("    $moved = $true");
      s.line("    Write-UpdaterLog " + ps_message(step.message));
      s.line("    break");
      s.line("  } catch {");
      s.line("    Write-UpdaterLog " + ps_message(step.failure));
      s.line(fmt::format("    Start-Sleep -Milliseconds {}", ms(step.pause)));
      s.line("  }");
      s.line("}");
      break;
    case K::RestoreTarget:
      // Needs both flags: after a successful swap the old file must stay aside, and if it was
      // never moved there is nothing to put back. This is tried once, and a failure is ignored.
      s.line("if (-not $moved -and $movedAside) {");
      s.line("  try {");
      s.line("    Move-Item -LiteralPath $oldExe -Destination $TargetExe -Force -ErrorAction Stop");
      s.line("    Write-UpdaterLog " + ps_message(step.message));
      s.line("  } catch {}");
      s.line("}");
      break;
    case K::DeleteStaged:
      s.line("Remove-Item -LiteralPath $StagedExe -Force -ErrorAction SilentlyContinue");
      // After a successful swap this name is already gone; it remains when a try failed between
      // copy and rename. -PathType Leaf leaves a folder of that name alone.
      s.line("if (Test-Path -LiteralPath $newExe -PathType Leaf) { Remove-Item -LiteralPath $newExe -Force "
             "-ErrorAction SilentlyContinue }");
      break;
    case K::StartTarget:
      // Testing $moved as well as the path matters: after a restore the target exists again, but
      // it is the old program, so the failure is logged instead.
      s.line("if ($moved -and (Test-Path -LiteralPath $TargetExe)) {");
      s.line("  Write-UpdaterLog " + ps_message(step.message));
      s.line("  try {");
      s.line("    Start-Process -FilePath $TargetExe -ErrorAction Stop");
      // Reached only if Start-Process did not throw, so a failed start keeps the old executable on
      // disk.
      s.line("    Remove-Item -LiteralPath $oldExe -Force -ErrorAction SilentlyContinue");
      s.line("  } catch {}");
      s.line("} else {");
      s.line("  Write-UpdaterLog " + ps_message(step.failure));
      s.line("}");
      break;
  }
}

void render_sh_step(Script& s, const RelaunchStep& step) {
  using K = RelaunchStepKind;
  switch (step.kind) {
    case K::Log:
      s.line("log " + sh_message(step.message));
      break;
    case K::WaitForParent:
      s.line("waited=0");
      // The directory /proc/<pid> exists as long as the process does. The counter stays in
      // milliseconds because sh arithmetic has integers only, while sleep gets seconds: 200 ms is
      // "sleep 0.2" and adds 200.
      s.line(fmt::format("while [ -d \"/proc/${{ParentPid}}\" ] && [ \"$waited\" -lt {} ]; do sleep {}; "
                         "waited=$((waited + {})); done",
                         ms(step.limit), seconds(step.pause), ms(step.pause)));
      break;
    case K::KillParentIfAlive:
      s.line("if [ -d \"/proc/${ParentPid}\" ]; then");
      s.line("  log " + sh_message(step.message));
      // The parent alone, and only while its process still runs the target program.
      s.line("  if [ \"$(readlink \"/proc/${ParentPid}/exe\" 2>/dev/null)\" = \"$(readlink -f -- \"$TargetExe\")\" ]; "
             "then kill -KILL \"$ParentPid\" 2>/dev/null; fi");
      // Outside the inner test, so the pause also happens when the process ran another program and
      // was not killed.
      s.line(fmt::format("  sleep {}", seconds(step.pause)));
      s.line("fi");
      break;
    case K::Pause:
      s.line(fmt::format("sleep {}", seconds(step.pause)));
      break;
    case K::MoveTargetAside:
      s.line("OldExe=\"${TargetExe}.old\"");
      s.line("moved_aside=0");
      s.line("if [ -e \"$TargetExe\" ]; then");
      s.line("  i=0");
      s.line(fmt::format("  while [ \"$i\" -lt {} ]; do", step.tries));
      // -T takes the destination as the file name itself; without it, an existing directory of
      // that name would receive the file inside it. -- protects paths that begin with a dash.
      s.line("    if mv -f -T -- \"$TargetExe\" \"$OldExe\" 2>/dev/null; then");
      s.line("      moved_aside=1");
      s.line("      log " + sh_message(step.message));
      s.line("      break");
      s.line("    fi");
      s.line(fmt::format("    sleep {}", seconds(step.pause)));
      s.line("    i=$((i + 1))");
      s.line("  done");
      s.line("fi");
      break;
    case K::PutStagedInPlace:
      s.line("NewExe=\"${TargetExe}.new\"");
      s.line("moved=0");
      s.line("i=0");
      s.line(fmt::format("while [ \"$i\" -lt {} ]; do", step.tries));
      // Each try starts without a leftover, so the redirection below creates a new file instead of
      // writing through an old link.
      s.line("  rm -f -- \"$NewExe\" 2>/dev/null");
      // The && chain stops at the first failure, and its status decides the if. cat's output goes
      // to the file, so err receives only error text. sync comes before mv so the contents reach
      // the disk before the target name points to them; chmod is needed because a file made by
      // redirection is not executable.
      s.line("  if err=$( { cat -- \"$StagedExe\" >\"$NewExe\" && sync -- \"$NewExe\" && chmod 0755 -- \"$NewExe\" "
             "&& mv -f -T -- \"$NewExe\" \"$TargetExe\"; } 2>&1 ); then");
      s.line("    moved=1");
      s.line("    log " + sh_message(step.message));
      s.line("    break");
      s.line("  fi");
      // Joins the lines of a longer error, so one failed try stays one log line.
      s.line("  err=$(printf '%s' \"$err\" | tr '\\n' ' ')");
      s.line("  log " + sh_message(step.failure));
      s.line(fmt::format("  sleep {}", seconds(step.pause)));
      s.line("  i=$((i + 1))");
      s.line("done");
      break;
    case K::RestoreTarget:
      s.line("if [ \"$moved\" -eq 0 ] && [ \"$moved_aside\" -eq 1 ]; then");
      s.line("  if mv -f -T -- \"$OldExe\" \"$TargetExe\" 2>/dev/null; then");
      s.line("    log " + sh_message(step.message));
      s.line("  fi");
      s.line("fi");
      break;
    case K::DeleteStaged:
      s.line("rm -f -- \"$StagedExe\" 2>/dev/null");
      // Same rule as the PowerShell side: a directory of that name is left in place.
      s.line("[ -d \"$NewExe\" ] || rm -f -- \"$NewExe\" 2>/dev/null");
      break;
    case K::StartTarget:
      s.line("if [ \"$moved\" -eq 1 ] && [ -e \"$TargetExe\" ]; then");
      s.line("  log " + sh_message(step.message));
      // Runs in the background with its streams detached, so the script can finish without waiting
      // for the program or sharing its input and output.
      s.line("  \"$TargetExe\" </dev/null >/dev/null 2>&1 &");
      s.line("  rm -f -- \"$OldExe\" 2>/dev/null");
      s.line("else");
      s.line("  log " + sh_message(step.failure));
      s.line("fi");
      break;
  }
}

// sh keeps everything between single quotes; a quote itself is closed, escaped and
// reopened.
std::string sh_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // For example, it's becomes 'it'\''s', which sh joins back into one word.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace

const std::vector<RelaunchStep>& relaunch_steps() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // and both scripts read the same list.
  static const std::vector<RelaunchStep> steps = make_steps();
  return steps;
}

std::string relaunch_powershell_script(std::string_view log_path) {
  Script s("\r\n");
  // PowerShell accepts param only ahead of the script's other statements, so this line has to stay
  // first.
  s.line("param([int]$ParentPid, [string]$TargetExe, [string]$StagedExe)");
  s.line("$LogPath = '" + escape_single_quotes(log_path) + "'");
  // Defined before the steps because PowerShell must have run a function's definition before it is
  // called. The empty catch keeps a log that cannot be written from stopping the update.
  s.line("function Write-UpdaterLog([string]$Message) { try { Add-Content -LiteralPath $LogPath -Value "
         "(\"[PS \" + (Get-Date -Format 'HH:mm:ss') + \"] \" + $Message) -Encoding UTF8 -ErrorAction Stop } catch {} }");
  for (const RelaunchStep& step : relaunch_steps()) render_ps_step(s, step);
  return s.take();
}

std::string relaunch_sh_script(std::string_view log_path) {
  Script s("\n");
  s.line("ParentPid=$1; TargetExe=$2; StagedExe=$3");
  s.line("LogPath=" + sh_single_quoted(log_path));
  // "|| :" makes a failed write count as success, so logging cannot affect the steps around it.
  s.line("log() { printf '[PS %s] %s\\n' \"$(date +%H:%M:%S)\" \"$1\" >>\"$LogPath\" 2>/dev/null || :; }");
  for (const RelaunchStep& step : relaunch_steps()) render_sh_step(s, step);
  return s.take();
}

}  // namespace pexolan::system
