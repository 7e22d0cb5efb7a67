// In-place updates end to end: a complete and a partial update turn the installation into the
// expected tree, byte for byte with modes and links; every failure that an archive, a manifest
// or the installation can cause ends with its status, its log and the installation unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/patch.hpp"
#include "updater_test.hpp"

namespace update_test {
namespace {

// Repeats `text` `count` times, with no separator added; a count of 0 gives an empty string.
std::string lines_of(const std::string& text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += text;
  return result;
}

// One repeat of the old text is 28 bytes, so kOldLibrary is 1120 bytes. The new library uses
// different text repeated 41 times, so the two differ in both size and bytes.
const std::string kOldLibrary = lines_of("the library, first edition; ", 40);
const std::string kNewLibrary = lines_of("the library, second edition! ", 41);

TEST_F(UpdaterTest, CompleteUpdateRemovesWhatThePrecompleteListNames) {
  make_tree(
      ws_.install_dir(),
      {file_entry("precomplete",
                  "remove \"precomplete\"\nremove \"bin/tool\"\nremove \"old/gone.txt\"\n"
                  "rmdir \"old/\"\nrmdir \"bin/\"\n"),
       file_entry("bin/tool", "#!/bin/sh\necho old\n", 0755), file_entry("old/gone.txt", "gone\n"),
       file_entry("user.cfg", "kept\n", 0600), symlink_entry("tool-link", "bin/tool")});
  const std::string new_precomplete =
      "remove \"precomplete\"\nremove \"bin/tool\"\nremove \"doc/readme.txt\"\n"
      "rmdir \"doc/\"\nrmdir \"bin/\"\n";
  ws_.write_archive(
      "type \"complete\"\nadd \"precomplete\"\nadd \"bin/tool\"\nadd \"doc/readme.txt\"\n",
      {file_entry("precomplete", new_precomplete),
       file_entry("bin/tool", "#!/bin/sh\necho new\n", 0755),
       file_entry("doc/readme.txt", "read me\n")});

  RunResult result = run_in_place();

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(ws_.status(), "succeeded\n");
  EXPECT_EQ(snapshot_tree(ws_.install_dir()),
            expected_tree({file_entry("precomplete", new_precomplete),
                           file_entry("bin/tool", "#!/bin/sh\necho new\n", 0755),
                           file_entry("doc/readme.txt", "read me\n"),
                           file_entry("user.cfg", "kept\n", 0600),
                           symlink_entry("tool-link", "bin/tool")}));
  // A complete update logs its type after the header. In each pass the old precomplete's removals
  // come before the manifest's adds.
  std::vector<std::string> log = log_header(ws_.install_dir());
  log.push_back("UPDATE TYPE complete");
  for (const char* pass : {"PREPARE", "EXECUTE", "FINISH"}) {
    const std::string p = pass;
    log.insert(log.end(),
               {p + " REMOVEFILE precomplete", p + " REMOVEFILE bin/tool",
                p + " REMOVEFILE old/gone.txt", p + " REMOVEDIR old/", p + " REMOVEDIR bin/"});
    // The new bin/tool is in place by then, so the directory stays.
    if (p == "FINISH") log.push_back("non-fatal error removing directory: bin/, rv: -1, err: 39");
    log.insert(log.end(), {p + " ADD precomplete", p + " ADD bin/tool", p + " ADD doc/readme.txt"});
  }
  log.insert(log.end(), {"succeeded", "calling QuitProgressUI"});
  EXPECT_EQ(ws_.log(), log_text(log));
}

// Also checks that an added file takes the archive item's mode (bin/tool goes from 0700 to 0755)
// and that read-only old.txt is still removed.
TEST_F(UpdaterTest, PartialUpdatePatchesAddsAndRemoves) {
  make_tree(
      ws_.install_dir(),
      {file_entry("lib/libcore.so", kOldLibrary, 0755),
       symlink_entry("lib/libcore.so.1", "libcore.so"),
       file_entry("bin/tool", "#!/bin/sh\necho old\n", 0700), file_entry("old.txt", "old\n", 0444),
       file_entry("cache/sub/x", "cached\n"), file_entry("data.txt", "unchanged\n")});
  // CR LF line ends, a comment and conditional actions whose condition fails.
  ws_.write_archive(
      "# a partial update\r\n"
      "patch \"lib.patch\" \"lib/libcore.so\"\r\n"
      "add \"share/new.txt\"\r\n"
      "add \"bin/tool\"\r\n"
      "remove \"old.txt\"\r\n"
      "rmrfdir \"cache/\"\r\n"
      "add-if \"bin/tool\" \"share/if.txt\"\r\n"
      "add-if-not \"bin/tool\" \"share/ifnot.txt\"\r\n"
      "patch-if \"missing.so\" \"lib.patch\" \"lib/missing.so\"\r\n",
      {file_entry("lib.patch", make_patch(kOldLibrary, kNewLibrary)),
       file_entry("share/new.txt", "new\n"), file_entry("bin/tool", "#!/bin/sh\necho new\n", 0755),
       file_entry("share/if.txt", "if\n"), file_entry("share/ifnot.txt", "if not\n")});

  RunResult result = run_in_place();

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(ws_.status(), "succeeded\n");
  EXPECT_EQ(snapshot_tree(ws_.install_dir()),
            expected_tree({file_entry("lib/libcore.so", kNewLibrary, 0755),
                           symlink_entry("lib/libcore.so.1", "libcore.so"),
                           file_entry("bin/tool", "#!/bin/sh\necho new\n", 0755),
                           file_entry("share/new.txt", "new\n"), file_entry("share/if.txt", "if\n"),
                           file_entry("data.txt", "unchanged\n")}));
  std::vector<std::string> log = log_header(ws_.install_dir());
  for (const char* pass : {"PREPARE", "EXECUTE", "FINISH"}) {
    const std::string p = pass;
    // rmrfdir "cache/" is logged as its file, then the inner directory, then the outer one. add-if
    // runs because bin/tool exists; add-if-not and patch-if (missing.so is absent) are skipped and
    // not logged.
    log.insert(log.end(),
               {p + " PATCH lib/libcore.so", p + " ADD share/new.txt", p + " ADD bin/tool",
                p + " REMOVEFILE old.txt", p + " REMOVEFILE cache/sub/x",
                p + " REMOVEDIR cache/sub/", p + " REMOVEDIR cache/", p + " ADD share/if.txt"});
  }
  log.insert(log.end(), {"succeeded", "calling QuitProgressUI"});
  EXPECT_EQ(ws_.log(), log_text(log));
}

// How the archive reaches the patch directory.
enum class Archive {
  kSigned,
  kUnsigned,
  kResignedInfo,  // product information changed after signing, the old signature put back
  kMissing,
};

// A patch item made at run time from `from` to `to`; `corrupt` makes its first control triple
// add more bytes than the patch holds.
struct PatchItem {
  std::string name;
  std::string from;
  std::string to;
  bool corrupt = false;
};

// The cases in kFailures are initialised by position, in this field order: name, manifest, items,
// status, log, patches, extra_install, info, archive.
struct Failure {
  const char* name;
  std::string manifest;
  Tree items;
  int status;
  // Logged between the directories and "failed: N"; "{I}" is the installation, "{CRC}" and
  // "{EXPECTED_CRC}" the CRCs of c.bin and of the first patch's source, as signed ints.
  std::vector<std::string> log;
  std::vector<PatchItem> patches = {};
  Tree extra_install = {};
  ArchiveInfo info = {};
  Archive archive = Archive::kSigned;
};

// What every failure case starts from and must end with.
const Tree kInstall = {file_entry("a.txt", "old a\n"),         file_entry("b.txt", "old b\n", 0600),
                       file_entry("c.bin", kOldLibrary, 0755), file_entry("somedir/f", "f\n"),
                       file_entry("notadir", "plain\n"),       symlink_entry("link", "a.txt")};

// A 1024-byte name, which the PathOf1024Bytes case expects to be refused as too long.
const std::string kLongName(1024, 'x');
// The same size as kOldLibrary with only its first byte changed, so the size check passes and the
// CRC check fails (status 4, not the 2 of PatchSourceOfOtherSize).
const std::string kOldLibraryChanged = "T" + kOldLibrary.substr(1);

// Cases with an empty log list expect only the header, the "failed: N" line and the closing line.
// The two version cases differ only in their version, 64.0 and 62.0, and get 22 and 23.
const Failure kFailures[] = {
    {"Unsigned",
     "add \"a.txt\"\n",
     {file_entry("a.txt", "new a\n")},
     19,
     {},
     {},
     {},
     {},
     Archive::kUnsigned},
    {"ProductInfoChangedAfterSigning",
     "add \"a.txt\"\n",
     {file_entry("a.txt", "new a\n")},
     19,
     {},
     {},
     {},
     {},
     Archive::kResignedInfo},
    {"MissingArchive", "", {}, 6, {}, {}, {}, {}, Archive::kMissing},
    {"ChannelNotAccepted",
     "add \"a.txt\"\n",
     {file_entry("a.txt", "new a\n")},
     22,
     {},
     {},
     {file_entry("update-settings.ini", "[Settings]\nACCEPTED_ZEK_CHANNEL_IDS=beta nightly\n")},
     {"release", "64.0"}},
    {"OlderThanTheApplication",
     "add \"a.txt\"\n",
     {file_entry("a.txt", "new a\n")},
     23,
     {},
     {},
     {},
     {"release", "62.0"}},
    {"PathWithParent",
     "add \"../x\"\n",
     {},
     5,
     {"get_valid_path: paths must not contain '..': ../x"}},
    {"AbsolutePath", "add \"/etc/x\"\n", {}, 5, {"get_valid_path: path must be relative: /etc/x"}},
    {"NameWithTwoDots",
     "add \"a..b\"\n",
     {},
     5,
     {"get_valid_path: paths must not contain '..': a..b"}},
    {"PathOf1024Bytes",
     "add \"" + kLongName + "\"\n",
     {},
     5,
     {"get_valid_path: path is too long: " + kLongName}},
    {"UnknownToken", "frobnicate \"a.txt\"\n", {}, 5, {"DoUpdate: unknown token: frobnicate"}},
    {"TypeAfterTheFirstLine",
     "add \"a.txt\"\ntype \"complete\"\n",
     {},
     5,
     {"DoUpdate: unknown token: type"}},
    {"BlankLine", "add \"a.txt\"\n \t \n", {}, 5, {"DoUpdate: token not found in manifest"}},
    {"RecursiveRemovalWithoutSlash", "rmrfdir \"somedir\"\n", {}, 5, {}},
    {"EmptyManifest", "", {}, 1, {"empty action list"}},
    {"CommentsOnly", "# nothing\r\n\r\n#more\n", {}, 1, {"empty action list"}},
    {"RemoveFileThatIsADirectory",
     "add \"a.txt\"\nremove \"b.txt\"\nremove \"somedir\"\nadd \"x\"\n",
     {file_entry("a.txt", "new a\n"), file_entry("x", "x\n")},
     47,
     {"PREPARE ADD a.txt", "PREPARE REMOVEFILE b.txt", "PREPARE REMOVEFILE somedir",
      "path present, but not a file: {I}/somedir"}},
    {"RemoveDirThatIsAFile",
     "rmdir \"notadir/\"\n",
     {},
     46,
     {"PREPARE REMOVEDIR notadir/", "path present, but not a directory: notadir"}},
    {"MissingItemAfterReplacingAFile",
     "add \"a.txt\"\nadd \"missing.txt\"\n",
     {file_entry("a.txt", "new a\n")},
     6,
     {"PREPARE ADD a.txt", "PREPARE ADD missing.txt", "EXECUTE ADD a.txt",
      "EXECUTE ADD missing.txt", "### execution failed", "FINISH ADD a.txt",
      "FINISH ADD missing.txt",
      "backup_restore: backup file doesn't exist: missing.txt.qel-backup"}},
    {"PatchSourceOfOtherSize",
     "patch \"c.patch\" \"c.bin\"\n",
     {},
     2,
     {"PREPARE PATCH c.bin", "EXECUTE PATCH c.bin",
      "LoadSourceFile: destination file size " + std::to_string(kOldLibrary.size()) +
          " does not match expected size " + std::to_string(kOldLibrary.size() + 1),
      "LoadSourceFile failed", "### execution failed", "FINISH PATCH c.bin",
      "backup_restore: backup file doesn't exist: c.bin.qel-backup"},
     {{"c.patch", kOldLibrary + "!", kNewLibrary}}},
    {"PatchSourceWithOtherCrc",
     "patch \"c.patch\" \"c.bin\"\n",
     {},
     4,
     {"PREPARE PATCH c.bin", "EXECUTE PATCH c.bin",
      "LoadSourceFile: destination file crc {CRC} does not match expected crc {EXPECTED_CRC}",
      "LoadSourceFile failed", "### execution failed", "FINISH PATCH c.bin",
      "backup_restore: backup file doesn't exist: c.bin.qel-backup"},
     {{"c.patch", kOldLibraryChanged, kNewLibrary}}},
    // The corrupt patch fails after the add, the removal and the patch itself moved their files
    // aside: all three come back.
    {"CorruptPatchRestoresEveryFile",
     "add \"a.txt\"\nremove \"b.txt\"\npatch \"c.patch\" \"c.bin\"\n",
     {file_entry("a.txt", "new a\n")},
     41,
     {"PREPARE ADD a.txt", "PREPARE REMOVEFILE b.txt", "PREPARE PATCH c.bin", "EXECUTE ADD a.txt",
      "EXECUTE REMOVEFILE b.txt", "EXECUTE PATCH c.bin", "### execution failed", "FINISH ADD a.txt",
      "FINISH REMOVEFILE b.txt", "FINISH PATCH c.bin"},
     {{"c.patch", kOldLibrary, kNewLibrary, true}}},
};

// Casts the CRC to int32 before printing it, so 0xFFFFFFFF prints as "-1".
std::string signed_int(std::uint32_t value) {
  return std::to_string(static_cast<std::int32_t>(value));
}

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class FailureTest : public UpdaterTest, public ::testing::WithParamInterface<Failure> {
 protected:
  // The archive of the case in the patch directory.
  void write_archive(const Failure& failure, const Tree& items) {
    // A missing archive writes nothing, so the patch directory holds no archive at all.
    if (failure.archive == Archive::kMissing) return;
    // The last argument signs the archive in every case except kUnsigned.
    ws_.write_archive(failure.manifest, items, failure.info, failure.archive != Archive::kUnsigned);
    // For kResignedInfo, the signature is exported, the channel and version (65.0) are rewritten,
    // and the earlier signature is put back, so it was made over other information.
    if (failure.archive != Archive::kResignedInfo) return;
    const std::string archive = ws_.patch_dir() + "/update.zek";
    const std::string signature = ws_.path("signature.b64");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"export-signature", archive, signature},
          {"set-info", archive, archive, "--channel", failure.info.channel, "--version", "65.0"},
          {"import-signature", archive, archive, "--signature", signature}}) {
      RunResult result = run_program(ZEKTOOL_PROGRAM, command);
      ASSERT_EQ(result.exit_code, 0) << result.err;
    }
  }
};

TEST_P(FailureTest, EndsWithItsStatusAndTheInstallationUnchanged) {
  const Failure& failure = GetParam();
  Tree install = kInstall;
  // Extra files, such as the channel case's update-settings.ini, go in before the snapshot, so
  // "before" includes them.
  install.insert(install.end(), failure.extra_install.begin(), failure.extra_install.end());
  make_tree(ws_.install_dir(), install);
  Tree items = failure.items;
  std::string expected_crc;
  for (const PatchItem& patch : failure.patches) {
    std::string bytes = make_patch(patch.from, patch.to);
    // Four 0xff bytes overwrite the start of the first control triple, right after the header, so
    // it claims more bytes than the patch holds.
    if (patch.corrupt) bytes.replace(kPatchHeaderSize, 4, "\xff\xff\xff\xff");
    items.push_back(file_entry(patch.name, bytes));
    // {EXPECTED_CRC} comes from the patch's own header, so PatchSourceWithOtherCrc expects the CRC
    // of kOldLibraryChanged.
    expected_crc = signed_int(
        decode_patch_header(reinterpret_cast<const std::uint8_t*>(bytes.data())).source_crc32);
  }
  write_archive(failure, items);
  const Tree before = snapshot_tree(ws_.install_dir());

  RunResult result = run_in_place();

  const std::string code = std::to_string(failure.status);
  // Every failure exits with 1; the case's code appears only in the status file and the log.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ws_.status(), "failed: " + code + "\n");
  EXPECT_EQ(snapshot_tree(ws_.install_dir()), before);
  std::vector<std::string> log = log_header(ws_.install_dir());
  // {CRC} is the CRC of the installed c.bin, which every case installs as kOldLibrary.
  const std::string crc = signed_int(
      patch_crc32(reinterpret_cast<const std::uint8_t*>(kOldLibrary.data()), kOldLibrary.size()));
  for (const std::string& line : failure.log) {
    log.push_back(replace_all(
        replace_all(replace_all(line, "{I}", ws_.install_dir()), "{EXPECTED_CRC}", expected_crc),
        "{CRC}", crc));
  }
  log.insert(log.end(), {"failed: " + code, "calling QuitProgressUI"});
  EXPECT_EQ(ws_.log(), log_text(log));
}

// Each case's name becomes its test name, so names must stay unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(InPlace, FailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace update_test
