/*
 * Tests next_token, which skips leading delimiters, ends the next token in place with a NUL and
 * moves the cursor past it. The table checks the tokens and where the cursor rests once null comes
 * back; two single tests check the bytes written and a null cursor.
 */
#include "engine/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class CursorEnd { kNull, kAtEndOfText };

struct TokenCase {
  const char* text;
  const char* delimiters;
  std::vector<std::string> tokens;
  CursorEnd end;  // where the cursor is once next_token has returned null
};

// Lets googletest name a failing case by its text and delimiters.
void PrintTo(const TokenCase& c, std::ostream* out) {
  *out << testing::PrintToString(std::string(c.text)) << " split at "
       << testing::PrintToString(std::string(c.delimiters));
}

class NextTokenTable : public testing::TestWithParam<TokenCase> {};

TEST_P(NextTokenTable, SplitsInPlace) {
  const TokenCase& c = GetParam();
  std::string text = c.text;
  // next_token writes NULs into the text, so it needs this writable buffer.
  char* cursor = text.data();
  std::vector<std::string> tokens;
  while (const char* token = next_token(c.delimiters, &cursor)) tokens.push_back(token);
  EXPECT_EQ(tokens, c.tokens);
  if (c.end == CursorEnd::kNull) {
    EXPECT_EQ(cursor, nullptr);
  } else {
    EXPECT_EQ(cursor, text.data() + text.size());
  }
}

// The cursor ends null when the last token runs to the end of the text, as in "add a/b"; it ends
// on the terminating NUL after trailing delimiters or an empty text, as in "tail  ", whose second
// space the final call skips.
INSTANTIATE_TEST_SUITE_P(
    Tokens, NextTokenTable,
    testing::Values(TokenCase{"add a/b", " ", {"add", "a/b"}, CursorEnd::kNull},
                    TokenCase{"  lead", " ", {"lead"}, CursorEnd::kNull},
                    TokenCase{"tail  ", " ", {"tail"}, CursorEnd::kAtEndOfText},
                    TokenCase{"a \t b", " \t", {"a", "b"}, CursorEnd::kNull},
                    TokenCase{"", " ", {}, CursorEnd::kAtEndOfText},
                    TokenCase{"   ", " ", {}, CursorEnd::kAtEndOfText},
                    TokenCase{
                        "one\r\n\r\n\ntwo\r\n", "\r\n", {"one", "two"}, CursorEnd::kAtEndOfText},
                    TokenCase{"\"quoted path\" x", "\"", {"quoted path", " x"}, CursorEnd::kNull},
                    TokenCase{"==key=value", "=", {"key", "value"}, CursorEnd::kNull},
                    TokenCase{"nodelimiter", ",", {"nodelimiter"}, CursorEnd::kNull}));

TEST(NextToken, OverwritesOnlyTheDelimiterAfterTheToken) {
  char text[] = "ab  cd";
  char* cursor = text;
  EXPECT_EQ(next_token(" ", &cursor), text);
  // Only the first space becomes NUL; the second stays for the next call to skip.
  EXPECT_EQ(text[2], '\0');
  EXPECT_EQ(text[3], ' ');
  EXPECT_EQ(cursor, text + 3);
}

TEST(NextToken, NullCursorGivesNull) {
  char* cursor = nullptr;
  EXPECT_EQ(next_token(" ", &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

}  // namespace
