// The staged update and the replace request, a pair of modes: the staged update builds the
// updated copy in the working directory and leaves the installation alone; a later replace
// request swaps the copy ("updated" inside the installation) in with two directory renames.
#pragma once

// Copies the installation into the working directory, leaving out "updated" and "updates/0"
// of the installation (letter case ignored). 0 or the copy's failure code.
int stage_copy();

// Moves the installation to "<install_dir>.bak", moves "<install_dir>.bak/updated" into its
// place (moving the old installation back when that fails), carries over
// "updates/last-update.log" and removes "<install_dir>.bak". Sets update_succeeded and returns 0,
// or returns the failed move's code.
int replace_install();
