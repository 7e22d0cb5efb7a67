/*
 * Checks read_ini_values and parse_ini_values. Each row of a table of file contents is written
 * byte for byte to a temporary file and read with the two window keys. Its status is compared, and
 * on success the filled slots are compared in key order. Separate tests cover a missing file, a
 * directory, a named section, and a key count smaller than the key array.
 */
#include "engine/ini_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "temp_dir.hpp"

namespace {

// Slot i receives the value of key i, so the order here fixes the order of IniCase::values.
const char* const kWindowKeys[] = {"Title", "Info"};

struct IniCase {
  const char* name;
  std::string contents;
  int expected;
  std::vector<std::string> values;  // the slots compared, in key order, when expected is 0
};

// Makes gtest print a failing parameter as its row name instead of dumping the struct's bytes.
void PrintTo(const IniCase& c, std::ostream* out) { *out << c.name; }

class WindowTextsTable : public testing::TestWithParam<IniCase> {};

// Every row is read from a real file with the window's keys and the default section.
TEST_P(WindowTextsTable, ReadsFile) {
  const IniCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("texts.ini");
  // Binary mode keeps the "\r\n" rows exactly as written on platforms that translate line ends.
  std::ofstream(path, std::ios::binary) << c.contents;
  IniValue slots[2] = {};
  EXPECT_EQ(read_ini_values(path.c_str(), kWindowKeys, 2, slots, nullptr), c.expected);
  if (c.expected != kStatusOk) return;
  // Only as many slots as the row lists are compared; duplicate_counts_twice lists one, because
  // two Title lines satisfy both wanted keys and leave "B" in slot 0.
  for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(slots[i], c.values[i]) << i;
}

// 700 characters is longer than a kept value, so value_cut_to_599 can show the cut at 599.
const std::string kLong(700, 'v');

// The name generator uses each row's name, so names must stay unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, WindowTextsTable,
    testing::Values(
        IniCase{"plain", "[Strings]\nTitle=Updater\nInfo=Working\n", 0, {"Updater", "Working"}},
        IniCase{"crlf_and_empty_lines", "\r\n[Strings]\r\n\r\nTitle=A\r\nInfo=B", 0, {"A", "B"}},
        IniCase{"word_after_header", "[Strings] x\nTitle=A\nInfo=B\n", kStatusParseError, {}},
        IniCase{"blanks_after_header", "[Strings] \t\nTitle=A\nInfo=B\n", 0, {"A", "B"}},
        IniCase{"header_without_bracket", "[Strings\nTitle=A\nInfo=B\n", kStatusParseError, {}},
        IniCase{"section_case", "[strings]\nTitle=A\nInfo=B\n", kStatusParseError, {}},
        IniCase{"keys_before_any_header", "Title=A\nInfo=B\n", kStatusParseError, {}},
        IniCase{"other_section", "[Strings]\nTitle=A\n[Other]\nInfo=B\n", kStatusParseError, {}},
        IniCase{"section_again", "[Strings]\nTitle=A\n[Other]\n[Strings]\nInfo=B\n", 0, {"A", "B"}},
        IniCase{"invalid_header_leaves_section",
                "[Strings]\nTitle=A\n[Strings]]\nInfo=B\n",
                kStatusParseError,
                {}},
        IniCase{"comments", "[Strings]\n;Title=X\n#Info=Y\nTitle=A\n", kStatusParseError, {}},
        IniCase{
            "comments_skipped", "[Strings]\n;Title=X\n#Info=Y\nTitle=A\nInfo=B\n", 0, {"A", "B"}},
        IniCase{"leading_blanks", "  [Strings]\n \tTitle=A\n\t Info=B\n", 0, {"A", "B"}},
        IniCase{"blank_before_equals", "[Strings]\nTitle =A\nInfo=B\n", kStatusParseError, {}},
        IniCase{"blanks_belong_to_value", "[Strings]\nTitle= A \nInfo=B\n", 0, {" A ", "B"}},
        IniCase{"value_keeps_later_equals", "[Strings]\nTitle==x=y\nInfo=\n", 0, {"=x=y", ""}},
        IniCase{"only_equals_ignored", "[Strings]\n===\nTitle=A\nInfo=B\n", 0, {"A", "B"}},
        IniCase{"no_equals_ignored", "[Strings]\nTitle\nInfo=B\n", kStatusParseError, {}},
        IniCase{"leading_equals_in_key", "[Strings]\n=Title=A\nInfo=B\n", kStatusParseError, {}},
        IniCase{"duplicate_counts_twice", "[Strings]\nTitle=A\nTitle=B\n", 0, {"B"}},
        IniCase{"value_cut_to_599",
                "[Strings]\nTitle=" + kLong + "\nInfo=B\n",
                0,
                {kLong.substr(0, 599), "B"}},
        IniCase{"nothing_but_blank_lines", "\n\n  \n", kStatusParseError, {}},
        IniCase{"empty_file", "", kStatusReadError, {}}),
    [](const testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

// A file that cannot be opened gives the read status, not the parse status used for bad contents.
TEST(ReadIniValues, MissingFileIsReadError) {
  TempDir dir;
  IniValue slots[2];
  EXPECT_EQ(read_ini_values(dir.file("absent.ini").c_str(), kWindowKeys, 2, slots, nullptr),
            kStatusReadError);
}

TEST(ReadIniValues, DirectoryIsReadError) {
  TempDir dir;
  IniValue slots[2];
  EXPECT_EQ(read_ini_values(dir.path().c_str(), kWindowKeys, 2, slots, nullptr), kStatusReadError);
}

// A named section replaces the default one, so the same key under [Strings] is ignored and only
// the [Settings] value lands in the slot.
TEST(ReadIniValues, SettingsSectionWithOneKey) {
  TempDir dir;
  const std::string path = dir.file("update-settings.ini");
  std::ofstream(path) << "[Strings]\nACCEPTED_ZEK_CHANNEL_IDS=wrong\n"
                         "[Settings]\nACCEPTED_ZEK_CHANNEL_IDS=release beta\n";
  const char* const keys[] = {"ACCEPTED_ZEK_CHANNEL_IDS"};
  IniValue slot = {};
  ASSERT_EQ(read_ini_values(path.c_str(), keys, 1, &slot, "Settings"), kStatusOk);
  EXPECT_STREQ(slot, "release beta");
}

// With a count of 1 only "Title" is wanted, so a file holding just "Info" fails even though Info
// is the array's second key.
TEST(ParseIniValues, OnlyTheCountedKeysAreWanted) {
  char text[] = "[Strings]\nInfo=B\n";
  IniValue slots[2] = {};
  EXPECT_EQ(parse_ini_values(text, kWindowKeys, 1, slots, nullptr), kStatusParseError);
}

}  // namespace
