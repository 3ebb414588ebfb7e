/*
 * Follows pictures on their ways in and out of the chat: pasted from the clipboard, given as a
 * data URL, fetched over HTTP, copied back to the clipboard, and read as previews. The clipboard
 * belongs to a simulated Windows machine on which a test places formats, holds the clipboard or
 * makes a system call fail. ImageMagick, gifsicle and pngcheck make or verify pictures, so the
 * code is not judged by its own output alone. The fetch tests add local HTTP servers that record
 * what they were asked, and these build on the clipboard fixture because a fetched GIF ends as a
 * pasted file.
 */
#include "files/chat_files_images.h"

#include "common/encoding.h"
#include "files_fixture.h"
#include "http_fixture.h"
#include "platform/win/desktop/clipboard.h"
#include "platform/win/machine/machine.h"

#include <gtest/gtest.h>

#include <regex>

namespace fs = std::filesystem;
using namespace pexolan;
using namespace pexolan::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as GIF stores its numbers: 8193 is 0x2001 and becomes 01 20.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// A GIF89a built byte by byte: the logical screen given, one 1 x 1 red frame.
// A GIF of one frame at 0,0, `frame_width` x `frame_height`, on its logical screen.
Bytes gif_with_frame(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t frame_width,
                     std::uint32_t frame_height, std::string_view version = "GIF89a") {
  // The pixel data appended below does not grow with the frame, so it suits the frames used here,
  // which are 1 x 1 or have a side of 0. The screen size is independent of it, which lets a GIF of
  // 35 bytes declare a screen of 8192 x 8192.
  Bytes gif(version.begin(), version.end());
  put16(gif, screen_width);
  put16(gif, screen_height);
  for (std::uint8_t b : {0x80, 0x00, 0x00}) gif.push_back(b);  // a global table of two colours
  for (std::uint8_t b : {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}) gif.push_back(b);
  gif.push_back(0x2C);  // image descriptor
  put16(gif, 0);
  put16(gif, 0);
  put16(gif, frame_width);
  put16(gif, frame_height);
  gif.push_back(0x00);
  for (std::uint8_t b : {0x02, 0x02, 0x44, 0x01, 0x00}) gif.push_back(b);  // LZW data
  gif.push_back(0x3B);
  return gif;
}

// The same with a frame of 1 x 1.
Bytes gif_bytes(std::uint32_t screen_width, std::uint32_t screen_height, std::string_view version = "GIF89a") {
  return gif_with_frame(screen_width, screen_height, 1, 1, version);
}

// Takes a std::string, so bytes of value zero survive if the caller gives the length; a bare
// literal would end at the first of them.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A 3 x 2 picture made by ImageMagick in `format` ("png", "jpeg", ...), as the file's bytes.
Bytes magick(const std::string& format, const TempDir& dir) {
  const fs::path out = dir / ("magick." + format);
  // The prefix before the colon makes ImageMagick write that format, whatever the file name says.
  auto result = run_process("/usr/bin/convert", {"-size", "3x2", "xc:#3366cc", format + ":" + out.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return bytes_of(read_file(out));
}

class ChatImages : public ::testing::Test, public ChatFilesFixture {
 protected:
  // Google Test builds a new fixture for each test, so every test starts with an empty clipboard
  // and no faults left from another.
  win::Machine machine;

  // Has gifsicle rewrite the logical screen, giving the header check a file that the builder above
  // did not write.
  Bytes gifsicle_screen(const Bytes& gif, const std::string& screen) {
    write_file(dir / "in.gif", text_of(gif));
    auto result = run_process("/usr/bin/gifsicle", {"--logical-screen", screen, (dir / "in.gif").string(), "-o",
                                                    (dir / "out.gif").string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return bytes_of(read_file(dir / "out.gif"));
  }

  // Without an argument there is no GIF source and the clipboard decides. An empty string is
  // something else: it is a source, and a refused one.
  Result<std::vector<files::ChatFileInfo>> paste(std::optional<std::string> gif_source = std::nullopt) {
    return run(files::paste_chat_files(runtime, *state, machine, std::move(gif_source)));
  }

  fs::path clipboard_dir() const { return dir / "local" / "Kimbrask" / "chat-clipboard"; }
};

// Sides from 1 to 8192 pass, and 0 counts as too large along with 8193. Only the start of the data
// is judged, so a GIF padded with zeros to exactly 16 MiB is accepted, while one byte more makes
// it invalid.
TEST_F(ChatImages, GifsAreCheckedByHeaderAndLogicalScreen) {
  struct Case {
    std::string name;
    Bytes gif;
    std::string error;
  } cases[] = {
      {"1x1", gif_bytes(1, 1), ""},
      {"GIF87a", gif_bytes(1, 1, "GIF87a"), ""},
      {"8192x8192", gif_bytes(8192, 8192), ""},
      {"8193x1", gif_bytes(8193, 1), "Clipboard image too large"},
      {"1x8193", gif_bytes(1, 8193), "Clipboard image too large"},
      {"0x10", gif_bytes(0, 10), "Clipboard image too large"},
      {"gifsicle 8192x8192", gifsicle_screen(gif_bytes(1, 1), "8192x8192"), ""},
      {"gifsicle 8193x1", gifsicle_screen(gif_bytes(1, 1), "8193x1"), "Clipboard image too large"},
      {"five bytes", bytes_of("GIF89"), "Invalid clipboard GIF"},
      {"header alone", bytes_of("GIF89a"), "Invalid clipboard GIF"},
      {"GIF88a", gif_bytes(1, 1, "GIF88a"), "Invalid clipboard GIF"},
      {"png", bytes_of("\x89PNG\r\n\x1a\n0000000000"), "Invalid clipboard GIF"},
      {"over 16 MiB", [] {
         Bytes big = gif_bytes(1, 1);
         big.resize(16'777'217, 0);
         return big;
       }(), "Invalid clipboard GIF"},
      {"exactly 16 MiB", [] {
         Bytes big = gif_bytes(1, 1);
         big.resize(16'777'216, 0);
         return big;
       }(), ""},
  };
  for (const auto& c : cases) {
    auto checked = files::validate_clipboard_gif(c.gif);
    // error_text gives "<ok>" for a success, so both outcomes fit in one comparison.
    EXPECT_EQ(error_text(checked), c.error.empty() ? "<ok>" : c.error) << c.name;
    if (checked) {
      // The check hands the bytes back unchanged, including any padding.
      EXPECT_EQ(*checked, c.gif) << c.name;
    }
  }
}

// "GIF" is tried before "image/gif". Each step changes one format and keeps the other, and the
// screen size (2, 3 or 4) tells which of them was returned.
TEST_F(ChatImages, ClipboardGifsComeFromTheFirstFormatThatHoldsOne) {
  EXPECT_FALSE(files::read_clipboard_gif(machine));
  // Content that is no GIF does not end the search; the next format is tried.
  machine.add_clipboard_format("GIF", bytes_of("not a gif at all"));
  machine.add_clipboard_format("image/gif", gif_bytes(2, 2));
  EXPECT_EQ(files::read_clipboard_gif(machine), gif_bytes(2, 2));
  // Adding a name again replaces its data, and now that "GIF" is valid it wins over "image/gif".
  machine.add_clipboard_format("GIF", gif_bytes(3, 3));
  EXPECT_EQ(files::read_clipboard_gif(machine), gif_bytes(3, 3));
  // Global memory of 0 or more than 16 MiB counts as absent.
  machine.add_clipboard_format("GIF", gif_bytes(3, 3), 16'777'217);
  EXPECT_EQ(files::read_clipboard_gif(machine), gif_bytes(2, 2));
  machine.add_clipboard_format("image/gif", gif_bytes(2, 2), 0);
  EXPECT_FALSE(files::read_clipboard_gif(machine));
  // A valid GIF is put back first, so the empty result that follows comes from the held clipboard
  // and not from the data.
  machine.add_clipboard_format("GIF", gif_bytes(4, 4));
  machine.hold_clipboard(true);
  EXPECT_FALSE(files::read_clipboard_gif(machine));
  machine.hold_clipboard(false);
  machine.faults().fail(win::Call::RegisterClipboardFormat, 8);
  EXPECT_FALSE(files::read_clipboard_gif(machine));  // "GIF" skipped, "image/gif" has size 0
}

TEST_F(ChatImages, PastedFilesWinOverEverythingElse) {
  const auto a = file("a.txt", "a");
  const auto b = file("b.png", "b");
  // Files and a GIF are on the clipboard together; the files are taken and the GIF is left.
  machine.copy_files_to_clipboard({a.string(), b.string()});
  machine.add_clipboard_format("GIF", gif_bytes(1, 1));
  auto infos = paste();
  ASSERT_TRUE(infos) << error_text(infos);
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0].name, "a.txt");
  EXPECT_EQ((*infos)[1].name, "b.png");
  // Pasted files are the user's own, so they are not entered as temporary and would not be deleted
  // with the state. The folder for saved clipboard pictures is not even created.
  EXPECT_TRUE((*state->temporary_files.lock())->empty());
  EXPECT_FALSE(fs::exists(clipboard_dir()));

  // A GIF source is still resolved first, and its failure fails the paste.
  EXPECT_EQ(error_text(paste("data:image/gif;base64,R0lGODlh")), "Invalid clipboard GIF");
  // A valid GIF source passes its check but loses to the file list all the same, and nothing is
  // saved for it.
  auto with_gif = paste("data:image/gif;base64," + base64_encode(gif_bytes(1, 1)));
  ASSERT_TRUE(with_gif);
  EXPECT_EQ(with_gif->size(), 2u);
  EXPECT_FALSE(fs::exists(clipboard_dir()));
}

TEST_F(ChatImages, FileListLimitsAndRefusalsRegisterNothing) {
  std::vector<std::string> paths;
  for (int i = 0; i < 33; ++i) paths.push_back(file("f" + std::to_string(i), std::to_string(i)).string());
  // 33 files are one too many. The refusal is for the whole list, which is not cut down to the
  // first 32.
  machine.copy_files_to_clipboard(paths);
  EXPECT_EQ(error_text(paste()), "Select at most 32 files");
  paths.pop_back();
  machine.copy_files_to_clipboard(paths);
  auto infos = paste();
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 32u);
  // The infos come back in the order of the clipboard's list.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*infos)[i].name, "f" + std::to_string(i));

  auto fresh = std::make_unique<files::ChatFileState>(dialogs);
  fs::create_directories(dir / "folder");
  // The folder stands last, so two good files have gone before it when the paste is refused, and
  // the fresh state must still have no sources.
  machine.copy_files_to_clipboard({paths[0], paths[1], (dir / "folder").string()});
  EXPECT_EQ(error_text(run(files::paste_chat_files(runtime, *fresh, machine, std::nullopt))),
            "Only regular files can be shared");
  EXPECT_TRUE((*fresh->sources.lock())->empty());

  // For a paste, a clipboard held by someone else is an error with the system's message, whereas
  // read_clipboard_gif treats it as holding no GIF.
  machine.hold_clipboard(true);
  EXPECT_EQ(error_text(paste()), "Access is denied. (os error 5)");
  machine.hold_clipboard(false);
}

// Having nothing to paste is a success with an empty list, not an error.
TEST_F(ChatImages, EmptyOrTextClipboardsPasteNothing) {
  auto empty = paste();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  machine.copy_to_clipboard(u"only text");
  auto text = paste();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->empty());
}

TEST_F(ChatImages, GifSourcesThatAreNoGifUrlAreRefusedBeforeTheClipboard) {
  machine.hold_clipboard(true);  // a read of the clipboard would fail differently
  // A source must be an http or https URL without credentials, or a data URL beginning exactly as
  // expected: "image/GIF" in capitals is refused, although the scheme "HTTP" in capitals is
  // accepted below.
  for (const std::string& source :
       {std::string(""), std::string("ftp://127.0.0.1/a.gif"), std::string("http://user@127.0.0.1/a.gif"),
        std::string("http://:secret@127.0.0.1/a.gif"), std::string("data:image/GIF;base64,R0lGODlh"),
        std::string("not a url"), std::string("http://"), std::string("file:///etc/passwd")}) {
    EXPECT_EQ(error_text(paste(source)), "Invalid clipboard GIF URL") << source;
  }
  EXPECT_TRUE(files::fetchable_gif_url("HTTP://127.0.0.1:8/a.gif"));
  EXPECT_TRUE(files::fetchable_gif_url("https://@example.org/a.gif"));
  // The base64 text of 16 MiB has 22,369,624 characters; this one has two more and is refused as
  // too large. The clipboard is still held, so it was not consulted.
  EXPECT_EQ(error_text(paste("data:image/gif;base64," + std::string(22'369'626, 'A'))), "Clipboard image too large");
}

TEST_F(ChatImages, AGifDataUrlBecomesOneTemporarySource) {
  const Bytes gif = gif_bytes(1, 1);
  auto infos = paste("data:image/gif;base64," + base64_encode(gif));
  ASSERT_TRUE(infos) << error_text(infos);
  ASSERT_EQ(infos->size(), 1u);
  // The info shows only a name and a path as text; the sources table holds the path that later
  // reads will open.
  const fs::path saved = (**state->sources.lock())[(*infos)[0].id];
  EXPECT_EQ(saved.parent_path(), clipboard_dir());
  EXPECT_TRUE(std::regex_match(saved.filename().string(), std::regex("clipboard-[0-9a-f]{32}\\.gif")));
  EXPECT_EQ(bytes_of(read_file(saved)), gif);
  EXPECT_TRUE((*infos)[0].is_image);
  EXPECT_EQ((**state->temporary_files.lock())[(*infos)[0].id], saved);
  // The picture is listed as temporary, so discarding its entry also deletes the file.
  files::discard_chat_entry(*state, (*infos)[0].id);
  EXPECT_FALSE(fs::exists(saved));
}

TEST_F(ChatImages, AClipboardGifOrBitmapIsSavedAsAPicture) {
  machine.add_clipboard_format("image/gif", gif_bytes(5, 5));
  auto gif = paste();
  ASSERT_TRUE(gif && gif->size() == 1u) << error_text(gif);
  EXPECT_EQ(fs::path((*gif)[0].name).extension(), ".gif");

  // Six pixels of four bytes each, 24 in all. The first and last channel change from pixel to
  // pixel and the middle two differ from each other, so swapped channels, rows or columns would
  // show in the comparison.
  win::ClipboardBitmap bitmap{3, 2, {}};
  for (int i = 0; i < 6; ++i) {
    for (std::uint8_t v : {static_cast<std::uint8_t>(40 * i), std::uint8_t{7}, std::uint8_t{200},
                           static_cast<std::uint8_t>(255 - i)}) {
      bitmap.rgba.push_back(v);
    }
  }
  bitmap.rgba.resize(bitmap.rgba.size() + 8, 0xEE);  // a longer buffer: only its start counts
  machine.copy_bitmap_to_clipboard(bitmap);
  auto infos = paste();
  ASSERT_TRUE(infos && infos->size() == 1u) << error_text(infos);
  const fs::path saved = (**state->sources.lock())[(*infos)[0].id];
  EXPECT_TRUE(std::regex_match(saved.filename().string(), std::regex("clipboard-[0-9a-f]{32}\\.png")));
  auto check = run_process("/usr/bin/pngcheck", {saved.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  // "rgba:-" makes ImageMagick write the raw pixels to standard output, so they can be compared
  // with the first 24 bytes of the bitmap.
  auto pixels = run_process("/usr/bin/convert", {saved.string(), "rgba:-"});
  EXPECT_EQ(pixels.out, std::string(bitmap.rgba.begin(), bitmap.rgba.begin() + 24));

  // Each bitmap breaks one rule. 2^32 does not fit the 32 bits of a PNG side. 2 x 2 needs 16 bytes
  // and gets 15. For 2^31 x 2^31 the size in bytes is 2^64, which wraps to 0 in 64 bits, so 16
  // bytes would look like enough if the product were not checked.
  struct Case {
    win::ClipboardBitmap bitmap;
    std::string error;
  } refused[] = {
      {{std::uint64_t{1} << 32, 1, {}}, "Image too wide"},
      {{1, std::uint64_t{1} << 32, {}}, "Image too tall"},
      {{2, 2, Bytes(15)}, "Invalid clipboard image"},
      {{std::uint64_t{1} << 31, std::uint64_t{1} << 31, Bytes(16)}, "Invalid clipboard image"},
  };
  for (const auto& c : refused) {
    machine.copy_bitmap_to_clipboard(c.bitmap);
    EXPECT_EQ(error_text(paste()), c.error);
  }
  // Two files: the GIF and the PNG from the successful pastes. The four refused bitmaps left
  // nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(clipboard_dir()), fs::directory_iterator()), 2);
  state.reset();  // the saved pictures go with the state
  EXPECT_TRUE(fs::is_empty(clipboard_dir()));
}

// First decodes the same blue picture from five formats, then copies pictures and looks at which
// clipboard formats result, and last goes through the ways a copy can fail.
TEST_F(ChatImages, CopiedImagesReachTheClipboardAsPngAndBitmap) {
  for (const std::string format : {"png", "jpeg", "bmp", "gif", "webp"}) {
    const Bytes file = magick(format, dir);
    ASSERT_FALSE(file.empty()) << format;
    auto decoded = files::decode_image_data("data:image/" + format + ";base64," + base64_encode(file));
    ASSERT_TRUE(decoded) << format << ": " << error_text(decoded);
    EXPECT_EQ(decoded->width, 3u) << format;
    EXPECT_EQ(decoded->height, 2u) << format;
    ASSERT_EQ(decoded->rgba.size(), 24u);
    // The third byte is the blue of the first pixel. A lossy format such as JPEG may shift it a
    // little, hence the tolerance of 8.
    EXPECT_NEAR(decoded->rgba[2], 0xcc, 8) << format;
  }
  const Bytes png = magick("png", dir);
  // Bare base64 without a data URL prefix is accepted, and white space around it is ignored.
  ASSERT_TRUE(run(files::copy_chat_image(runtime, machine, "  " + base64_encode(png) + "\n")));
  EXPECT_EQ(machine.clipboard_format_names(), (std::vector<std::string>{"CF_DIBV5", "PNG"}));
  auto bitmap = win::get_clipboard_bitmap(machine);
  ASSERT_TRUE(bitmap && *bitmap);
  EXPECT_EQ((*bitmap)->width, 3u);
  // Red comes first and alpha last, so the bitmap read back is RGBA with the opaque colour 3366cc.
  EXPECT_EQ((*bitmap)->rgba[0], 0x33);
  EXPECT_EQ((*bitmap)->rgba[3], 0xFF);
  write_file(dir / "clip.png", text_of(*machine.clipboard_format("PNG")));
  EXPECT_EQ(run_process("/usr/bin/pngcheck", {(dir / "clip.png").string()}).exit_code, 0);

  const Bytes gif = gif_bytes(1, 1);
  const std::string gif_url = "data:image/gif;base64," + base64_encode(gif);
  ASSERT_TRUE(run(files::copy_chat_image(runtime, machine, gif_url)));
  // A GIF given as a data URL is placed in its original bytes beside the bitmap and the PNG, since
  // those two hold only a still picture.
  EXPECT_EQ(machine.clipboard_format_names(), (std::vector<std::string>{"CF_DIBV5", "GIF", "PNG"}));
  EXPECT_EQ(machine.clipboard_format("GIF"), gif);

  // White space after a GIF data URL: the bitmap is placed, the GIF is not.
  machine.copy_to_clipboard(u"before");
  // The GIF's 35 bytes make 48 base64 characters, so the space after them is at offset 48.
  // Decoding for the bitmap tolerates it, the stricter decoding for the GIF does not.
  EXPECT_EQ(error_text(run(files::copy_chat_image(runtime, machine, gif_url + " "))),
            "Invalid symbol 32, offset " + std::to_string(base64_encode(gif).size()) + ".");
  // The bitmap is placed before the GIF is handled, so this failure comes after the earlier text
  // has been replaced.
  EXPECT_EQ(machine.clipboard_format_names(), (std::vector<std::string>{"CF_DIBV5", "PNG"}));

  EXPECT_FALSE(files::decode_image_data(base64_encode(std::string("plain text, no picture"))));
  // Symbol 32 is the space after "not", at offset 3.
  EXPECT_EQ(error_text(files::decode_image_data("not base64!")), "Invalid symbol 32, offset 3.");
  EXPECT_EQ(error_text(files::decode_image_data(std::string(89'478'488, 'A'))), "Image too large");
  machine.hold_clipboard(true);
  EXPECT_EQ(error_text(run(files::copy_chat_image(runtime, machine, base64_encode(png)))),
            "Access is denied. (os error 5)");
  machine.hold_clipboard(false);
  // Both faults strike while the GIF is being placed, and each call has its own message: one for
  // the memory, one for the format name.
  machine.faults().fail(win::Call::GlobalLock, 8);
  EXPECT_EQ(error_text(run(files::copy_chat_image(runtime, machine, gif_url))), "Could not allocate clipboard GIF");
  machine.faults().fail(win::Call::RegisterClipboardFormat, 8);
  EXPECT_EQ(error_text(run(files::copy_chat_image(runtime, machine, gif_url))), "Could not register clipboard GIF");
}

// A PNG whose header declares the picture size and that holds no pixels.
Bytes png_declaring(std::uint32_t width, std::uint32_t height) {
  // The checksum of a PNG chunk covers its type and data but not its length, so the type goes in
  // here and the length is added later with the signature.
  Bytes chunk = bytes_of("IHDR");
  for (std::uint32_t v : {width, height}) {
    // PNG stores numbers high byte first: 12000 is 0x2EE0 and becomes 00 00 2E E0.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // Eight bits per channel, colour type 6 (RGB with alpha), and the standard compression and
  // filter without interlacing.
  for (std::uint8_t b : {8, 6, 0, 0, 0}) chunk.push_back(b);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : chunk) {
    crc ^= b;
    // One step of CRC-32 without a branch: 0 minus the low bit is all ones when that bit is set
    // and 0 otherwise, so the polynomial is applied or masked out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // The length 12 is given because the text holds zero bytes. Its last four bytes are the chunk
  // length 13: two sides of 4 bytes and the 5 bytes after them.
  Bytes png = bytes_of(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12));
  png.insert(png.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
  return png;
}

// The header and its checksum are valid, so the declared size is what the refusal rests on. 8192 x
// 8192 needs 268,435,456 bytes of RGBA and gets past the size check.
TEST_F(ChatImages, APictureDeclaringHugeDimensionsIsRefusedBeforeDecoding) {
  // 12000 x 12000 would take 576 MB of RGBA.
  EXPECT_EQ(error_text(files::decode_image_data(base64_encode(png_declaring(12000, 12000)))), "Image too large");
  // 8192 x 8192 fits the pixel budget: it is decoded (and fails for its missing data).
  EXPECT_NE(error_text(files::decode_image_data(base64_encode(png_declaring(8192, 8192)))), "Image too large");
}

// A GIF whose logical screen and frame have no width or no height "decodes" to a
// picture of no pixels at all: it is refused like an empty PNG, never handed to the
// clipboard.
TEST_F(ChatImages, APictureWithoutPixelsIsRefusedAndLeavesTheClipboard) {
  // One side is zero or both are, and 65535 is the largest number the 16-bit fields can hold, so a
  // large other side does not help.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 0}, {0, 5}, {5, 0}, {65535, 0}};
  machine.copy_to_clipboard(u"before");
  const auto formats = machine.clipboard_format_names();
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const std::string text = base64_encode(gif_with_frame(width, height, width, height));
    EXPECT_EQ(error_text(files::decode_image_data(text)), "0-pixel image");
    EXPECT_EQ(error_text(run(files::copy_chat_image(runtime, machine, text))), "0-pixel image");
    // The formats are the same as before the copy, so the picture is refused before the clipboard
    // is emptied.
    EXPECT_EQ(machine.clipboard_format_names(), formats);
  }
}

TEST_F(ChatImages, PreviewsCheckTheSignatureAndSize) {
  // Only the signature is real and the rest is filler, since a preview is not decoded: the
  // signature and the size decide.
  Bytes png = bytes_of(std::string("\x89PNG\r\n\x1a\n", 8));
  png.resize(16'777'216, 1);
  const auto exact = file("exact.png", text_of(png));
  // One byte above 16 MiB, with the same valid signature, so the size alone makes the difference
  // to the exact file.
  png.push_back(1);
  const auto over = file("over.png", text_of(png));
  const auto fake = file("a.png", "just text");
  const auto received = file("received.gif", text_of(gif_bytes(1, 1)));
  ASSERT_TRUE(files::insert_chat_file_source(*state, "s-exact", exact));
  ASSERT_TRUE(files::insert_chat_file_source(*state, "s-over", over));
  ASSERT_TRUE(files::insert_chat_file_source(*state, "s-fake", fake));
  // This id has both a source, which is no picture, and a finished download, which is a GIF. The
  // preview below must come from the download.
  ASSERT_TRUE(files::insert_chat_file_source(*state, "both", fake));
  (**state->finished_downloads.lock())["both"] = received;

  // 16,777,216 bytes make 5,592,406 groups of three, the last one padded, and each group takes
  // four characters.
  EXPECT_EQ(run(files::read_chat_image_preview(runtime, *state, "s-exact"))->size(), 22'369'624u);
  EXPECT_EQ(error_text(run(files::read_chat_image_preview(runtime, *state, "s-over"))), "Invalid image preview");
  EXPECT_EQ(error_text(run(files::read_chat_image_preview(runtime, *state, "s-fake"))), "Invalid image preview");
  EXPECT_EQ(*run(files::read_chat_image_preview(runtime, *state, "both")), base64_encode(gif_bytes(1, 1)));
  EXPECT_EQ(error_text(run(files::read_chat_image_preview(runtime, *state, "nobody"))), "Image unavailable");
}

TEST(ImageSignatures, EveryListedFormatAndNoOther) {
  struct Case {
    // Signatures with zero bytes need an explicit length. Those before "ftyp" are split into two
    // literals because the "f" is a hex digit and would be read as part of the escape ahead of it.
    std::string bytes;
    bool image;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), true}, {std::string("\x89PNG\r\n\x1a", 7), false},
      {"\xff\xd8\xff\xe0", true},                  {"GIF89a", true},
      {"GIF87a", true},                            {"GIF88a", false},
      {"RIFF1234WEBPVP8 ", true},                  {"RIFF1234WAVE", false},
      {std::string("MM\x00\x2a", 4), true},        {std::string("II\x2a\x00", 4), true},
      {"DDS ", true},                              {"BM", true},
      {std::string("\x00\x00\x01\x00", 4), true},  {std::string("\x00\x00\x02\x00", 4), false},
      {"#?RADIANCE\n", true},                      {std::string("\x00\x00\x00\x1c" "ftypavif", 12), true},
      {std::string("\x00\x00\x00\x1c" "ftypheic", 12), false},
      {"\x76\x2f\x31\x01", true},                  {"qoif", true},
      {"P1", true},                                {"P7", true},
      {"P8", false},                               {"farbfeld", true},
      {"", false},                                 {"<svg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::has_image_signature(bytes_of(c.bytes)), c.image) << c.bytes;
  }
}

// ---- The GIF fetch ----

class GifFetch : public ChatImages {
 protected:
  TempDir root;
  // Declared after the folder it serves, so it is started once the folder exists and stopped
  // before the folder is removed.
  ChildServer server = start_python_http_server("127.0.0.1", root.path());

  GifFetch() {
    write_file(root / "one.gif", text_of(gif_bytes(1, 1)));
    Bytes big = gif_bytes(1, 1);
    big.resize(16'777'216, 0);
    write_file(root / "exact.gif", text_of(big));
    // The same picture with one more zero byte, which puts it just over 16 MiB.
    big.push_back(0);
    write_file(root / "over.gif", text_of(big));
  }

  // Turns a success into a text with its size, so that successes and failures share one column in
  // the table of cases.
  std::string fetched(const std::string& path) {
    auto gif = run(files::resolve_gif_source(server.url(path)));
    return gif ? "gif of " + std::to_string(gif->size()) + " bytes" : gif.error().text();
  }
};

TEST_F(GifFetch, RedirectsStatusesAndSizes) {
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(free_tcp_port("127.0.0.1")) + "/one.gif";
  // Two redirects are followed and a third is refused, as is one that leads to ftp. The size limit
  // holds whether or not the server announces a length: 16,777,216 bytes without one are read in
  // full and then fail as no GIF, one byte more is too large.
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {"/one.gif", "gif of " + std::to_string(gif_bytes(1, 1).size()) + " bytes"},
      {"/redirect/2?to=/one.gif", "gif of " + std::to_string(gif_bytes(1, 1).size()) + " bytes"},
      {"/redirect/3?to=/one.gif", "Number of redirects hit maximum amount"},
      {"/absolute?to=" + ftp, "Redirect to a protocol that is not allowed: ftp"},
      {"/status/404", "The requested URL returned error: 404"},
      {"/status/503", "The requested URL returned error: 503"},
      {"/exact.gif", "gif of 16777216 bytes"},
      {"/over.gif", "Clipboard image too large"},
      {"/body?size=16777216&nolength=1", "Invalid clipboard GIF"},
      {"/body?size=16777217&nolength=1", "Clipboard image too large"},
      {"/body?size=16777217", "Clipboard image too large"},
      {"/body?size=16777217&chunked=1", "Clipboard image too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetched(c.path), c.outcome) << c.path;
}

// The address check and the HTTP client read a URL one way: the URL Standard's, whose
// serialization is what the client is handed.
TEST(GifUrls, TheClientIsHandedTheUrlTheCheckRead) {
  struct Case {
    // The results follow the URL Standard: tabs and line ends are dropped, a space becomes %20,
    // the fragment goes, and the default ports 80 and 443 are left out. In "0x7f.1" the last
    // number fills the remaining three bytes, giving 127.0.0.1. Port 65536 does not fit 16 bits
    // and is refused.
    std::string source;
    std::optional<std::string> fetched;  // none: "Invalid clipboard GIF URL"
  } cases[] = {
      // A backslash ends the host of an http URL, so what precedes "@" is the host.
      {"http://user\\@127.0.0.1/a.gif", "http://user/@127.0.0.1/a.gif"},
      {"http:\\\\127.0.0.1\\a.gif", "http://127.0.0.1/a.gif"},
      {"http://user@127.0.0.1/a.gif", std::nullopt},
      {"http://:secret@127.0.0.1/a.gif", std::nullopt},
      {"http://u%40x@127.0.0.1/a.gif", std::nullopt},
      {"https://@example.org/a.gif", "https://example.org/a.gif"},
      {"http://:@example.org/a.gif", "http://example.org/a.gif"},
      // Percent-encoding in the host is decoded before the host is checked.
      {"http://%31%32%37.0.0.1/a.gif", "http://127.0.0.1/a.gif"},
      {"http://a%40127.0.0.1/a.gif", std::nullopt},
      {"http://0x7f.1/a.gif", "http://127.0.0.1/a.gif"},
      {"http://exa\tmple.org/a b.gif#top", "http://example.org/a%20b.gif"},
      {" HTTP://Example.ORG/a.gif\n", "http://example.org/a.gif"},
      {"http://[0:0::1]:8080/a.gif", "http://[::1]:8080/a.gif"},
      {"http://[::1/a.gif", std::nullopt},
      {"http://127.0.0.1:80/a.gif", "http://127.0.0.1/a.gif"},
      {"https://127.0.0.1:443/a.gif", "https://127.0.0.1/a.gif"},
      {"http://127.0.0.1:65536/a.gif", std::nullopt},
      {"http://127.0.0.1:8x/a.gif", std::nullopt},
      {"http:///a.gif", "http://a.gif/"},
      {"ftp://127.0.0.1/a.gif", std::nullopt},
  };
  for (const Case& c : cases) {
    auto split = files::split_gif_source(c.source);
    if (!c.fetched) {
      EXPECT_EQ(error_text(split), "Invalid clipboard GIF URL") << c.source;
      continue;
    }
    ASSERT_TRUE(split) << c.source << ": " << split.error().text();
    // The split yields either a URL to fetch, held as a string, or something else, so a null
    // pointer here means the source was not taken for a URL.
    const auto* url = std::get_if<std::string>(&*split);
    ASSERT_NE(url, nullptr) << c.source;
    EXPECT_EQ(*url, *c.fetched) << c.source;
  }
}

// What the servers were asked: a backslash before "@" sends the request to the host
// before it, with no credentials, never to the host after it.
TEST_F(GifFetch, EachUrlReachesTheHostTheCheckRead) {
  TempDir other_root;
  // A second loopback address with an empty folder: any request that arrives here is answered with
  // 404, which tells the two servers apart by outcome as well.
  ChildServer other = start_python_http_server("127.0.0.2", other_root.path());
  const std::string here = "127.0.0.1:" + std::to_string(server.port());
  const std::string there = "127.0.0.2:" + std::to_string(other.port());
  const std::string gif = "gif of " + std::to_string(gif_bytes(1, 1).size()) + " bytes";
  // Each case lists what either server must have been asked. In the first, the host ends at the
  // backslash, so "@" and the address after it are only the path of a request to the other server.
  struct Case {
    std::string source;
    std::string outcome;
    std::vector<std::string> here_requests;
    std::vector<std::string> there_requests;
  } cases[] = {
      {"http://" + there + "\\@" + here + "/one.gif", "The requested URL returned error: 404", {},
       {"GET /@" + here + "/one.gif"}},
      {"http://@" + here + "/one.gif", gif, {"GET /one.gif"}, {}},
      {"http:\\\\" + here + "\\one.gif", gif, {"GET /one.gif"}, {}},
      {"http://%31%32%37.0.0.2:" + std::to_string(other.port()) + "/one.gif", "The requested URL returned error: 404",
       {}, {"GET /one.gif"}},
      {"http://user@" + here + "/one.gif", "Invalid clipboard GIF URL", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto fetched = run(files::resolve_gif_source(c.source));
    EXPECT_EQ(fetched ? "gif of " + std::to_string(fetched->size()) + " bytes" : fetched.error().text(), c.outcome);
    // Compared with the requests of this case alone, which relies on requests() not repeating
    // those an earlier call returned. A refused source must have caused none.
    EXPECT_EQ(server.requests(), c.here_requests);
    EXPECT_EQ(other.requests(), c.there_requests);
  }
  // Every request named the host it went to and carried no credentials.
  std::vector<std::string> headers = server.header_lines();
  headers.insert(headers.end(), other.header_lines().begin(), other.header_lines().end());
  std::size_t hosts = 0;
  for (const std::string& h : headers) {
    EXPECT_FALSE(h.starts_with("Authorization")) << h;
    if (h.starts_with("Host: ")) {
      ++hosts;
      EXPECT_TRUE(h == "Host: " + here || h == "Host: " + there) << h;
    }
  }
  // Four of the five cases send one request each; the one with a user name is refused before
  // anything is sent. The count also makes sure that the checks in the loop had headers to look
  // at.
  EXPECT_EQ(hosts, 4u);
}

// Joins the two halves: the bytes served over HTTP must arrive unchanged in the file that the new
// source points to.
TEST_F(GifFetch, AFetchedGifIsPastedAsATemporarySource) {
  auto infos = paste(server.url("/one.gif"));
  ASSERT_TRUE(infos && infos->size() == 1u) << error_text(infos);
  EXPECT_EQ(bytes_of(read_file((**state->sources.lock())[(*infos)[0].id])), gif_bytes(1, 1));
}

}  // namespace
