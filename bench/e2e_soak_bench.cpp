// A long remote session between two end-to-end applications (the harness of
// tests/e2e/apps_in_namespaces.h, driven by the "soak" run of
// tests/e2e/remote_session.e2e.mjs): the host paints all along, the viewer's link
// drops for 4 s every 5 minutes and the viewer's page starts again every 10 minutes
// (in place of that drop); each application's RSS and open descriptors (its own and
// its browser's with it) are read from /proc every minute. Prints each reconnection's
// time until a newly painted picture is shown (target: within 10 s) and the growth of
// RSS and descriptors from the first sample after 5 minutes to the last (target: flat
// within 10 %). Not part of the test suite; its smoke mode (one short round) is.
//   PEXOLAN_SOAK_MINUTES (30), PEXOLAN_SOAK_DROP_MINUTES (5), PEXOLAN_SOAK_RESTART_MINUTES
//   (10), PEXOLAN_SOAK_SAMPLE_SECONDS (60), PEXOLAN_SOAK_WARMUP_MINUTES (5) change the
//   lengths (a restart interval that is not a multiple of the drop's falls on no drop).
#include "apps_in_namespaces.h"
#include "bench_smoke.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string bin_folder() {
  const char* bin = std::getenv("PEXOLAN_BIN_DIR");
  return bin != nullptr ? bin : ".";
}

// A length in seconds: the variable's number of `unit` seconds, else `fallback`.
double seconds_from(const char* name, double unit, double fallback) {
  const char* given = std::getenv(name);
  if (given == nullptr || *given == '\0') return fallback;
  char* end = nullptr;
  const double value = std::strtod(given, &end);
  return end != nullptr && *end == '\0' && value >= 0 ? value * unit : fallback;
}

class SoakBench : public pexolan::testing::AppsInNamespaces {
 protected:
  std::string program() const override { return "tests/e2e/pexolan_e2e"; }
  bool with_display() const override { return true; }
};

TEST_F(SoakBench, LinkDropsAndViewerRestarts) {
  using pexolan::bench::pick;
  // One short round in smoke mode: one drop, one restart, a sample on each side.
  const double total = pick(seconds_from("PEXOLAN_SOAK_MINUTES", 60, 30 * 60.0), 50.0);
  const double drop = pick(seconds_from("PEXOLAN_SOAK_DROP_MINUTES", 60, 5 * 60.0), 20.0);
  const double restart = pick(seconds_from("PEXOLAN_SOAK_RESTART_MINUTES", 60, 10 * 60.0), 40.0);
  const double sample = pick(seconds_from("PEXOLAN_SOAK_SAMPLE_SECONDS", 1, 60.0), 10.0);
  const double warmup = pick(seconds_from("PEXOLAN_SOAK_WARMUP_MINUTES", 60, 5 * 60.0), 10.0);
  ASSERT_GT(drop, 0) << "a drop interval of 0 never ends";
  ASSERT_GT(sample, 0) << "a sample interval of 0 never ends";
  nlohmann::json pids = nlohmann::json::array();
  for (const auto& app : apps_) pids.push_back(app->process->pid());
  const nlohmann::json soak = {{"seconds", total},  {"dropEvery", drop}, {"restartEvery", restart},
                               {"sampleEvery", sample}, {"warmup", warmup},  {"pids", pids}};
  // The hang guard: the whole soak, plus each reconnection's own guard and the set-up.
  const auto guard = std::chrono::seconds(static_cast<long>(total + (total / drop + 1) * 200 + 600));
  EXPECT_EQ(run_driver("remote_session.e2e.mjs",
                       {{"PEXOLAN_E2E_RUN", "soak"},
                        {"PEXOLAN_E2E_SOAK", soak.dump()},
                        {"PEXOLAN_E2E_ARTEFACTS", (fs::path(bin_folder()) / "e2e-artefacts").string()}},
                       guard),
            0);
}

}  // namespace
