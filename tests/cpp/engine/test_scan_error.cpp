// Scan errors: the display text of every kind, the character-literal form of bytes, and the
// context snippet cut around an error.
#include "engine/scan_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jolvan {
namespace {

// The span only views the bytes of `text`, so the string behind it must outlive the use of the
// result.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ScanError, MessagesOfEveryKind) {
  struct Case {
    ScanErrorKind kind;
    std::uint64_t argument;
    std::string message;
    bool incomplete;
  };
  // The meaning of `argument` depends on the kind: UnexpectedByte and MismatchedClose take a byte,
  // UnclosedContainers takes a count, and the other kinds here pass 0. A count of 1 gives the
  // singular "container", while 0 and 2 give the plural.
  const Case cases[] = {
      {ScanErrorKind::UnexpectedByte, 'x',
       "expected a structural byte in the index, found 'x' (0x78)", false},
      {ScanErrorKind::UnexpectedByte, 0xC3,
       "expected a structural byte in the index, found '\xC3\x83' (0xc3)", false},
      {ScanErrorKind::UnexpectedByte, 0x01,
       "expected a structural byte in the index, found '\\u{1}' (0x01)", false},
      {ScanErrorKind::UnmatchedClose, 0, "closing bracket with no matching open", false},
      {ScanErrorKind::MismatchedClose, '}', "'}' closes a container of the other kind", false},
      {ScanErrorKind::MismatchedClose, ']', "']' closes a container of the other kind", false},
      {ScanErrorKind::UnterminatedString, 0, "input ended while a string was still open", true},
      {ScanErrorKind::UnclosedContainers, 1, "input ended with 1 container still open", true},
      {ScanErrorKind::UnclosedContainers, 2, "input ended with 2 containers still open", true},
      {ScanErrorKind::UnclosedContainers, 0, "input ended with 0 containers still open", true},
      {ScanErrorKind::TokenTooLong, 0, "a single token exceeded the 67108864-byte limit", false},
      {ScanErrorKind::NestingTooDeep, 0,
       "a matched value nested past the 1000-container limit", false},
      {ScanErrorKind::AtomAtTopLevel, 0, "atom outside any container", false},
      {ScanErrorKind::ColonAtTopLevel, 0, "':' outside any container", false},
      {ScanErrorKind::StringAtTopLevel, 0, "string outside any container", false},
  };
  for (const Case& c : cases) {
    // Position 17 appears in none of the expected texts: the message says what went wrong, and the
    // place stays a separate field.
    const ScanError error{c.kind, c.argument, 17};
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.is_incomplete(), c.incomplete) << c.message;
  }
}

TEST(ScanError, CharacterLiterals) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {'x', "'x'"},
      {' ', "' '"},
      {'"', "'\"'"},
      {'~', "'~'"},
      {'\t', "'\\t'"},
      {'\r', "'\\r'"},
      {'\n', "'\\n'"},
      {'\'', "'\\''"},
      {'\\', "'\\\\'"},
      {0x00, "'\\u{0}'"},
      {0x0C, "'\\u{c}'"},
      {0x1F, "'\\u{1f}'"},
      {0x7F, "'\\u{7f}'"},
      {0x80, "'\\u{80}'"},
      {0x9F, "'\\u{9f}'"},
      {0xAD, "'\\u{ad}'"},
      {0xA9, "'\xC2\xA9'"},  // the copyright sign, printable
      {0xC3, "'\xC3\x83'"},
      {0xFF, "'\xC3\xBF'"},
  };
  for (const auto& [byte, literal] : cases) {
    // The cast makes a failure print the byte's number instead of a raw character.
    EXPECT_EQ(character_literal(byte), literal) << static_cast<int>(byte);
  }
}

TEST(ScanError, SnippetTakesSixtyFourBytesEachSideClippedToTheBuffer) {
  std::string buffer;
  // Neighbouring letters differ, so a window that is off by one byte cannot pass for the expected
  // one.
  for (int i = 0; i < 300; ++i) buffer += static_cast<char>('a' + i % 26);
  const auto bytes = bytes_of(buffer);
  // The window runs from 100 - 64 = 36 up to 100 + 64 = 164, which is 128 bytes.
  EXPECT_EQ(context_snippet(bytes, 100), buffer.substr(36, 128));
  // Clipped at the front: 0 up to 10 + 64 = 74.
  EXPECT_EQ(context_snippet(bytes, 10), buffer.substr(0, 74));
  // Clipped at the back: 290 - 64 = 226 up to the buffer's end at 300.
  EXPECT_EQ(context_snippet(bytes, 290), buffer.substr(226, 74));
  EXPECT_EQ(context_snippet(bytes, 0), buffer.substr(0, 64));
  EXPECT_EQ(context_snippet(bytes, 300), "");  // the end of input has no snippet
  EXPECT_EQ(context_snippet(bytes, 5000), "");
}

TEST(ScanError, SnippetCutInsideACharacterReplacesThePiece) {
  // One ASCII byte, then a two-byte character, then plain bytes.
  std::string buffer(1, 'x');
  // The character takes offsets 1 and 2, so a window from 2 on holds only its second byte.
  buffer += "\xC3\xA9";
  buffer += std::string(200, 'y');
  // Error at 66: the window [2, 130) starts at the character's second byte.
  const std::string snippet = context_snippet(bytes_of(buffer), 66);
  // The lone byte at 2 becomes U+FFFD, three bytes in UTF-8, and offsets 3 to 129 are the 127
  // plain bytes.
  EXPECT_EQ(snippet, "\xEF\xBF\xBD" + std::string(127, 'y'));
}

}  // namespace
}  // namespace jolvan
