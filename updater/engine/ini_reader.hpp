// Reader of ini-style settings files: "update-settings.ini" and the progress window's texts.
// Reports through its result only; callers decide what a failure means.
#pragma once

#include <cstddef>

#include "archive/update_status.hpp"

// Size of one value slot: at most 599 characters and a NUL.
inline constexpr std::size_t kIniValueSize = 600;
using IniValue = char[kIniValueSize];

// Reads the values of `keys[0..key_count)` from section `section` (null: "Strings") of the file
// at `path` into `slots` (one per key, in the same order), each cut to 599 characters. Key
// names are compared exactly; blanks around "=" belong to the key and the value. A key that
// occurs twice is copied and counted twice.
// Returns 0 when as many values were found as keys were asked for, 5 when not, 6 when the file
// cannot be opened or read or is empty. Slots of keys that were not found are unspecified.
UpdateStatus read_ini_values(const char* path, const char* const* keys, int key_count,
                             IniValue* slots, const char* section);

// The same over a file's text already in memory, which is split in place: 0 or 5.
UpdateStatus parse_ini_values(char* text, const char* const* keys, int key_count, IniValue* slots,
                              const char* section);
