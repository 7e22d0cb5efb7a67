// Collects the run log of one test in a scratch directory: the log is open while this object
// lives, and text() closes it and returns what was written to "update.log".
#pragma once

#include <string>

#include "engine/run_log.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

class LogCapture {
 public:
  LogCapture() { log_open(dir_.path().c_str(), "update.log"); }
  ~LogCapture() { EXPECT_EQ(log_close(), kStatusOk); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Closes the log and returns the file's contents ("" when no file was written).
  std::string text() {
    EXPECT_EQ(log_close(), kStatusOk);
    return read_file(dir_.file("update.log"));
  }

 private:
  TempDir dir_;
};
