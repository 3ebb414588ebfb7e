/*
 * Checks the service's log and its pipe protocol by calling their functions directly in the test
 * process, with no service running. The log tests share a fixture that points the environment at a
 * temporary folder; service_log_path() follows the variables as they stand at the call, so a test
 * changes PROGRAMDATA and asks again. append_service_log() writes to that same path, and the tests
 * read the file back. The pipe tests take the two halves of an exchange apart: raw bytes become a
 * request text, and a request text becomes a reply.
 */
#include "system/windows_service.h"

#include "fixtures.h"
#include "platform/win/system/user_runtime_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pexolan::system {
namespace {

using pexolan::testing::read_file;
using pexolan::testing::ScopedEnv;
using pexolan::testing::TempDir;
using pexolan::testing::write_file;
namespace fs = std::filesystem;

TEST(ServiceLogLine, BracketedSecondsAndZeroBefore1970) {
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(service_log_line(epoch + std::chrono::seconds(1700000000), "texto"), "[1700000000] texto\n");
  // Part seconds are dropped, not rounded: 1999 ms gives 1.
  EXPECT_EQ(service_log_line(epoch + std::chrono::milliseconds(1999), "a"), "[1] a\n");
  EXPECT_EQ(service_log_line(epoch, "a"), "[0] a\n");
  // A year before the epoch would be -31536000 seconds; the line shows 0 instead and keeps the
  // non-ASCII text as it is.
  EXPECT_EQ(service_log_line(epoch - std::chrono::hours(24 * 365), "relógio errado"), "[0] relógio errado\n");
}

// The variables are cleared so that the session running the tests cannot steer the paths. dir is
// declared before env, so the folder is destroyed after it.
class ServiceLogPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TMPDIR", dir.path().string());
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("PROGRAMDATA", std::nullopt);
  }
  fs::path runtime() const { return *win::user_runtime_dir(); }
  TempDir dir;
  ScopedEnv env;
};

TEST_F(ServiceLogPlace, ProgramDataThenPrivateTemporaryFolderThenFallbackFile) {
  // PROGRAMDATA set: its Pexolan\logs, made on the way.
  env.set("PROGRAMDATA", (dir / "pd").string());
  EXPECT_EQ(service_log_path(), dir / "pd" / "Pexolan" / "logs" / "service.log");
  // Nothing has been appended yet, so asking for the path must itself have made the folders.
  EXPECT_TRUE(fs::is_directory(dir / "pd" / "Pexolan" / "logs"));
  // Unset: the same folders under this user's temporary folder.
  env.set("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(service_log_path(), runtime() / "Pexolan" / "logs" / "service.log");
  // Not valid UTF-8: as if unset.
  env.set("PROGRAMDATA", (dir / "bad\xFF").string());
  EXPECT_EQ(service_log_path(), runtime() / "Pexolan" / "logs" / "service.log");
  // A folder that cannot be made (a file is in the way): the fallback file.
  write_file(dir / "blocked", "x");
  env.set("PROGRAMDATA", (dir / "blocked").string());
  // The fallback lies directly in the runtime folder under another name, even though the logs
  // folder made there by the earlier steps still exists.
  EXPECT_EQ(service_log_path(), runtime() / "pexolan-service.log");
}

TEST_F(ServiceLogPlace, LinesAreAppendedWithLineFeedsAndNoLinkIsFollowed) {
  env.set("PROGRAMDATA", (dir / "pd").string());
  append_service_log("primeira");
  append_service_log("segunda");
  const std::string text = read_file(service_log_path());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Matching from the first text to the next line's bracket proves order and adjacency without
  // knowing the timestamps.
  EXPECT_NE(text.find("] primeira\n["), std::string::npos);
  EXPECT_TRUE(text.ends_with("] segunda\n"));

  // A link planted at the log's name is not written through.
  fs::remove(service_log_path());
  write_file(dir / "victim", "intact");
  // The real log had to be removed first, because a symlink cannot be created over an existing
  // name.
  fs::create_symlink(dir / "victim", service_log_path());
  append_service_log("never");
  EXPECT_EQ(read_file(dir / "victim"), "intact");
}

// A stream of lines (any local user's connections can cause some) never makes the
// log larger than its bound: the full log becomes the one older copy.
TEST_F(ServiceLogPlace, TheLogIsBoundedByOneOlderCopy) {
  env.set("PROGRAMDATA", (dir / "pd").string());
  const std::string text(100, 'x');
  // The text alone comes to about three times the bound, more than the log and one older copy can
  // hold, so an older copy must itself be replaced on the way.
  const std::size_t lines = 3 * kMaxServiceLogBytes / text.size();
  for (std::size_t i = 0; i < lines; ++i) append_service_log(text);
  fs::path older = service_log_path();
  older += ".1";
  // With ten-digit seconds a line is 13 + 100 + 1 = 114 bytes. The size checks allow one such line
  // of overshoot.
  const std::size_t line_bytes = service_log_line(std::chrono::system_clock::now(), text).size();
  EXPECT_LE(fs::file_size(service_log_path()), kMaxServiceLogBytes + line_bytes);
  EXPECT_LE(fs::file_size(older), kMaxServiceLogBytes + line_bytes);
  // The older copy must have reached the bound: a log is not moved aside early.
  EXPECT_GE(fs::file_size(older), kMaxServiceLogBytes);
  EXPECT_TRUE(read_file(service_log_path()).ends_with("] " + text + "\n"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(service_log_path().parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

struct DecodeCase {
  // Used as the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string bytes;
  std::string request;
};

class PipeRequestDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PipeRequestDecoding, FirstBytesLossyAndTrimmed) {
  EXPECT_EQ(decode_service_pipe_request(GetParam().bytes), GetParam().request);
}

// In "long", 4 + 252 bytes fill the limit of 256 exactly, so MORE starts just past it and the
// spaces are then trimmed. In "cut_sequence", 255 letters leave room for only the first byte of a
// two-byte character.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeRequestDecoding,
    ::testing::Values(DecodeCase{"crlf", "PING\r\n", "PING"}, DecodeCase{"empty", "", ""},
                      DecodeCase{"unicode_space", "\xE3\x80\x80\xC2\xA0PING\xE2\x80\xA8\xC2\x85", "PING"},
                      DecodeCase{"invalid_byte", "PI\xFFNG", "PI\xEF\xBF\xBDNG"},
                      // Only the first 256 bytes count: what follows is never seen.
                      DecodeCase{"long", "PING" + std::string(252, ' ') + "MORE", "PING"},
                      // A sequence cut at byte 256 becomes U+FFFD.
                      DecodeCase{"cut_sequence", std::string(255, 'a') + "\xC3\xA1", std::string(255, 'a') + "\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipeReply, ThreeRepliesAndAttachOnlyWhenAsked) {
  int attaches = 0;
  // True on the first call only, so the two ATTACH replies below must differ if they carry the
  // callback's own result.
  auto attach = [&] { return ++attaches == 1; };
  EXPECT_EQ(service_pipe_reply("PING", attach), "PONG PexolanService\n");
  EXPECT_EQ(service_pipe_reply("ping", attach), "OK PexolanService RUNNING v1.2.3\n");
  EXPECT_EQ(service_pipe_reply("", attach), "OK PexolanService RUNNING v1.2.3\n");
  EXPECT_EQ(attaches, 0);
  EXPECT_EQ(service_pipe_reply("ATTACH_INPUT_DESKTOP", attach), "OK ATTACH=true\n");
  EXPECT_EQ(service_pipe_reply("ATTACH_INPUT_DESKTOP", attach), "OK ATTACH=false\n");
  // Requests are case-sensitive: the lower-case form gets the status reply and leaves the count at
  // 2.
  EXPECT_EQ(service_pipe_reply("attach_input_desktop", attach), "OK PexolanService RUNNING v1.2.3\n");
  EXPECT_EQ(attaches, 2);
}

}  // namespace
}  // namespace pexolan::system
