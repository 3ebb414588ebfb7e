#include "common/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace pexolan {
namespace {

// Every byte value, against the classes the C locale gives the ASCII range; a byte
// outside it is in none of them, whatever the process's locale.
TEST(Ascii, CharacterClassesHoldForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    const bool ascii = byte < 0x80;
    EXPECT_EQ(is_ascii_digit(c), ascii && std::isdigit(byte) != 0);
    EXPECT_EQ(is_ascii_alpha(c), ascii && std::isalpha(byte) != 0);
    EXPECT_EQ(is_ascii_hex(c), ascii && std::isxdigit(byte) != 0);
    EXPECT_EQ(is_ascii_space(c), ascii && std::isspace(byte) != 0);
    EXPECT_EQ(ascii_lower(c), ascii ? static_cast<char>(std::tolower(byte)) : c);
    const int value = ascii_hex_value(c);
    if (is_ascii_hex(c)) {
      EXPECT_EQ(value, std::stoi(std::string(1, c), nullptr, 16));
    } else {
      EXPECT_EQ(value, -1);
    }
  }
}

TEST(Ascii, TextsKeepWhatIsNotAsciiAndTrimOnlyAsciiBlanks) {
  EXPECT_EQ(ascii_lower("Setup-X64.EXE"), "setup-x64.exe");
  EXPECT_EQ(ascii_lower("ÄRGER Ça"), "Ärger Ça");  // UTF-8 letters stay as they are
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));

  EXPECT_TRUE(ascii_iequals("Host", "hOST"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("host", "hosts"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // '[' + 32 is '{': only letters are folded

  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n\v\f\r a  b \r\n\f\v\t ", "a  b"},
      {"x", "x"},
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},  // no-break space is not ASCII
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim_ascii_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace pexolan
