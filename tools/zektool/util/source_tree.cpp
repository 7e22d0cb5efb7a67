/*
 * Builds sorted lists of regular files and directories under a base directory without following
 * symbolic links. Collector::add uses lstat to send each path either into recursion over its
 * sorted children or to a file record. Any other file type throws. Names are normalized to
 * "/"-separated relative paths, and a set rejects a name produced twice. collect_source_files
 * checks each user path before adding it and returns only the files. scan_tree starts from "." and
 * also returns the directories it passed.
 */
#include "zektool/util/source_tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "zektool/util/failure.hpp"
#include "zektool/util/files.hpp"

namespace zektool {
namespace {

namespace fs = std::filesystem;

class Collector {
 public:
  explicit Collector(fs::path base) : base_(std::move(base)) {}

  void add(const fs::path& relative) {
    fs::path full = base_ / relative;
    struct stat info;
    // lstat reports a symbolic link as itself, so a link reaches the final else and is refused.
    if (lstat(full.c_str(), &info) != 0)
      throw Failure("cannot examine " + full.string() + ": " + system_error_text());
    if (S_ISDIR(info.st_mode)) {
      add_directory(relative, full);
    } else if (S_ISREG(info.st_mode)) {
      add_file(relative, full, info);
    } else {
      throw Failure("not a regular file or directory: " + full.string());
    }
  }

  std::vector<SourceFile> take() { return std::move(files_); }
  std::vector<std::string> take_directories() { return std::move(directories_); }

 private:
  void add_directory(const fs::path& relative, const fs::path& full) {
    std::vector<fs::path> children;
    std::error_code error;
    // The error_code overloads stop the loop at the first failure, which is then thrown below.
    for (fs::directory_iterator it(full, error), end; !error && it != end; it.increment(error)) {
      children.push_back(it->path().filename());
    }
    if (error) throw Failure("cannot read directory " + full.string() + ": " + error.message());
    // lexically_normal turns "a/./b" into "a/b", and the base itself stays ".", which is not
    // listed.
    std::string name = relative.lexically_normal().generic_string();
    if (name != ".") directories_.push_back(name);
    // Sorting makes the order independent of the order the directory happens to be read in.
    std::sort(children.begin(), children.end());
    // Children of the base directory itself are named without a leading "./".
    for (const fs::path& child : children) add(relative == "." ? child : relative / child);
  }

  void add_file(const fs::path& relative, const fs::path& full, const struct stat& info) {
    std::string name = relative.lexically_normal().generic_string();
    // For example, giving both "d" and "d/f" yields "d/f" twice and fails here.
    if (!names_.insert(name).second) throw Failure("item " + name + " is given more than once");
    // Only the low nine permission bits are kept. The size is the one seen now, not when the file
    // is read.
    files_.push_back({name, full.string(), static_cast<std::uint32_t>(info.st_mode & 0777),
                      static_cast<std::uint64_t>(info.st_size)});
  }

  fs::path base_;
  std::set<std::string> names_;
  std::vector<SourceFile> files_;
  std::vector<std::string> directories_;
};

void check_relative(const fs::path& path) {
  if (path.empty()) throw UsageError("an empty path was given");
  if (path.is_absolute())
    throw UsageError("path " + path.string() + " is absolute; give it relative to -C DIR");
  // Checked element by element, so "a/../b" is refused even though it stays below the base.
  for (const fs::path& part : path) {
    if (part == "..") throw UsageError("path " + path.string() + " leaves the base directory");
  }
}

}  // namespace

std::vector<SourceFile> collect_source_files(const std::string& base_dir,
                                             const std::vector<std::string>& paths) {
  Collector collector(base_dir);
  for (const std::string& path : paths) {
    check_relative(path);
    collector.add(path);
  }
  // The directories collected along the way are not returned here.
  return collector.take();
}

TreeListing scan_tree(const std::string& root) {
  Collector collector(root);
  // Starting at "." makes top-level children plain names such as "f", not "./f".
  collector.add(".");
  TreeListing listing;
  listing.files = collector.take();
  listing.directories = collector.take_directories();
  return listing;
}

}  // namespace zektool
