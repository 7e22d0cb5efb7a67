// The update manifest and the precomplete list: reading them whole, parsing their lines into
// actions, and the expansion of a recursive directory removal.
//
// The syntax and the path rule are those of archive/manifest_format.hpp. The type line
// `type "complete"` puts the removals of the installation's "precomplete" list before every
// action of the manifest.
#pragma once

#include <memory>

#include "engine/action.hpp"
#include "engine/action_arguments.hpp"  // get_valid_path, the rule every manifest path passes

// The whole file at `path` as a new NUL-terminated text, or null (logged, except when the
// buffer cannot be allocated). An empty file yields an empty text.
std::unique_ptr<char[]> GetManifestContents(const char* path);

// Turns the manifest text, split in place, into actions appended to `list`. The text must
// outlive the list: patch actions keep their item names in it. 0, or the first failure (5 for
// the syntax, or what the precomplete list or a recursive removal gave).
UpdateStatus parse_manifest(char* text, ActionList* list);

// Appends the removals of the "precomplete" list of the target directory. A list that is missing
// or cannot be read is logged and skipped (0); 5 for a line that does not parse, or for a list
// reached through a link that leads outside the target directory.
UpdateStatus AddPreCompleteActions(ActionList* list);

// Appends a removal for everything inside the directory `dir` (relative, with its trailing "/")
// and for the directory itself, directories after their contents; symbolic links are removed,
// never followed, and a directory on another file system is not entered. A missing directory
// adds nothing. 0, 5 (also for a way to `dir` that leads outside the target directory) or 42.
UpdateStatus add_dir_entries(const char* dir, ActionList* list);
