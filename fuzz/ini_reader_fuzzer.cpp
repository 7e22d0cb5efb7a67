// Parses arbitrary text as a settings file the way the updater reads its window texts and its
// update settings: the window's keys in the default section, then the settings key in its own
// section. The result is 0 or 5, and the last byte of a slot is never anything but the NUL that
// ends a value cut at 599 characters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ini_reader.hpp"

namespace {

void parse(const uint8_t* data, size_t size, const char* const* keys, int key_count,
           const char* section) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  IniValue slots[2];
  std::memset(slots, 'x', sizeof slots);
  const int result = parse_ini_values(text.data(), keys, key_count, slots, section);
  if (result != 0 && result != 5) __builtin_trap();
  for (int i = 0; i < key_count; ++i) {
    const char last = slots[i][kIniValueSize - 1];
    if (last != 'x' && last != '\0') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kWindowKeys[] = {"Title", "Info"};
  static const char* const kSettingsKeys[] = {"ACCEPTED_ZEK_CHANNEL_IDS"};
  parse(data, size, kWindowKeys, 2, nullptr);
  parse(data, size, kSettingsKeys, 1, "Settings");
  return 0;
}
