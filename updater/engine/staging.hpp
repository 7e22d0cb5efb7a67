// The staged update and the replace request, a pair of modes: the staged update builds the
// updated copy in the working directory and leaves the installation alone; a later replace
// request swaps the copy ("updated" inside the installation) in.
//
// The installation's path names a whole tree at every instant, the old one or the new one: the
// replace request moves the copy into a folder of its own, "<install>.bak" (marked as the
// updater's with ".qel-replace"; the folder is made as "<install>.bak.new" and renamed into place
// once it holds the mark), and exchanges the copy with the installation in one step. A staged
// copy counts only once it is marked complete, which the staged update does as its very last
// step; a replace request refuses a copy without the mark. A run that finds the marked
// "<install>.bak" of an interrupted replace request first finishes it (the swap was made) or
// undoes it (it was not). A folder "<install>.bak" without the mark is never touched.
#pragma once

#include "archive/update_status.hpp"

// Removes the staged copy at `copy`, its completion mark first and on the disk before anything
// else goes, so that a removal cut short never leaves a part of a copy that counts as complete.
// 0, or 7 when the mark cannot be removed or flushed (logged; the copy then stays as it was).
UpdateStatus discard_staged_copy(const char* copy);

// Copies the installation into the working directory, leaving out "updated", "updates/0" and
// the journal of the installation (letter case ignored). 0 or the copy's failure code; 7 when
// the working directory still holds the mark of an earlier copy that could not be discarded.
UpdateStatus stage_copy();

// Flushes the staged copy to the disk, then marks it complete. 0 or 7.
UpdateStatus mark_staged_copy_complete();

// Swaps the complete staged copy "<install_dir>/updated" in, carries over
// "updates/last-update.log" and removes the old tree. Sets update_succeeded and returns 0, or
// returns why the installation was left as it was: 6 (no complete copy), 62 (a folder
// "<install_dir>.bak" that the updater did not make is in the way) or 7 (a move failed).
UpdateStatus replace_install();

// After the final status: removes the emptied replace folder of a request whose swap was made
// and whose old tree is gone. Anything else is left for the next run.
void close_replace_request();

// Finishes or undoes a replace request that was interrupted, and logs what it did. `completed`
// tells whether that request had made its swap and no other complete copy waits: a replace
// request run again is then complete. 0 or 7.
UpdateStatus recover_interrupted_replace(bool* completed);
