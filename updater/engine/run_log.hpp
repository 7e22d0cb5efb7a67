// The update log: one printf-style line per event of the whole run, without prefix or time
// stamp, collected in an anonymous temporary file and copied into the final file when the log
// is closed. Closing also runs as an exit handler, so an early exit still leaves the file.
// Lines written while the log is closed are dropped. Used by one thread at a time.
#pragma once

#include "archive/update_status.hpp"

// Opens the log for the final file "dir/name" when it is not open yet. The log stays closed
// when that path is empty or has 1024 characters or more, or when no temporary file can be
// made. A second call while the log is open does nothing.
void log_open(const char* dir, const char* name);

// Writes one formatted line and a line feed when the log is open.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies the collected lines into the final file (created with mode "wb+", truncating an
// earlier one) and closes the log. 0, or the status of what failed (6, 7, 13 or 61): the lines
// are then lost in part or whole. 0 when the log is not open.
UpdateStatus log_close();
