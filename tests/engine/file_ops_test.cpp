/*
 * Checks the engine's file operations on a scratch directory: single and recursive removal, parent
 * directory creation, renames, backups, opening with a forced mode, copies of files, links and
 * trees, and the 1024-byte path limit. Each test compares the returned status (test names give its
 * number, such as 6 for a read error and 7 for a write error) and the exact text captured by
 * LogCapture, which is empty on success. Links are never followed by removals, and a copy
 * reproduces them as links.
 */
#include "engine/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory and the captured log; paths are built relative to the
// scratch directory.
class FileOps : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  void make_dir(const std::string& name, mode_t mode = 0755) {
    fs::create_directories(path(name));
    // The mode is set after creation so the umask cannot change it; only the last component gets
    // it, while the parent directories keep create_directories' defaults.
    chmod(path(name).c_str(), mode);
  }
  void make_link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
  }

  TempDir dir_;
  LogCapture log_;
};

// Runs the test body with the scratch directory as the current directory.
class CurrentDirectory {
 public:
  // The previous directory is saved before changing, and the destructor restores it even when an
  // ASSERT leaves the test early.
  explicit CurrentDirectory(const std::string& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~CurrentDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// The logs print errno as a plain number, so expected lines are built the same way.
std::string errno_text(int error) { return std::to_string(error); }

// Removal

TEST_F(FileOps, RemoveOfAReadOnlyFileLeavesTheModeOfAnotherHardLink) {
  // A second hard link, which may lie outside the installation, shows the mode the file had
  // when it was removed: unlinking needs none of the file's own bits.
  write_file(path("ro"), "x", 0444);
  // The hard link keeps the file's data and mode visible after its other name is removed.
  ASSERT_EQ(link(path("ro").c_str(), path("other-link").c_str()), 0);
  EXPECT_EQ(ensure_remove(path("ro").c_str()), 0);
  EXPECT_FALSE(is_present(path("ro")));
  EXPECT_EQ(mode_of(path("other-link")), 0444);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(FileOps, RemoveOfALinkLeavesTheModeOfItsTarget) {
  make_dir("outside");
  write_file(path("outside/ro"), "x", 0444);
  make_link(path("outside/ro"), "link");
  EXPECT_EQ(ensure_remove(path("link").c_str()), 0);
  EXPECT_FALSE(is_present(path("link")));
  // Removing the link removes only the link; its target's 0444 mode is not touched.
  EXPECT_EQ(mode_of(path("outside/ro")), 0444);
}

TEST_F(FileOps, RemoveFailureReturnsTheCallsResult) {
  make_dir("full");
  write_file(path("full/f"), "x");
  // On failure the raw -1 of the call is returned, not a status code, and the log shows ENOTEMPTY.
  EXPECT_EQ(ensure_remove(path("full").c_str()), -1);
  EXPECT_EQ(log_.text(), "ensure_remove: failed to remove file: " + path("full") +
                             ", rv: -1, err: " + errno_text(ENOTEMPTY) + "\n");
}

TEST_F(FileOps, RemoveRecursiveRemovesATreeOfReadOnlyFiles) {
  make_dir("tree/a/b");
  write_file(path("tree/a/b/f"), "x", 0444);
  write_file(path("tree/g"), "y", 0400);
  // A relative link inside the tree is removed as an entry, together with files that have no write
  // bits.
  make_link("a/b/f", "tree/link");
  EXPECT_EQ(ensure_remove_recursive(path("tree").c_str(), false), 0);
  EXPECT_FALSE(is_present(path("tree")));
}

TEST_F(FileOps, RemoveRecursiveNeverFollowsLinks) {
  make_dir("outside");
  write_file(path("outside/keep"), "keep");
  make_link(path("outside"), "link-to-dir");
  make_dir("tree");
  make_link(path("outside"), "tree/inner-link");

  // A link to a directory is removed as a link, and a link inside the tree is not descended into,
  // so outside/keep survives both calls.
  EXPECT_EQ(ensure_remove_recursive(path("link-to-dir").c_str(), false), 0);
  EXPECT_FALSE(is_present(path("link-to-dir")));
  EXPECT_EQ(ensure_remove_recursive(path("tree").c_str(), false), 0);
  EXPECT_FALSE(is_present(path("tree")));
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
}

TEST_F(FileOps, RemoveRecursiveOfAMissingPathFailsSilently) {
  // A missing path returns -1 without logging.
  EXPECT_EQ(ensure_remove_recursive(path("absent").c_str(), false), -1);
  EXPECT_EQ(log_.text(), "");
}

// A tree with files and one entry deep enough that its path does not fit a path buffer: that
// entry cannot be removed, whoever runs the test. Files are added until at least one of them
// comes after the stuck entry in the directory's order, so that stopping there shows.
class RemoveWithStuckEntry : public FileOps {
 protected:
  void SetUp() override {
    make_dir("tree");
    std::string deep = "tree/deep";
    while (path(deep).size() < 1100) deep += "/" + std::string(200, 'd');
    make_dir(deep);
    write_file(path(deep + "/x"), "x");
    // At least three files, and more until the directory iterator lists one after "deep", so a
    // removal that stops at the stuck entry leaves a file behind.
    do {
      files_.push_back("tree/f" + std::to_string(files_.size()));
      write_file(path(files_.back()), "x");
    } while (files_.size() < 3 || !a_file_follows_the_stuck_entry());
  }

  bool a_file_follows_the_stuck_entry() const {
    bool stuck_seen = false;
    for (const auto& entry : fs::directory_iterator(path("tree"))) {
      if (stuck_seen) return true;
      // Set for the entry just read, so the next iteration returns true only when an entry
      // directly follows "deep".
      stuck_seen = entry.path().filename() == "deep";
    }
    return false;
  }

  std::size_t files_left() const {
    std::size_t left = 0;
    for (const std::string& file : files_) left += is_present(path(file)) ? 1 : 0;
    return left;
  }

  std::vector<std::string> files_;
};

TEST_F(RemoveWithStuckEntry, ContinuesPastTheEntryWhenAsked) {
  // With the continue flag set, every file is removed, the stuck entry remains, the result is
  // nonzero and the long path is logged.
  EXPECT_NE(ensure_remove_recursive(path("tree").c_str(), true), 0);
  EXPECT_EQ(files_left(), 0u);
  EXPECT_TRUE(is_present(path("tree/deep")));
  EXPECT_NE(log_.text().find("ensure_remove_recursive: path too long: "), std::string::npos);
}

TEST_F(RemoveWithStuckEntry, StopsAtTheEntryOtherwise) {
  EXPECT_NE(ensure_remove_recursive(path("tree").c_str(), false), 0);
  EXPECT_TRUE(is_present(path("tree/deep")));
  // Without the flag the removal stops at the stuck entry, leaving at least one file after it.
  EXPECT_GT(files_left(), 0u);
}

// Parent directories

TEST_F(FileOps, ParentDirsOfARelativePathAreCreatedWithMode0755) {
  const CurrentDirectory in_scratch(dir_.path());
  // The umask is fixed at 022 for the call and restored right after, so the created directories
  // come out 0755.
  const mode_t previous_umask = umask(022);
  EXPECT_EQ(ensure_parent_dir("a/b/c/file"), 0);
  umask(previous_umask);
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(path(dir)), 0755) << dir;
  // Only the parent directories are created, never the file itself.
  EXPECT_FALSE(is_present(path("a/b/c/file")));
  // A second call finds the directories and succeeds, and a path without a slash has no parent to
  // create.
  EXPECT_EQ(ensure_parent_dir("a/b/c/file"), 0);
  EXPECT_EQ(ensure_parent_dir("no-slash"), 0);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(FileOps, ParentDirBelowAFileFailsWith7) {
  write_file(path("blocker"), "x");
  // mkdir below a regular file fails with ENOTDIR, which is reported as status 7.
  EXPECT_EQ(ensure_parent_dir(path("blocker/x/file").c_str()), kStatusWriteError);
  EXPECT_EQ(log_.text(), "ensure_parent_dir: failed to create directory: " + path("blocker/x") +
                             ", err: " + errno_text(ENOTDIR) + "\n");
}

// Renames

TEST_F(FileOps, RenameReplacesAFileAndCreatesParents) {
  write_file(path("src"), "new");
  write_file(path("dst"), "old", 0444);
  // The destination is replaced even though it is read-only.
  EXPECT_EQ(rename_file(path("src").c_str(), path("dst").c_str(), false), 0);
  EXPECT_EQ(read_file(path("dst")), "new");
  EXPECT_FALSE(is_present(path("src")));

  // The missing x/y parents are created before the rename.
  EXPECT_EQ(rename_file(path("dst").c_str(), path("x/y/dst").c_str(), false), 0);
  EXPECT_EQ(read_file(path("x/y/dst")), "new");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(FileOps, RenameOverAnEmptyDirectoryReplacesIt) {
  write_file(path("src"), "new");
  make_dir("dst");
  EXPECT_EQ(rename_file(path("src").c_str(), path("dst").c_str(), false), 0);
  EXPECT_EQ(read_file(path("dst")), "new");
}

TEST_F(FileOps, RenameOverANonEmptyDirectoryFailsWith62) {
  write_file(path("src"), "new");
  make_dir("dst");
  write_file(path("dst/inside"), "x");
  // The non-empty directory cannot be removed, so the rename returns 62, keeps the source and logs
  // both the removal's failure and the rename's refusal in that order.
  EXPECT_EQ(rename_file(path("src").c_str(), path("dst").c_str(), false),
            kStatusDestinationNotRemovable);
  EXPECT_EQ(read_file(path("src")), "new");
  EXPECT_EQ(log_.text(), "ensure_remove: failed to remove file: " + path("dst") +
                             ", rv: -1, err: " + errno_text(ENOTEMPTY) +
                             "\nrename_file: destination file exists and could not be removed: " +
                             path("dst") + "\n");
}

TEST_F(FileOps, RenameOfAMissingSourceFailsWith6) {
  // The source's status is read first, so a missing source fails with 6 before anything else
  // happens.
  EXPECT_EQ(rename_file(path("absent").c_str(), path("dst").c_str(), false), kStatusReadError);
  EXPECT_EQ(log_.text(), "rename_file: failed to read file status info: " + path("absent") +
                             ", err: " + errno_text(ENOENT) + "\n");
}

TEST_F(FileOps, RenameOfADirectory) {
  make_dir("dir");
  write_file(path("dir/f"), "x");
  // Passing true lets a directory be renamed, which is logged before the rename.
  EXPECT_EQ(rename_file(path("dir").c_str(), path("moved").c_str(), true), 0);
  EXPECT_EQ(read_file(path("moved/f")), "x");
  EXPECT_EQ(log_.text(), "rename_file: proceeding to rename the directory\n");
}

TEST_F(FileOps, RenameOfNeitherFileNorDirectoryFailsWith48) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // A FIFO is neither a file nor a directory, so it is refused with 48 and left where it was.
  EXPECT_EQ(rename_file(path("fifo").c_str(), path("dst").c_str(), true),
            kStatusRenameNotFileOrDir);
  EXPECT_TRUE(is_present(path("fifo")));
  EXPECT_EQ(log_.text().rfind("rename_file: path present, but not a file: " + path("fifo"), 0), 0u);
}

TEST_F(FileOps, RenameThatTheSystemRefusesFailsWith7) {
  make_dir("dir");
  const std::string into_itself = path("dir/sub/moved");
  // The system refuses to move a directory into its own subdirectory with EINVAL, reported as 7.
  EXPECT_EQ(rename_file(path("dir").c_str(), into_itself.c_str(), true), kStatusWriteError);
  EXPECT_EQ(log_.text(),
            "rename_file: proceeding to rename the directory\n"
            "rename_file: failed to rename file - src: " +
                path("dir") + ", dst:" + into_itself + ", err: " + errno_text(EINVAL) + "\n");
}

// Backups

TEST_F(FileOps, BackupCreateMovesTheFileOverAStaleBackup) {
  make_dir("app");
  write_file(path("app/lib.so"), "original", 0755);
  write_file(path("app/lib.so.qel-backup"), "stale backup");
  // The stale backup is replaced, and the moved file keeps its 0755 mode while its original name
  // disappears.
  EXPECT_EQ(backup_create(path("app/lib.so").c_str()), 0);
  EXPECT_FALSE(is_present(path("app/lib.so")));
  EXPECT_EQ(read_file(path("app/lib.so.qel-backup")), "original");
  EXPECT_EQ(mode_of(path("app/lib.so.qel-backup")), 0755);
  EXPECT_EQ(log_.text(), "");
}

// Opening with a forced mode

struct OpenCase {
  const char* name;
  const char* fopen_mode;
  // The file is written with this mode before the call.
  int existing_mode;  // -1: no file there yet
  mode_t requested;   // permission bits of the file whose place the new one takes
  bool opens;
  int resulting_mode;  // -1: no file afterwards
};

// gtest prints a case by its name instead of its bytes.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class OpenAndSetModeTable : public FileOps, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenAndSetModeTable, OpensAndForcesTheMode) {
  const OpenCase& c = GetParam();
  if (c.existing_mode >= 0) write_file(path("f"), "content", c.existing_mode);
  {
    const UpdateResult<FileStream> stream =
        open_and_set_mode(path("f").c_str(), c.fopen_mode, S_IFREG | c.requested);
    EXPECT_EQ(stream.has_value(), c.opens);
  }
  EXPECT_EQ(mode_of(path("f")), c.resulting_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OpenAndSetModeTable,
    testing::Values(OpenCase{"new_0755", "wb", -1, 0755, true, 0755},
                    OpenCase{"new_0600", "wb", -1, 0600, true, 0600},
                    OpenCase{"new_0444", "wb", -1, 0444, true, 0444},
                    OpenCase{"read_only_file_rewritten", "wb+", 0444, 0640, true, 0640},
                    OpenCase{"update_mode", "rb+", 0600, 0755, true, 0755},
                    OpenCase{"reading_forces_nothing", "rb", 0600, 0755, true, 0600},
                    OpenCase{"reading_a_missing_file", "rb", -1, 0644, false, -1}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(FileOps, OpenAndSetModeForWritingRefusesAMissingDirectory) {
  EXPECT_EQ(open_and_set_mode(path("absent/f").c_str(), "wb", S_IFREG | 0644).status(),
            kStatusWriteError);
  // errno is left as the failed open set it.
  EXPECT_EQ(errno, ENOENT);
}

// Copies

// Lists a tree without following links: relative path → description of the entry.
std::vector<std::string> describe_tree(const std::string& root) {
  std::vector<std::string> entries;
  // The recursive iterator does not follow directory links, so a link's target is never listed
  // under it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string full = entry.path().string();
    // Entries are keyed by their path below root, so two trees with different roots compare equal.
    std::string line = full.substr(root.size()) + " mode " + std::to_string(mode_of(full));
    if (entry.is_symlink()) {
      line += " link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      line += " file " + read_file(full);
    } else if (entry.is_directory()) {
      line += " dir";
    }
    entries.push_back(line);
  }
  // Sorted because the iteration order of two directories need not match.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string upper_case(std::string text) {
  // Used to name the skipped directory in a different case from the one on disk.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(FileOps, CopyRecursiveCopiesLinksAsLinksAndModes) {
  const mode_t previous_umask = umask(022);
  make_dir("src/sub/empty");
  std::string big(100000, '\0');
  // Bytes vary with position: index 1 gives 7919 % 251 = 138.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  write_file(path("src/big"), big, 0640);
  write_file(path("src/sub/tool"), "#!/bin/sh\n", 0755);
  write_file(path("src/sub/read-only"), "ro", 0444);
  make_link("big", "src/link");
  make_link("../nowhere", "src/sub/dangling");
  make_link(path("src/sub"), "src/absolute-dir-link");
  make_dir("src/Skipped");
  write_file(path("src/Skipped/f"), "not copied");

  const std::string skipped = upper_case(path("src/skipped"));
  // The upper-case entry still skips src/Skipped, so the skip list is matched without regard to
  // case; a null pointer ends the list.
  const CopySkipList skip_list = {{skipped.c_str(), nullptr}};
  EXPECT_EQ(ensure_copy_recursive(path("src").c_str(), path("dst").c_str(), &skip_list), 0);
  umask(previous_umask);

  EXPECT_FALSE(is_present(path("dst/Skipped")));
  // The skipped directory is removed from the source so the two trees can be compared whole.
  fs::remove_all(path("src/Skipped"));
  // Modes, link targets, including the dangling and absolute ones, file contents and the empty
  // directory all match.
  EXPECT_EQ(describe_tree(path("dst")), describe_tree(path("src")));
  EXPECT_EQ(mode_of(path("src/sub/read-only")), 0444);  // the source is never changed
  EXPECT_EQ(log_.text(), "");
}

TEST_F(FileOps, CopyOfAReadOnlyFileLeavesTheSourceAsItWas) {
  write_file(path("ro"), "read only", 0444);
  EXPECT_EQ(ensure_copy(path("ro").c_str(), path("copy").c_str()), 0);
  EXPECT_EQ(mode_of(path("ro")), 0444);
  // The copy takes the source's 0444 mode, and the source keeps it.
  EXPECT_EQ(mode_of(path("copy")), 0444);
  EXPECT_EQ(read_file(path("copy")), "read only");
}

TEST_F(FileOps, CopyReplacesAReadOnlyDestination) {
  write_file(path("src"), "new", 0644);
  write_file(path("dst"), "older and longer", 0444);
  EXPECT_EQ(ensure_copy(path("src").c_str(), path("dst").c_str()), 0);
  // A shorter source replaces the longer read-only file completely and brings its own 0644 mode.
  EXPECT_EQ(read_file(path("dst")), "new");
  EXPECT_EQ(mode_of(path("dst")), 0644);
}

TEST_F(FileOps, CopyOfAMissingSourceFailsWith6) {
  EXPECT_EQ(ensure_copy(path("absent").c_str(), path("dst").c_str()), kStatusReadError);
  // The recursive copy reports a missing source with 6 as well, logged with its own line after the
  // single copy's.
  EXPECT_EQ(ensure_copy_recursive(path("absent").c_str(), path("dst").c_str(), nullptr),
            kStatusReadError);
  EXPECT_EQ(log_.text(), "ensure_copy: failed to read file status info: " + path("absent") +
                             ", err: " + errno_text(ENOENT) +
                             "\nensure_copy_recursive: path doesn't exist: " + path("absent") +
                             ", rv: -1, err: " + errno_text(ENOENT) + "\n");
}

TEST_F(FileOps, CopyIntoAMissingDirectoryFailsWith7) {
  write_file(path("src"), "x");
  // The destination's parent is not created, so opening it fails with ENOENT, reported as 7.
  EXPECT_EQ(ensure_copy(path("src").c_str(), path("absent/dst").c_str()), kStatusWriteError);
  EXPECT_EQ(log_.text(), "ensure_copy: failed to open the file for writing: " + path("absent/dst") +
                             ", err: " + errno_text(ENOENT) + "\n");
}

// Making the new link is a write: 7, as for any other file the copy cannot create.
TEST_F(FileOps, CopyOfALinkOverAnExistingEntryFailsWith7) {
  make_link("target", "link");
  write_file(path("taken"), "x");
  EXPECT_EQ(ensure_copy_symlink(path("link").c_str(), path("taken").c_str()), kStatusWriteError);
  // symlink refuses an existing name with EEXIST.
  EXPECT_EQ(log_.text(), "ensure_copy_symlink: failed to create the new link: " + path("taken") +
                             ", target: target err: " + errno_text(EEXIST) + "\n");
}

TEST_F(FileOps, CopyOfAnEmptyDirectoryIntoAnExistingOne) {
  make_dir("src");
  make_dir("dst");
  EXPECT_EQ(ensure_copy_recursive(path("src").c_str(), path("dst").c_str(), nullptr), 0);
  // An existing empty destination directory is accepted, and nothing is added to it.
  EXPECT_TRUE(fs::is_empty(path("dst")));
}

// Paths at the 1024-byte limit

TEST_F(FileOps, LinkTargetsUpTo1024BytesAreCopiedLongerOnesRefused) {
  const std::string fits(1024, 't');
  const std::string too_long(1025, 't');
  make_link(fits, "fits");
  make_link(too_long, "too-long");
  // A target of exactly 1024 bytes is copied whole.
  EXPECT_EQ(ensure_copy_symlink(path("fits").c_str(), path("fits-copy").c_str()), 0);
  EXPECT_EQ(fs::read_symlink(path("fits-copy")).string(), fits);
  EXPECT_EQ(ensure_copy_symlink(path("too-long").c_str(), path("cut").c_str()), kStatusReadError);
  // A longer target fails at reading with ENAMETOOLONG, and no link is made with a shortened
  // target.
  EXPECT_FALSE(is_present(path("cut")));
  EXPECT_EQ(log_.text(), "ensure_copy_symlink: failed to read the link: " + path("too-long") +
                             ", err: " + errno_text(ENAMETOOLONG) + "\n");
}

TEST_F(FileOps, PathsThatDoNotFitAreRefused) {
  const std::string long_dir = make_dir_of_length(dir_, 1013);
  const std::string file = long_dir + "/f";  // 1015 characters; its backup name needs 1026
  write_file(file, "kept");
  write_file(path("short"), "x");
  // 1013 + 1 + 10 = 1024 characters, which does not fit a 1024-byte buffer with its terminating
  // null.
  const std::string too_long = long_dir + "/" + std::string(10, 'n');  // 1024 characters

  // The backup name would be 1015 + 11 = 1026 characters, so the file is left where it was.
  EXPECT_EQ(backup_create(file.c_str()), kStatusWriteError);
  EXPECT_EQ(read_file(file), "kept");
  EXPECT_EQ(ensure_parent_dir((too_long + "/f").c_str()), kStatusWriteError);
  EXPECT_EQ(ensure_copy(path("short").c_str(), too_long.c_str()), kStatusWriteError);
  EXPECT_EQ(ensure_copy(too_long.c_str(), path("copy").c_str()), kStatusReadError);
  EXPECT_EQ(rename_file(path("short").c_str(), too_long.c_str(), false), kStatusWriteError);
  EXPECT_EQ(read_file(path("short")), "x");
  EXPECT_EQ(ensure_remove(too_long.c_str()), kStatusWriteError);
  // The path cut to 1023 characters was never created, so no operation went ahead with a shortened
  // path.
  EXPECT_FALSE(is_present(too_long.substr(0, 1023)));  // nothing was made of a cut path

  // Children whose built paths do not fit: a source entry, then a destination entry.
  write_file(long_dir + "/" + std::string(20, 'c'), "x");
  // The child's source path is 1013 + 1 + 20 = 1034 characters, so the copy fails on reading with
  // 6.
  EXPECT_EQ(ensure_copy_recursive(long_dir.c_str(), path("dst").c_str(), nullptr),
            kStatusReadError);
  make_dir("src");
  write_file(path("src/" + std::string(20, 'c')), "x");
  // Here the destination child, 1017 + 1 + 20 = 1038 characters, is the one that does not fit, so
  // the copy fails with 7.
  EXPECT_EQ(ensure_copy_recursive(path("src").c_str(), (long_dir + "/dst").c_str(), nullptr),
            kStatusWriteError);

  const std::string text = log_.text();
  // Each operation tried above logs its own "path too long" line.
  for (const char* operation : {"backup_create", "ensure_parent_dir", "ensure_copy",
                                "ensure_remove", "ensure_copy_recursive"}) {
    EXPECT_NE(text.find(std::string(operation) + ": path too long: "), std::string::npos)
        << operation;
  }
}

}  // namespace
