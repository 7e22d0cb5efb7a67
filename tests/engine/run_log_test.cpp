/*
 * Checks the run log's buffering: log_open names the file, log_line formats lines into memory, and
 * only log_close or process exit writes them, replacing any earlier file. Lines outside an open
 * log are dropped, and a path over 1023 characters or a missing directory leaves no file.
 */
#include "engine/run_log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace {

TEST(RunLog, LinesAppearOnlyAfterClose) {
  TempDir dir;
  const std::string file = dir.file("update.log");
  log_line("dropped before open");
  log_open(dir.path().c_str(), "update.log");
  // A second log_open while the log is open changes nothing, so other.log never appears.
  log_open(dir.path().c_str(), "other.log");  // already open: ignored
  log_line("PATCH DIRECTORY %s", "/tmp/p");
  log_line("rv: %d, err: %d", -1, 2);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(log_close(), kStatusOk);
  EXPECT_EQ(read_file(file), "PATCH DIRECTORY /tmp/p\nrv: -1, err: 2\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.log")));
  log_line("dropped after close");
  // A second close still returns kStatusOk and writes nothing, so the file keeps the first close's
  // text.
  EXPECT_EQ(log_close(), kStatusOk);
  EXPECT_EQ(read_file(file), "PATCH DIRECTORY /tmp/p\nrv: -1, err: 2\n");
}

TEST(RunLog, ReplacesAnEarlierLogAndCopiesLongLogsWhole) {
  TempDir dir;
  const std::string file = dir.file("update.log");
  std::ofstream(file) << "an earlier run, longer than the new one\n";
  log_open(dir.path().c_str(), "update.log");
  std::string expected;
  // The 500 lines take 10×7 + 90×8 + 400×9 = 4390 bytes, four full blocks plus 294, and no byte of
  // the earlier text may remain.
  for (int i = 0; i < 500; ++i) {  // several 1024-byte blocks, the last one partial
    log_line("line %d", i);
    expected += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(log_close(), kStatusOk);
  EXPECT_EQ(read_file(file), expected);
}

TEST(RunLog, FullPathOfAtMost1023CharactersIsWritten) {
  TempDir base;
  const std::string name = "update.log";
  // 1023 - 10 - 1 = 1012 characters, so with "/" and "update.log" the path is exactly 1023 long.
  const std::string fits = make_dir_of_length(base, 1023 - name.size() - 1);
  ASSERT_EQ(fits.size() + 1 + name.size(), 1023u);
  log_open(fits.c_str(), name.c_str());
  log_line("kept");
  EXPECT_EQ(log_close(), kStatusOk);
  EXPECT_EQ(read_file(fits + "/" + name), "kept\n");

  const std::string too_long = make_dir_of_length(base, 1024 - name.size() - 1);
  ASSERT_EQ(too_long.size() + 1 + name.size(), 1024u);
  log_open(too_long.c_str(), name.c_str());
  log_line("dropped");
  EXPECT_EQ(log_close(), kStatusOk);
  // close still reports kStatusOk although the lines were dropped.
  EXPECT_TRUE(std::filesystem::is_empty(too_long));  // not even a file of a cut name
}

TEST(RunLog, UncreatableFinalFileDropsTheLines) {
  TempDir dir;
  log_open(dir.file("missing-dir").c_str(), "update.log");
  log_line("dropped");
  // log_open does not create the missing folder, so writing fails at close.
  EXPECT_EQ(log_close(), kStatusWriteError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing-dir")));
  LogCapture next;  // the log can be opened again afterwards
  log_line("next run");
  EXPECT_EQ(next.text(), "next run\n");
}

TEST(RunLog, ExitWritesTheLog) {
  TempDir dir;
  // The child never calls log_close; the line still reaches the file, so std::exit writes the log.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log_open(dir.path().c_str(), "update.log");
    log_line("failed setting status to 'applying'");
    std::exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(dir.file("update.log")), "failed setting status to 'applying'\n");
}

}  // namespace
