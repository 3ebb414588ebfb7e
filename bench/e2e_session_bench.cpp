// One remote session between two end-to-end applications, measured: the end-to-end
// harness (tests/e2e/apps_in_namespaces.h) starts the host and the viewer, each with
// an X display of its own, and tests/e2e/remote_session.e2e.mjs drives its measured
// runs (tests/e2e/harness/session_bench.mjs), which print each figure with its
// baseline, ratio, target and the load. The native case runs first: the JPEG case
// finds the native route's glass to glass in the results file of the same run and
// says what it adds to it. Run it through
// bench/e2e_session_bench.sh; not part of the test suite.
#include "apps_in_namespaces.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string bin_folder() {
  const char* bin = std::getenv("PEXOLAN_BIN_DIR");
  return bin != nullptr ? bin : ".";
}

class SessionBench : public pexolan::testing::AppsInNamespaces {
 protected:
  std::string program() const override { return "tests/e2e/pexolan_e2e"; }
  bool with_display() const override { return true; }
  // A 1920 x 1080 monitor with the host's window beside it; the viewer's window and
  // the bare page of the baseline side by side.
  pexolan::testing::XDisplayOptions display_options(std::size_t /*i*/) const override {
    pexolan::testing::XDisplayOptions options;
    options.screen = "3840x1080x24";
    return options;
  }

  // Where the runs put their figures as JSON lines.
  static fs::path results() {
    const char* given = std::getenv("PEXOLAN_BENCH_RESULTS");
    return given != nullptr ? fs::path(given) : fs::path(bin_folder()) / "e2e-session-bench.jsonl";
  }

  int drive(const std::string& run) {
    return run_driver("remote_session.e2e.mjs",
                      {{"PEXOLAN_E2E_RUN", run},
                       {"PEXOLAN_E2E_ARTEFACTS", (fs::path(bin_folder()) / "e2e-artefacts").string()},
                       {"PEXOLAN_BENCH_RESULTS", results().string()}},
                      600s);
  }
};

TEST_F(SessionBench, NativeRoute) {
  // A run's JPEG case compares with this run's baseline only.
  std::error_code ignored;
  fs::remove(results(), ignored);
  EXPECT_EQ(drive("bench-lan"), 0);
}

// The host without hardware or system H.264 encoders: its page sends JPEG pictures
// through the browser's own track, and input comes on the page's payload channel.
class SessionBenchJpeg : public SessionBench {
 protected:
  std::vector<std::string> app_environment(std::size_t i) const override {
    if (i != 0) return {};
    return {"KIMBRASK_NATIVE_NVENC=0", "KIMBRASK_NATIVE_MF=0"};
  }
};

TEST_F(SessionBenchJpeg, JpegRoute) { EXPECT_EQ(drive("bench-fallback"), 0); }

}  // namespace
