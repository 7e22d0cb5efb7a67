/*
 * Checks the new tree's listing and builds an UpdatePlan from both trees' listings. Each new file
 * is paired with the old file of the same name, unless the update is complete. Old files and
 * directories missing from the new tree become removals. The plan stores pointers into both
 * listings' file vectors, so those listings must outlive it and stay unchanged.
 */
#include "zektool/update/update_plan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "zektool/util/failure.hpp"

namespace zektool {
namespace {

// Absolute paths pass here; every other fault becomes a Failure naming the path.
void check_manifest_path(const std::string& path) {
  using manifest_format::PathFault;
  switch (manifest_format::check_path(path)) {
    case PathFault::kNone:
    case PathFault::kAbsolute:  // listings hold relative names only
      return;
    case PathFault::kParentReference:
      throw Failure("cannot name " + path + " in a manifest: the updater refuses any \"..\"");
    case PathFault::kUnquotable:
      throw Failure("cannot name \"" + path +
                    "\" in a manifest: paths there cannot hold a double quote or a line break");
    case PathFault::kTooLong:
      throw Failure("cannot name " + path + " in a manifest: longer than 1023 bytes");
  }
}

// Everything before the first "/", or the whole path when it has none; for example "a/b/c" gives
// "a".
std::string root_component(const std::string& path) { return path.substr(0, path.find('/')); }

// The trailing "/" keeps directory "ab" from counting a file "abc/x" as below it.
bool holds_a_file(const std::string& directory, const std::vector<SourceFile>& files) {
  const std::string prefix = directory + "/";
  return std::any_of(files.begin(), files.end(),
                     [&](const SourceFile& file) { return file.name.starts_with(prefix); });
}

void check_new_tree(const TreeListing& new_tree, const std::set<std::string>& old_directories,
                    bool complete) {
  for (const SourceFile& file : new_tree.files) {
    check_manifest_path(file.name);
    const std::string root = root_component(file.name);
    // A name that is itself reserved, or lies below a reserved one, such as "updatev3.patches/x",
    // is refused.
    if (root == kManifestItem || root == kPatchItemDirectory) {
      throw Failure(file.path + ": the name " + root + " is reserved for the update's own items");
    }
    if (old_directories.count(file.name) != 0) {
      throw Failure(file.path + " is a file where the old tree has a directory: an update " +
                    "cannot turn a directory into a file");
    }
  }
  for (const std::string& directory : new_tree.directories) {
    check_manifest_path(directory);
    if (complete && directory == kPrecompleteItem)
      throw Failure(
          "a complete update writes the file precomplete, but the new tree has a "
          "directory of that name");
    // An incremental update may keep an empty directory the old tree already has; only directories
    // it would have to create, or every directory in a complete update, need a file below them.
    if ((complete || old_directories.count(directory) == 0) &&
        !holds_a_file(directory, new_tree.files)) {
      throw Failure("directory " + directory + " of the new tree holds no file: an update " +
                    "cannot create an empty directory");
    }
  }
}

}  // namespace

std::string patch_item_name(const std::string& path) {
  return std::string(kPatchItemDirectory) + "/" + path;
}

std::vector<std::string> deepest_first(std::vector<std::string> directories) {
  // Depth is the number of "/" separators, so "a/b/c" (2) sorts before "a/b" (1), which sorts
  // before "a" and "b" (0, in name order).
  auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
  std::sort(directories.begin(), directories.end(),
            [&](const std::string& a, const std::string& b) {
              return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
            });
  return directories;
}

UpdatePlan plan_update(const TreeListing& old_tree, const TreeListing& new_tree, bool complete) {
  const std::set<std::string> old_directories(old_tree.directories.begin(),
                                              old_tree.directories.end());
  check_new_tree(new_tree, old_directories, complete);

  // Keyed by name, so the map iterates in name order; a repeated name keeps its last file.
  std::map<std::string, const SourceFile*> old_files;
  for (const SourceFile& file : old_tree.files) old_files[file.name] = &file;
  // A complete update always carries its own precomplete file.
  std::set<std::string> new_names;
  // Counting precomplete as a new name keeps an old precomplete file out of the removals.
  if (complete) new_names.insert(std::string(kPrecompleteItem));
  UpdatePlan plan;
  for (const SourceFile& file : new_tree.files) {
    new_names.insert(file.name);
    if (complete && file.name == kPrecompleteItem) continue;
    auto old = old_files.find(file.name);
    // A file new to the old tree, or any file of a complete update, gets a null counterpart.
    plan.files.push_back({&file, complete || old == old_files.end() ? nullptr : old->second});
  }
  std::sort(plan.files.begin(), plan.files.end(),
            [](const FileUpdate& a, const FileUpdate& b) { return a.file->name < b.file->name; });

  // Name order of the map carries over to removed_files; only names that will appear in the
  // manifest are checked.
  for (const auto& [name, file] : old_files) {
    if (new_names.count(name) != 0) continue;
    check_manifest_path(name);
    plan.removed_files.push_back(name);
  }
  const std::set<std::string> new_directories(new_tree.directories.begin(),
                                              new_tree.directories.end());
  std::vector<std::string> removed_directories;
  for (const std::string& directory : old_tree.directories) {
    if (new_directories.count(directory) != 0) continue;
    check_manifest_path(directory);
    removed_directories.push_back(directory);
  }
  // Deepest first, so the updater removes inner directories before the ones holding them.
  plan.removed_directories = deepest_first(std::move(removed_directories));
  return plan;
}

}  // namespace zektool
