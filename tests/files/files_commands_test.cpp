// The chat file commands as the page calls them: JSON arguments, a raw body with its
// headers, and a binary reply.
#include "app_fixture.h"
#include "common/encoding.h"
#include "common/sha256.h"
#include "files/chat_files.h"
#include "files_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace pexolan::testing;

namespace {

// An application with the chat file state registered, so that commands called by name find it. The
// dialogs are shared with that state, which lets a test script the answers a user would give.
struct FilesApp : AppFixture {
  std::shared_ptr<win::ScriptedFileDialogs> dialogs = std::make_shared<win::ScriptedFileDialogs>();
  FilesApp() {
    // All three locations lie in the temporary folder, so downloads and remembered sources stay
    // out of the real home of whoever runs the tests.
    env.set("HOME", (dir / "home").string());
    env.set("LOCALAPPDATA", (dir / "local").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    states.manage(std::make_shared<files::ChatFileState>(dialogs));
  }
};

// Follows one file through the whole chain: import, read in pieces, write to a download, finish,
// reveal, and finally discard the source.
TEST(FilesCommands, AFileTravelsFromSourceToDownloadThroughTheCommands) {
  FilesApp app;
  const std::string content = varied_bytes(700'000);
  const fs::path source = app.dir / "send.bin";
  write_file(source, content);

  auto imported = json_of(app.call("main", "import_chat_files", {{"paths", {source.string()}}}));
  ASSERT_TRUE(imported.is_array()) << imported;
  const std::string id = imported[0]["id"];
  EXPECT_EQ(imported[0]["hash"], sha256_hex(content));
  // The first seven characters are {"id":" and show that the id is the first key. The ordered
  // parser matters, because the default nlohmann type sorts keys by name and would hide the real
  // order.
  EXPECT_EQ(ordered_json_of(app.call("main", "inspect_chat_file", {{"id", id}})).dump().substr(0, 7), R"({"id":")");

  // With saveAs false no dialog is involved, and true means that the download has been set up
  // under the id "dl".
  auto chosen = app.call("main", "choose_chat_download",
                         {{"id", "dl"}, {"name", "got.bin"}, {"size", content.size()}, {"hash", sha256_hex(content)},
                          {"saveAs", false}});
  EXPECT_EQ(json_of(chosen), Json(true));

  std::uint64_t offset = 0;
  while (offset < content.size()) {
    // Asks for 4 MiB each time although the file is smaller. The reply may be shorter than
    // requested, so the loop advances by the bytes received and not by the length asked for.
    auto reply = app.shell.invoke("main", "read_chat_file_bytes", {{"id", id}, {"offset", offset}, {"length", 4'194'304}})
                     .get();
    // The reply is a variant: the byte vector is there on success, and a null pointer means that
    // the command answered with something else, such as an error.
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&reply);
    ASSERT_NE(bytes, nullptr) << error_of(reply);
    // An empty reply would leave the offset where it is and make the loop run forever.
    ASSERT_FALSE(bytes->empty());
    // The body is the raw bytes, so the id and the offset travel in headers, the offset as decimal
    // text. The answer is the total written so far, which is compared after the offset has moved
    // on.
    auto written = app.shell
                       .invoke_bytes("main", "write_chat_download_bytes", *bytes,
                                     {{"x-chat-download-id", "dl"}, {"x-chat-offset", std::to_string(offset)}})
                       .get();
    offset += bytes->size();
    EXPECT_EQ(json_of(written), Json(offset));
  }
  auto finished = json_of(app.call("main", "finish_chat_download", {{"id", "dl"}}));
  ASSERT_TRUE(finished.is_string()) << finished;
  // The hash is recomputed by the sha256sum program, independently of the code that checked the
  // download.
  EXPECT_EQ(sha256sum_of(finished.get<std::string>()), sha256_hex(content));
  EXPECT_EQ(json_of(app.call("main", "reveal_chat_download", {{"id", "dl"}})), Json(nullptr));
  ASSERT_EQ(app.launcher.requests().size(), 1u);
  // The scripted launcher records the request without opening anything; its second argument is the
  // path of the finished file.
  EXPECT_EQ(app.launcher.requests()[0].args[1], finished.get<std::string>());

  auto chunk = json_of(app.call("main", "read_chat_file_chunk", {{"id", id}, {"offset", 10}, {"length", 20}}));
  EXPECT_EQ(chunk, Json(base64_encode(content.substr(10, 20))));
  // Reading exactly at the end is not an error but gives an empty string, and a null length is
  // accepted like a missing one.
  auto end = json_of(app.call("main", "read_chat_file_chunk", {{"id", id}, {"offset", content.size()}, {"length", nullptr}}));
  EXPECT_EQ(end, Json(""));
  EXPECT_EQ(json_of(app.call("main", "discard_chat_file", {{"id", id}})), Json(nullptr));
  EXPECT_EQ(error_of(app.call("main", "read_chat_file_chunk", {{"id", id}, {"offset", 0}})), "Source unavailable");
}

TEST(FilesCommands, WritesAndFinishesAnswerTheirTexts) {
  FilesApp app;
  ASSERT_EQ(json_of(app.call("main", "choose_chat_download",
                             {{"id", "d"}, {"name", "a.txt"}, {"size", 3}, {"hash", sha256_hex(std::string("abc"))},
                              {"saveAs", false}})),
            Json(true));
  // The chunk command takes base64 text, unlike the raw variant. Four characters with one padding
  // sign hold two bytes, hence the answer 2.
  EXPECT_EQ(json_of(app.call("main", "write_chat_download_chunk", {{"id", "d"}, {"offset", 0}, {"data", "YWI="}})),
            Json(2));
  // Called with JSON and no headers, the command stops at the missing id before it looks at an
  // offset or a body.
  EXPECT_EQ(error_of(app.call("main", "write_chat_download_bytes", Json::object())), "Missing download ID");
  auto raw = app.shell.invoke_bytes("main", "write_chat_download_bytes", {'c'},
                                    {{"x-chat-download-id", "d"}, {"x-chat-offset", "0"}});
  // Two bytes are already written, so the next chunk has to start at 2. Offset 0 is refused
  // instead of overwriting the beginning.
  EXPECT_EQ(error_of(raw.get()), "Invalid chunk offset");
  // The refused chunk didn't count: 2 of the 3 announced bytes are present. The download also
  // survives this failure, since it can still be cancelled.
  EXPECT_EQ(error_of(app.call("main", "finish_chat_download", {{"id", "d"}})), "Incomplete download");
  EXPECT_EQ(json_of(app.call("main", "cancel_chat_download", {{"id", "d"}})), Json(nullptr));
  EXPECT_EQ(error_of(app.call("main", "reveal_chat_download", {{"id", "d"}})), "Download unavailable");

  const fs::path path = app.dir / "remember.txt";
  write_file(path, "remember me");
  auto info = json_of(app.call("main", "import_chat_files", {{"paths", {path.string()}}}));
  // The source is remembered under the pair of room and message. Asking with the same pair returns
  // its path, and an unknown message gives null instead of an error.
  EXPECT_EQ(json_of(app.call("main", "remember_chat_file_source",
                             {{"roomId", "room"}, {"messageId", "m"}, {"sourceId", info[0]["id"]}})),
            Json(nullptr));
  auto restored = json_of(app.call("main", "restore_chat_file_source", {{"roomId", "room"}, {"messageId", "m"}}));
  EXPECT_EQ(restored["path"], path.string());
  EXPECT_EQ(json_of(app.call("main", "restore_chat_file_source", {{"roomId", "room"}, {"messageId", "other"}})),
            Json(nullptr));
  // No answer was scripted for the dialog, which counts as the user cancelling and gives null.
  EXPECT_EQ(json_of(app.call("main", "pick_chat_file")), Json(nullptr));
}

}  // namespace
