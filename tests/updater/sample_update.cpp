/*
 * Builds one sample update and keeps its pieces consistent: the old and new installation trees,
 * the manifest that turns one into the other, and the archive items that the manifest names. All
 * of them come from the same constants and part-number helpers. Each data part's fate follows from
 * its number, and the three builders list the same number sets. sample_archive_bytes packs the
 * manifest and items into an archive once and keeps its bytes for the rest of the program. The
 * snapshot helpers at the end compare trees, drop a subtree or re-root one.
 */
#include "sample_update.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include "binary_like.hpp"
#include "temp_dir.hpp"

namespace update_test {
namespace {

std::string notes(int lines) {
  std::string text;
  for (int line = 0; line < lines; ++line) {
    text += "line " + std::to_string(line) + " of the notes\n";
  }
  return text;
}

// part_name(3) is "data/part-3.bin". The trees, the manifest and the archive items all build names
// through this one function, so they always agree.
std::string part_name(int number) { return "data/part-" + std::to_string(number) + ".bin"; }

// The patches in sample_archive_items are made from these same old values, so they apply only
// because the old tree installs exactly these bytes.
const std::string kOldCore = binary_like_bytes(40 * 1024, 2);
const std::string kNewCore = rebuilt_binary(kOldCore);
const std::string kOldReadme = notes(60);
// The new readme is the old text plus one short line, so its patch is a small text patch.
const std::string kNewReadme = notes(60) + "one more\n";
const std::string kNewTool = binary_like_bytes(6000, 11);
const std::string kPlugin = binary_like_bytes(8192, 12);
const std::string kNewConfig = binary_like_bytes(300 * 1024, 13);  // more than one write

// Parts 0 to 2 are patched, 3 and 4 added over, 5 removed, 6 and 7 left alone, 8 is new.
std::string old_part(int number) { return binary_like_bytes(16 * 1024, 40 + number); }
// Parts 0 to 2 are rebuilt from their own old bytes so that a binary patch can turn one into the
// other. Any other part is fresh 12 KiB data seeded with 60 plus its number, so part 8 uses seed
// 68; old_part seeds with 40 plus the number.
std::string new_part(int number) {
  return number <= 2 ? rebuilt_binary(old_part(number)) : binary_like_bytes(12 * 1024, 60 + number);
}

// The entries that are identical before and after the update. The manifest never names them, so
// both trees start from this list.
Tree common_entries() {
  Tree entries = {dir_entry("etc", 0750), symlink_entry("lib/libcore.so.1", "libcore.so"),
                  file_entry("readonly.txt", "read only, left alone\n", 0444),
                  file_entry("updates/last-update.log", "previous run\n")};
  for (int number : {6, 7}) entries.push_back(file_entry(part_name(number), old_part(number)));
  return entries;
}

}  // namespace

// The old installation adds the files that the update replaces, patches or removes to the common
// entries, including both obsolete files and parts 0 to 5.
Tree sample_old_tree() {
  Tree entries = common_entries();
  entries.insert(entries.end(), {file_entry("etc/config", binary_like_bytes(8192, 3), 0640),
                                 file_entry("bin/tool", binary_like_bytes(4096, 1), 0755),
                                 file_entry("lib/libcore.so", kOldCore, 0644),
                                 file_entry("share/doc/readme.txt", kOldReadme, 0444),
                                 file_entry("obsolete/old.txt", "to be removed\n", 0600),
                                 file_entry("obsolete/older.txt", "to be removed too\n", 0600)});
  for (int number = 0; number <= 5; ++number) {
    entries.push_back(file_entry(part_name(number), old_part(number)));
  }
  return expected_tree(entries);
}

// The new installation keeps the common entries and has no obsolete files, no part 5, a plugin
// under new directories and the grown config.
Tree sample_new_tree() {
  Tree entries = common_entries();
  entries.insert(entries.end(), {file_entry("etc/config", kNewConfig, 0640),
                                 file_entry("bin/tool", kNewTool, 0755),
                                 file_entry("lib/libcore.so", kNewCore, 0644),
                                 file_entry("share/doc/readme.txt", kNewReadme, 0444),
                                 file_entry("plugins/extra/plugin.so", kPlugin, 0755)});
  // Part 8 appears only in the new tree, the manifest's add lines and the archive items.
  for (int number : {0, 1, 2, 3, 4, 8}) {
    entries.push_back(file_entry(part_name(number), new_part(number), 0644));
  }
  return expected_tree(entries);
}

// The type line comes first; update_test shows a type line after the first line is refused as an
// unknown token. Patch lines name the archive item first and the target second, and rmdir follows
// both removals of the files it held.
std::string sample_manifest() {
  std::string manifest =
      "type \"partial\"\n"
      "add \"bin/tool\"\n"
      "patch \"lib/libcore.so.patch\" \"lib/libcore.so\"\n"
      "remove \"obsolete/old.txt\"\n"
      "remove \"obsolete/older.txt\"\n"
      "rmdir \"obsolete/\"\n"
      "add \"plugins/extra/plugin.so\"\n";
  // For part 0 this appends: patch "data/part-0.bin.patch" "data/part-0.bin".
  for (int number = 0; number <= 2; ++number) {
    const std::string name = part_name(number);
    manifest += "patch \"" + name + ".patch\" \"" + name + "\"\n";
  }
  for (int number : {3, 4, 8}) manifest += "add \"" + part_name(number) + "\"\n";
  manifest += "remove \"" + part_name(5) + "\"\n";
  // etc/config is the last file added over an existing one, which the kBeforeTheCommit kill point
  // in update_scene.hpp relies on.
  manifest +=
      "patch \"share/doc/readme.txt.patch\" \"share/doc/readme.txt\"\n"
      "add \"etc/config\"\n";
  return manifest;
}

// One item for each add and patch line of the manifest, under the same name. Remove and rmdir
// lines need no item.
Tree sample_archive_items() {
  Tree items = {file_entry("bin/tool", kNewTool, 0755),
                file_entry("lib/libcore.so.patch", make_patch(kOldCore, kNewCore)),
                file_entry("plugins/extra/plugin.so", kPlugin, 0755),
                file_entry("share/doc/readme.txt.patch", make_patch(kOldReadme, kNewReadme)),
                file_entry("etc/config", kNewConfig, 0640)};
  for (int number = 0; number <= 2; ++number) {
    items.push_back(
        file_entry(part_name(number) + ".patch", make_patch(old_part(number), new_part(number))));
  }
  for (int number : {3, 4, 8}) items.push_back(file_entry(part_name(number), new_part(number)));
  return items;
}

// The lambda runs once, on the first call. The archive's bytes are read back while the scratch
// directory is still in scope, and read_optional's result is dereferenced on the expectation that
// the file was written.
const std::string& sample_archive_bytes() {
  static const std::string bytes = [] {
    TempDir scratch;
    make_update_archive(scratch.file("update.zek"), sample_manifest(), sample_archive_items());
    return *read_optional(scratch.file("update.zek"));
  }();
  return bytes;
}

std::string tree_differences(const Tree& expected, const Tree& actual) {
  // Summarises an entry without its contents; an absent side is described as "nothing".
  auto describe = [](const TreeEntry* entry) {
    if (entry == nullptr) return std::string("nothing");
    std::ostringstream out;
    out << kind_name(entry->kind) << ' ' << std::oct << entry->mode << std::dec;
    if (entry->kind == TreeEntry::Kind::kFile) {
      // Counting zero bytes lets a file of the right size but zero-filled show up as different.
      auto zeros = std::count(entry->data.begin(), entry->data.end(), '\0');
      out << ", " << entry->data.size() << " bytes";
      if (zeros != 0) out << " (" << zeros << " zero)";
    }
    if (entry->kind == TreeEntry::Kind::kSymlink) out << " -> " << entry->data;
    return out.str();
  };
  // An ordered map pairs each path with its expected and actual entry, so lines come out sorted by
  // path. A path found on one side only keeps nullptr on the other.
  std::map<std::string, std::pair<const TreeEntry*, const TreeEntry*>> paths;
  for (const TreeEntry& entry : expected) paths[entry.path].first = &entry;
  for (const TreeEntry& entry : actual) paths[entry.path].second = &entry;
  std::ostringstream out;
  for (const auto& [path, entries] : paths) {
    const auto& [wanted, found] = entries;
    // Matching entries print nothing, so identical trees give an empty string.
    if (wanted != nullptr && found != nullptr && *wanted == *found) continue;
    out << "      " << path << ": expected " << describe(wanted);
    // When kind, mode, size and zero count all match but the entries still differ, only the
    // contents differ, and the line says so rather than repeating the same description.
    if (wanted != nullptr && found != nullptr && describe(wanted) == describe(found)) {
      out << ", found other contents\n";
    } else {
      out << ", found " << describe(found) << '\n';
    }
  }
  return out.str();
}

// The added "/" keeps a sibling such as "etcetera" when removing "etc". The tree is taken by value
// and returned filtered.
Tree without(Tree tree, const std::string& path) {
  std::erase_if(tree, [&path](const TreeEntry& entry) {
    return entry.path == path || entry.path.starts_with(path + "/");
  });
  return tree;
}

// The entry at `path` itself is left out; for example, with path "app", the entry "app/bin/tool"
// becomes "bin/tool".
Tree subtree(const Tree& tree, const std::string& path) {
  Tree result;
  for (const TreeEntry& entry : tree) {
    if (!entry.path.starts_with(path + "/")) continue;
    TreeEntry inner = entry;
    inner.path = entry.path.substr(path.size() + 1);
    result.push_back(inner);
  }
  return result;
}

}  // namespace update_test
