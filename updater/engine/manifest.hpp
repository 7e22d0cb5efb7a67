// The update manifest and the precomplete list: reading them whole, their line syntax, the
// path rule every manifest path must pass, and the expansion of a recursive directory removal.
//
// A manifest is a text of lines (CR and LF both end a line; empty lines are skipped). A line
// that begins with "#" is a comment. Any other line is a token, one blank or tab, and the
// token's arguments, each in double quotes. Only the first non-comment line may be the type
// line `type "complete"`, which puts the removals of the installation's "precomplete" list
// before every action of the manifest. Paths are relative, contain no "..", and their full
// target path fits a 1024-byte buffer.
#pragma once

#include <memory>

#include "engine/action.hpp"

// The whole file at `path` as a new NUL-terminated text, or null (logged, except when the
// buffer cannot be allocated). An empty file yields an empty text.
std::unique_ptr<char[]> GetManifestContents(const char* path);

// Takes the next double-quoted path from `*cursor` and checks it: relative, no ".." anywhere,
// a directory (`is_dir`) with a trailing "/" that is removed here, and a full target path of at
// most 1023 characters. The path (inside the text), or null after logging why not.
char* get_valid_path(char** cursor, bool is_dir);

// Turns the manifest text, split in place, into actions appended to `list`. The text must
// outlive the list: patch actions keep their item names in it. 0, or the first failure (5 for
// the syntax, or what the precomplete list or a recursive removal gave).
int parse_manifest(char* text, ActionList* list);

// Appends the removals of the "precomplete" list of the target directory. A missing list is
// logged and skipped (0); 5 for a line that does not parse.
int AddPreCompleteActions(ActionList* list);

// Appends a removal for everything inside the directory `dir` (relative, with its trailing "/")
// and for the directory itself, directories after their contents; symbolic links are removed,
// never followed. A missing directory adds nothing. 0, 5 or 42.
int add_dir_entries(const char* dir, ActionList* list);
