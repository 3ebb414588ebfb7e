// The process's kill-on-close job: bound once at start-up, so that no child outlives
// the application, with a policy the updater sets so that an installer it starts
// stays outside the job.
#pragma once

#include "common/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::audio {

inline constexpr std::string_view kJobName = "Local\\KimbraskSharedJobObject";
inline constexpr std::string_view kJobTestRoleVariable = "KIMBRASK_JOB_TEST_ROLE";

// The named job unless the test switch holds a value that is not valid UTF-8.
std::optional<std::string> job_name_for_test_role(const char* raw_value);

// Creates or opens the job, limits it to kill-on-close and assigns this process;
// only a failed creation is an error.
Result<void> create_kill_on_close_job(std::optional<std::string> name);

// Prints the success line (to `console`, standard output by default) or logs a WARN.
void bind_process_job(const std::function<void(std::string_view)>& console = {});

// Sets or clears the silent breakaway of new children; a no-op without a job.
Result<void> set_updater_process_policy(bool allow_breakaway);

}  // namespace pexolan::audio
