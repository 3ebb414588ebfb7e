// Tests that need something the machine may lack (a program, a network namespace,
// root): skipped where it is missing, but failed in CI's runs, which must run every
// test there is.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pexolan::testing {

// True in CI's runs: the environment variable CI set to anything but "", "false" or "0".
bool requirements_enforced();

// The first of `programs` that is not an executable file, as a message; nothing when all are.
std::optional<std::string> missing_programs(const std::vector<std::string>& programs);

// The exit code of a program (a benchmark) that cannot run for something missing:
// 77, which its CTest entry takes as skipped, or 1 when requirements_enforced().
int missing_exit_code();

}  // namespace pexolan::testing

// Skips the running test for `reason` (a stream expression: "no namespace: " << why),
// or fails it when requirements_enforced(). Either way the calling function returns
// (as GTEST_SKIP does); in SetUp the test body then does not run.
#define PEXOLAN_SKIP_OR_FAIL(reason)                                                   \
  do {                                                                                \
    if (::pexolan::testing::requirements_enforced()) {                                \
      GTEST_FAIL() << "needed when CI is set, skipped only elsewhere: " << reason;    \
    }                                                                                 \
    GTEST_SKIP() << reason;                                                           \
  } while (false)
