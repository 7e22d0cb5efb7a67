#include "engine/ini_reader.hpp"

#include <cstring>

#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"
#include "engine/tokenizer.hpp"

namespace {

constexpr const char* kDefaultSection = "Strings";
constexpr const char* kLineBreaks = "\r\n";
constexpr const char* kBlanks = " \t";

bool is_comment(const char* line) { return line[0] == '#' || line[0] == ';'; }

// A header line "[name]", blanks allowed after the "]". Returns whether the line is a valid
// header naming `section`; anything else after the "]", or no "]", makes it invalid.
bool header_names_section(char* line, const char* section) {
  char* name = line + 1;
  char* bracket = std::strchr(name, ']');
  if (bracket == nullptr) return false;
  *bracket = '\0';
  char* rest = bracket + 1;
  if (next_token(kBlanks, &rest) != nullptr) return false;
  return std::strcmp(name, section) == 0;
}

// Splits "key=value" at the first "=" that follows some other character. False for a line that
// holds only "=" characters or no "=" after its first character.
bool split_key_value(char* line, const char** key, const char** value) {
  char* cursor = line;
  if (next_token("=", &cursor) == nullptr || cursor == nullptr) return false;
  *key = line;
  *value = cursor;
  return true;
}

// Copies the value of a wanted key into its slot; returns whether the key was wanted.
bool take_value(const char* key, const char* value, const char* const* keys, int key_count,
                IniValue* slots) {
  for (int i = 0; i < key_count; ++i) {
    if (std::strcmp(key, keys[i]) != 0) continue;
    std::strncpy(slots[i], value, kIniValueSize - 1);
    slots[i][kIniValueSize - 1] = '\0';
    return true;
  }
  return false;
}

}  // namespace

UpdateStatus parse_ini_values(char* text, const char* const* keys, int key_count, IniValue* slots,
                              const char* section) {
  if (section == nullptr) section = kDefaultSection;
  bool inside = false;
  int found = 0;
  char* cursor = text;
  while (char* line = next_token(kLineBreaks, &cursor)) {
    if (is_comment(line)) continue;
    line += std::strspn(line, kBlanks);
    if (*line == '\0') continue;
    if (*line == '[') {
      inside = header_names_section(line, section);
      continue;
    }
    if (!inside) continue;
    const char* key = nullptr;
    const char* value = nullptr;
    if (!split_key_value(line, &key, &value)) continue;
    if (take_value(key, value, keys, key_count, slots)) ++found;
  }
  return found == key_count ? kStatusOk : kStatusParseError;
}

UpdateStatus read_ini_values(const char* path, const char* const* keys, int key_count,
                             IniValue* slots, const char* section) {
  UpdateResult<WholeFile> whole = read_whole_file(path);
  if (!whole || whole->size == 0) return kStatusReadError;
  return parse_ini_values(whole->text.get(), keys, key_count, slots, section);
}
