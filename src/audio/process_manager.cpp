#include "audio/process_manager.h"

#include "common/log.h"
#include "common/utf8.h"
#include "platform/win/system/job_object.h"

#include <cstdio>
#include <cstdlib>

namespace pexolan::audio {

std::optional<std::string> job_name_for_test_role(const char* raw_value) {
  if (raw_value != nullptr && !is_valid_utf8(raw_value)) return std::nullopt;
  return std::string(kJobName);
}

Result<void> create_kill_on_close_job(std::optional<std::string> name) {
  auto job = name ? win::create_job_object(*name) : win::create_job_object(std::nullopt);
  if (!job) return fail("CreateJobObjectW failed: " + job.error().text());
  win::ExtendedLimitInformation limits{};
  win::set_limit_flags(limits, win::kJobObjectLimitKillOnJobClose);
  (void)win::set_information_job_object(**job, limits);
  (void)win::assign_current_process_to_job_object(**job);
  win::set_process_job(std::move(*job));
  return ok();
}

void bind_process_job(const std::function<void(std::string_view)>& console) {
  // Read raw: a value that is not UTF-8 is what asks for an unnamed job.
  auto name = job_name_for_test_role(std::getenv(std::string(kJobTestRoleVariable).c_str()));
  auto created = create_kill_on_close_job(std::move(name));
  if (!created) {
    log_line(LogLevel::Warn, "process_manager", "Could not bind job object: " + created.error().text());
    return;
  }
  constexpr std::string_view kLine = "[Process Manager] Bound Kimbrask to Windows Job Object with KILL_ON_JOB_CLOSE.\n";
  if (console) {
    console(kLine);
  } else {
    std::fwrite(kLine.data(), 1, kLine.size(), stdout);
    std::fflush(stdout);
  }
}

Result<void> set_updater_process_policy(bool allow_breakaway) {
  auto job = win::process_job();
  if (!job) return ok();
  auto info = win::query_information_job_object(*job);
  if (!info) return fail("Could not read updater process policy: " + info.error().text());
  // Both breakaway limits: the silent one keeps every child started from now on out
  // of the job (the installer, the shell's starts), and the plain one lets a start
  // that asks to leave it (the relaunch helper's CREATE_BREAKAWAY_FROM_JOB) succeed
  // instead of being refused.
  constexpr std::uint32_t kBreakaway = win::kJobObjectLimitBreakawayOk | win::kJobObjectLimitSilentBreakawayOk;
  std::uint32_t flags = win::limit_flags(*info) & ~kBreakaway;
  if (allow_breakaway) flags |= kBreakaway;
  win::set_limit_flags(*info, flags);
  if (auto set = win::set_information_job_object(*job, *info); !set) {
    return fail("Could not set updater process policy: " + set.error().text());
  }
  return ok();
}

}  // namespace pexolan::audio
