// The updater's entry: initialises the cryptography library and the progress window, checks the
// command line and chooses the mode, records "applying" in the status file, waits for the
// calling process, runs the update on a worker thread, writes the log and finally starts the
// callback program. The `updater` executable is a thin call of it.
//
//   updater patch-dir install-dir apply-to-dir [wait-pid [callback-working-dir callback-path
//           args...]]
//
// A wait-pid of -1 selects the staged update, one containing "/replace" the replace request,
// anything else the in-place update (a value above 0 is a process to wait for). Returns the exit
// code: 0 when the update succeeded, else 1; with a callback the process is replaced by it.
#pragma once

int updater_main(int argc, char** argv);
