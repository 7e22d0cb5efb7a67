// The status file "update.status" in the patch directory, through which the program that
// started the updater learns the outcome. It always holds exactly one text, written whole.
#pragma once

#include "archive/update_status.hpp"

// Replaces the status file whole with `text` (without its NUL), creating the directories above
// it: the text is written beside it, flushed to the disk and renamed over it, so that a reader
// never sees it empty or cut. 0 only when the whole text reached the file, else 7.
UpdateStatus write_update_status(const char* text);

// 0 writes "applied\n" in a staged update, else "succeeded\n"; any other code
// "failed: %d\n".
UpdateStatus write_update_status(UpdateStatus code);
