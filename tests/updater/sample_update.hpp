// One realistic update of a small installation, shared by the tests that break a run (kills,
// concurrent runs, power cuts): files added over existing ones and into new directories, files
// patched (binary and text, read-only among them), files removed with the directory that held
// them, read-only and private modes, a link, and files that the update leaves alone. The old
// and new trees are given whole, so that a test compares an installation with either exactly.
#pragma once

#include <string>

#include "update_fixture.hpp"

namespace update_test {

// The installation before the update.
Tree sample_old_tree();

// The installation after it: what sample_old_tree() becomes under sample_manifest().
Tree sample_new_tree();

// The manifest of the update and the archive's other items (added files and patches).
std::string sample_manifest();
Tree sample_archive_items();

// The signed archive "update.zek" of the update, made once per test program.
const std::string& sample_archive_bytes();

// The paths whose entries differ between two snapshots, one a line with what was expected and
// what was found (kind, mode, size and how many zero bytes, never the contents), so that a
// failure says what is wrong without printing megabytes.
std::string tree_differences(const Tree& expected, const Tree& actual);

// `tree` without the entries at `path` and below it.
Tree without(Tree tree, const std::string& path);

// The entries of `tree` below `path`, with their paths made relative to it.
Tree subtree(const Tree& tree, const std::string& path);

}  // namespace update_test
