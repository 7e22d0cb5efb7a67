/*
 * Splits text in place into tokens, a call at a time, keeping its position in the caller's cursor.
 */
#include "engine/tokenizer.hpp"

#include <cstring>

char* next_token(const char* delimiters, char** cursor) {
  char* text = *cursor;
  if (text == nullptr) return nullptr;
  text += std::strspn(text, delimiters);
  if (*text == '\0') {
    *cursor = text;
    return nullptr;
  }
  char* end = text + std::strcspn(text, delimiters);
  // The last token ends the text, so a null cursor makes the next call return null.
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return text;
}
