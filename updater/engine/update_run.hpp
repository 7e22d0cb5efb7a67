// The update run: the body of the worker thread. For an in-place or staged update it opens,
// verifies and accepts "update.zek" of the patch directory, reads the manifest, builds the
// action list and runs the prepare, execute and finish passes while reporting progress; for a
// replace request it swaps the staged copy in. In every mode it writes the final status, sets
// update_succeeded on success and raises the progress window's quit flag.
#pragma once

void DoUpdate();
