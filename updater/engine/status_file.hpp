// The status file "update.status" in the patch directory, through which the program that
// started the updater learns the outcome. It always holds exactly one text, written whole.
#pragma once

// Truncates the status file (creating the directories above it) and writes `text` without its
// NUL in one write. True only when the whole text was written.
bool write_update_status(const char* text);

// 0 writes "applied\n" in a staged update, else "succeeded\n"; any other code
// "failed: %d\n".
bool write_update_status(int code);
