// An in-place update of several actions (adds over existing files, patches, a removal, an
// rmdir, a new file in new directories) broken at each step in turn by a real failure: a rename,
// open or write that fails (fault_shim.c, preloaded into the real updater), the file-size limit,
// a read-only directory and a full filesystem. Whatever the step, the installation must come out
// as it went in, byte for byte and with its permission bits, with no backup file left, and the
// status file must carry the failure's code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"
#include "binary_like.hpp"
#include "update_fixture.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

const std::string kReadme = [] {
  std::string text;
  for (int line = 0; line < 60; ++line) text += "line " + std::to_string(line) + " of the notes\n";
  return text;
}();

const std::string kOldCore = binary_like_bytes(280 * 1024, 2);     // patched in two writes
const std::string kNewConfig = binary_like_bytes(600 * 1024, 13);  // more than one 256 KiB write

const char kManifest[] =
    "type \"partial\"\n"
    "add \"bin/tool\"\n"
    "patch \"lib/libcore.so.patch\" \"lib/libcore.so\"\n"
    "remove \"obsolete/old.txt\"\n"
    "rmdir \"obsolete/\"\n"
    "add \"plugins/extra/plugin.so\"\n"
    "patch \"share/doc/readme.txt.patch\" \"share/doc/readme.txt\"\n"
    "add \"etc/config\"\n";

Tree installation() {
  return {dir_entry("etc", 0750),
          file_entry("etc/config", binary_like_bytes(8192, 3), 0640),
          file_entry("bin/tool", binary_like_bytes(4096, 1), 0755),
          file_entry("lib/libcore.so", kOldCore, 0644),
          symlink_entry("lib/libcore.so.1", "libcore.so"),
          file_entry("share/doc/readme.txt", kReadme, 0444),
          file_entry("obsolete/old.txt", "to be removed\n", 0600)};
}

Tree archive_items() {
  return {file_entry("bin/tool", binary_like_bytes(6000, 11), 0755),
          file_entry("lib/libcore.so.patch", make_patch(kOldCore, rebuilt_binary(kOldCore))),
          file_entry("plugins/extra/plugin.so", binary_like_bytes(8192, 12), 0755),
          file_entry("share/doc/readme.txt.patch", make_patch(kReadme, kReadme + "one more\n")),
          file_entry("etc/config", kNewConfig, 0640)};
}

// The directories that the add of plugins/extra/plugin.so creates. A failed update deletes the
// files it added but leaves the directories it made for them.

// Paths whose entries differ between two snapshots, one a line, without file contents.
std::string differences(const Tree& expected, const Tree& actual) {
  std::ostringstream out;
  auto describe = [&out](const char* side, const TreeEntry& entry) {
    out << side << ' ' << entry.path << " kind " << static_cast<int>(entry.kind) << " mode "
        << std::oct << entry.mode << std::dec << " bytes " << entry.data.size() << '\n';
  };
  for (const TreeEntry& entry : expected) {
    bool same = std::find(actual.begin(), actual.end(), entry) != actual.end();
    if (!same) describe("expected", entry);
  }
  for (const TreeEntry& entry : actual) {
    bool same = std::find(expected.begin(), expected.end(), entry) != expected.end();
    if (!same) describe("actual", entry);
  }
  return out.str();
}

enum class Cause { kShim, kFileSizeLimit, kReadOnlyDirectory, kFullFilesystem };

struct FaultCase {
  const char* name;
  Cause cause;
  const char* call;   // kShim: "rename", "open" or "write"
  const char* path;   // kShim: the file whose call fails; kReadOnlyDirectory: the directory
  int at;             // kShim: which of that file's calls fails, from 1
  const char* error;  // kShim: the errno it fails with
  long bytes;         // kFileSizeLimit: the limit; kFullFilesystem: the filesystem's size
  int expected_code;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

// The actions run in manifest order: bin/tool, lib/libcore.so, obsolete/old.txt, obsolete/,
// plugins/extra/plugin.so, share/doc/readme.txt, etc/config.
const FaultCase kCases[] = {
    {"BackupOfFirstAdd", Cause::kShim, "rename", "bin/tool", 1, "ENOSPC", 0, kStatusWriteError},
    {"BackupOfPatchedFile", Cause::kShim, "rename", "lib/libcore.so", 1, "EIO", 0,
     kStatusWriteError},
    {"BackupOfRemovedFile", Cause::kShim, "rename", "obsolete/old.txt", 1, "EACCES", 0,
     kStatusWriteError},
    {"BackupOfLastPatchedFile", Cause::kShim, "rename", "share/doc/readme.txt", 1, "EROFS", 0,
     kStatusWriteError},
    {"BackupOfLastAdd", Cause::kShim, "rename", "etc/config", 1, "ENOSPC", 0, kStatusWriteError},
    {"OpenOfFileToPatch", Cause::kShim, "open", "lib/libcore.so", 1, "EIO", 0, kStatusReadError},
    {"OpenOfPatchedFile", Cause::kShim, "open", "lib/libcore.so", 2, "ENOSPC", 0,
     kStatusPatchedFileNotCreated},
    {"OpenOfNewFileInNewDirectories", Cause::kShim, "open", "plugins/extra/plugin.so", 1, "ENOSPC",
     0, kStatusWriteError},
    {"OpenOfReplacingFile", Cause::kShim, "open", "etc/config", 1, "EACCES", 0, kStatusWriteError},
    {"FirstWriteOfPatchedFile", Cause::kShim, "write", "lib/libcore.so", 1, "EIO", 0,
     kStatusPatchWriteFailed},
    {"LaterWriteOfPatchedFile", Cause::kShim, "write", "lib/libcore.so", 2, "ENOSPC", 0,
     kStatusPatchWriteFailed},
    {"FirstWriteOfNewFile", Cause::kShim, "write", "plugins/extra/plugin.so", 1, "ENOSPC", 0,
     kStatusExtractWriteFailed},
    {"SecondWriteOfReplacingFile", Cause::kShim, "write", "etc/config", 2, "EDQUOT", 0,
     kStatusExtractWriteFailed},
    {"FileSizeLimit", Cause::kFileSizeLimit, nullptr, nullptr, 0, nullptr, 300 * 1024,
     kStatusExtractWriteFailed},
    {"ReadOnlyDirectory", Cause::kReadOnlyDirectory, nullptr, "share/doc", 0, nullptr, 0,
     kStatusWriteError},
    {"FullFilesystem", Cause::kFullFilesystem, nullptr, nullptr, 0, nullptr, 1024 * 1024,
     kStatusExtractWriteFailed},
};

// Run in a private user and mount namespace: mounts a tmpfs of the given size, copies the
// installation onto it, mounts it over the installation, runs the update there and copies the
// outcome back.
const char kOnSmallFilesystem[] = R"(small=$1 install=$2 patch=$3 updater=$4 size=$5
mount -t tmpfs -o size="$size" tmpfs "$small"
cp -a "$install/." "$small/"
mount --bind "$small" "$install"
"$updater" "$patch" "$install" "$install" || true
umount "$install"
find "$install" -mindepth 1 -delete
cp -a "$small/." "$install/"
)";

bool namespaces_available() {
  return run_program("/usr/bin/unshare", {"-rm", "/bin/true"}).exit_code == 0;
}

class RollbackTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    TempDir scratch;
    make_update_archive(scratch.file("update.zek"), kManifest, archive_items());
    archive_ = new std::string(*read_optional(scratch.file("update.zek")));
  }
  static void TearDownTestSuite() {
    delete archive_;
    archive_ = nullptr;
  }

  void SetUp() override {
    saved_mask_ = umask(022);
    install_ = fs::canonical(workspace_.install_dir()).string();
    make_tree(install_, installation());
    write_bytes(workspace_.patch_dir() + "/update.zek", *archive_);
  }
  void TearDown() override { umask(saved_mask_); }

  RunResult run_with_fault(const FaultCase& fault) {
    const std::string updater = UPDATER_PROGRAM;
    const std::string patch = workspace_.patch_dir();
    switch (fault.cause) {
      case Cause::kShim:
        return run_updater(
            {patch, install_, install_},
            {"LD_PRELOAD=" FAULT_SHIM_PATH, std::string("FAULT_CALL=") + fault.call,
             "FAULT_PATH=" + install_ + "/" + fault.path, "FAULT_AT=" + std::to_string(fault.at),
             std::string("FAULT_ERRNO=") + fault.error, "FAULT_REPORT=" + report_path(),
             "ASAN_OPTIONS=verify_asan_link_order=0"});
      case Cause::kFileSizeLimit:
        // SIGXFSZ ignored, so that a write past the limit fails with EFBIG instead of killing.
        return run_program("/bin/sh",
                           {"-c", "trap '' XFSZ; exec prlimit --fsize=\"$0\" \"$@\"",
                            std::to_string(fault.bytes), updater, patch, install_, install_});
      case Cause::kReadOnlyDirectory: {
        const std::string directory = install_ + "/" + fault.path;
        chmod(directory.c_str(), 0555);
        RunResult result = run_updater({patch, install_, install_});
        chmod(directory.c_str(), 0755);
        return result;
      }
      case Cause::kFullFilesystem: {
        const std::string small = workspace_.path("small");
        fs::create_directory(small);
        return run_program("/usr/bin/unshare",
                           {"-rm", "/bin/sh", "-ec", kOnSmallFilesystem, "sh", small, install_,
                            patch, updater, std::to_string(fault.bytes)});
      }
    }
    return {};
  }

  std::string report_path() const { return workspace_.path("fault-report"); }

  static std::string* archive_;
  UpdateWorkspace workspace_;
  std::string install_;
  mode_t saved_mask_ = 022;
};

std::string* RollbackTest::archive_ = nullptr;

TEST_F(RollbackTest, WithoutFaultTheUpdateApplies) {
  RunResult result = run_updater({workspace_.patch_dir(), install_, install_});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(workspace_.status(), "succeeded\n") << workspace_.log().value_or("");
  Tree expected =
      expected_tree({dir_entry("etc", 0750), file_entry("etc/config", kNewConfig, 0640),
                     file_entry("bin/tool", binary_like_bytes(6000, 11), 0755),
                     file_entry("lib/libcore.so", rebuilt_binary(kOldCore), 0644),
                     symlink_entry("lib/libcore.so.1", "libcore.so"),
                     file_entry("plugins/extra/plugin.so", binary_like_bytes(8192, 12), 0755),
                     file_entry("share/doc/readme.txt", kReadme + "one more\n", 0444)});
  Tree actual = snapshot_tree(install_);
  EXPECT_TRUE(actual == expected) << differences(expected, actual);
}

TEST_P(RollbackTest, LeavesTheInstallationAsItWas) {
  const FaultCase& fault = GetParam();
  if (fault.cause == Cause::kReadOnlyDirectory && geteuid() == 0) {
    GTEST_SKIP() << "running as root, for whom a read-only directory denies nothing";
  }
  if (fault.cause == Cause::kFullFilesystem && !namespaces_available()) {
    GTEST_SKIP() << "no user and mount namespaces here: a small filesystem needs root to mount";
  }
  Tree before = snapshot_tree(install_);

  RunResult result = run_with_fault(fault);

  std::string log = workspace_.log().value_or("");
  EXPECT_EQ(workspace_.status(), "failed: " + std::to_string(fault.expected_code) + "\n")
      << log << result.err;
  EXPECT_NE(log.find("### execution failed"), std::string::npos) << log;
  if (fault.cause == Cause::kShim) {
    EXPECT_TRUE(read_optional(report_path()).has_value()) << "the fault never happened";
  }
  Tree after = snapshot_tree(install_);
  EXPECT_TRUE(after == before) << differences(before, after);
  for (const TreeEntry& entry : after) {
    EXPECT_FALSE(entry.path.ends_with(file_names::kBackupSuffix)) << entry.path;
  }
}

INSTANTIATE_TEST_SUITE_P(EachStep, RollbackTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace update_test
