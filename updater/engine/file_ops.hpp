// The updater's file operations on POSIX paths. Every failure is logged with the operation's
// own name (run_log.hpp) and returned as a status code (update_status.hpp). Paths that these
// functions build ("%s/%s", backup names) must fit a 1024-byte buffer; a path that would not
// fit is refused (6 for what is read, 7 for what is written), never cut short. Directories are
// created with mode 0755.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/file_names.hpp"


// Entries that a recursive copy leaves out: full source paths, compared without regard to case.
struct CopySkipList {
  const char* paths[2];
};

// Adds the owner-write bit (0200) when it is clear. A symbolic link is left alone and never
// followed. Failures ignored.
void make_owner_writable(const char* path);

// Makes the path owner-writable and removes it (a file, a link or an empty directory).
// 0, or the failed call's result (-1).
int ensure_remove(const char* path);

// Removes a tree without following symbolic links. With `continue_on_failure` the top level
// goes on past an entry that cannot be removed (children never do). 0, or -1; a missing path
// returns -1 without a message; a directory that cannot be opened returns 0.
int ensure_remove_recursive(const char* path, bool continue_on_failure);

// Creates every missing directory above the last "/" of `path`, from the root down, and
// appends each directory it created to `created` when given. 0 or 7.
int ensure_parent_dir(const char* path, std::vector<std::string>* created = nullptr);

// Renames `src` to `dst` after creating dst's parents and removing an existing dst.
// `allow_dirs` also lets directories be renamed. 0, 6, 7, 48 or 62.
int rename_file(const char* src, const char* dst, bool allow_dirs);

// Moves `path` to its backup name ("%s.qel-backup"). As rename_file.
int backup_create(const char* path);

// Moves the backup of `path` back; without a backup logs it with `rel_path` and returns 0.
int backup_restore(const char* path, const char* rel_path);

// Deletes the backup of `path` when there is one. Failures are logged only.
void backup_remove(const char* path);

// Opens `path` with fopen_mode; for a writing mode also forces the complete mode `mode` (as
// stat reports it) on the file and checks it. The open stream, or null.
std::FILE* open_and_set_mode(const char* path, const char* fopen_mode, mode_t mode);

// Copies a file (a symbolic link as a link) with the source's mode. 0, -1, 6, 7, 13 or 61.
int ensure_copy(const char* src, const char* dst);

// Creates a symbolic link `dst` with the target of the link `src`. 0 or 6.
int ensure_copy_symlink(const char* src, const char* dst);

// Copies a tree, links as links, leaving out the entries of `skip_list` (may be null).
// 0 or the first failure of the tree.
int ensure_copy_recursive(const char* src, const char* dst, const CopySkipList* skip_list);
