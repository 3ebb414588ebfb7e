// The rule every test that needs a program, a namespace or root follows: skipped
// outside CI, failed when CI is set to anything but "", "false" or "0".
#include "fixtures.h"
#include "requirements.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using pexolan::testing::ScopedEnv;

// The optional keeps CI being absent (nullopt) apart from CI set to an empty string; both rows
// expect no enforcement.
struct CiValue {
  const char* name;
  std::optional<std::string> value;
  bool enforced;
};

class RequirementsUnderCi : public ::testing::TestWithParam<CiValue> {};

TEST_P(RequirementsUnderCi, AreEnforcedForEveryValueButEmptyFalseAndZero) {
  ScopedEnv env("CI", GetParam().value);
  EXPECT_EQ(pexolan::testing::requirements_enforced(), GetParam().enforced);
  // The exit code has to agree with the flag: the "zero" row expects 77, the "one" row expects 1.
  EXPECT_EQ(pexolan::testing::missing_exit_code(), GetParam().enforced ? 1 : 77);
}

INSTANTIATE_TEST_SUITE_P(Values, RequirementsUnderCi,
                         ::testing::Values(CiValue{"unset", std::nullopt, false}, CiValue{"empty", "", false},
                                           CiValue{"false", "false", false}, CiValue{"zero", "0", false},
                                           CiValue{"true", "true", true}, CiValue{"one", "1", true},
                                           CiValue{"other", "yes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A free function, because EXPECT_FATAL_FAILURE runs its statement where the test's local
// variables and this cannot be used. The streamed 42 shows that the macro's argument is a stream
// expression, not just one string.
void needs_a_missing_tool() { PEXOLAN_SKIP_OR_FAIL("the tool " << 42 << " is missing"); }

TEST(SkipOrFail, FailsWithTheReasonWhenCiIsSet) {
  // Must be set before the call below, since the macro fails rather than skips only while CI asks
  // for enforcement.
  ScopedEnv env("CI", "true");
  EXPECT_FATAL_FAILURE(needs_a_missing_tool(), "the tool 42 is missing");
}

TEST(MissingPrograms, NamesTheFirstProgramThatIsNotThere) {
  EXPECT_EQ(pexolan::testing::missing_programs({"/bin/sh"}), std::nullopt);
  // Two of these paths are missing, but the text names just the first; the present /bin/sh ahead
  // of it is passed over.
  EXPECT_EQ(pexolan::testing::missing_programs({"/bin/sh", "/nonexistent/tool", "/also/missing"}),
            "/nonexistent/tool is not installed (scripts/setup installs it)");
}

}  // namespace
