// A fixture for zektool's tests: a scratch directory, the tool run in-process with its output
// captured, and small file and archive helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "archive/zek_container.hpp"
#include "temp_dir.hpp"
#include "zektool/commands/dispatcher.hpp"

namespace zektool_test {

namespace fs = std::filesystem;

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

class ZektoolTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = umask(022); }
  void TearDown() override { umask(saved_mask_); }

  std::string path(const std::string& relative) const { return (dir_ / relative).string(); }

  static RunResult zektool(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    int status = zektool::run(args, out, err);
    return {status, out.str(), err.str()};
  }

  static void write_file(const std::string& file, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, static_cast<fs::perms>(mode));
  }

  static std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static mode_t mode_of(const std::string& file) {
    struct stat info {};
    stat(file.c_str(), &info);
    return info.st_mode & 07777;
  }

  // Runs a shell command line; its exit status.
  static int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The stored bytes of item `name`, as the container reader returns them.
  static std::string stored_bytes(const std::string& archive_path, const std::string& name) {
    ZekArchive* archive = zek_open(archive_path.c_str());
    const ZekEntry* entry = archive ? zek_lookup(archive, name.c_str()) : nullptr;
    std::string bytes(entry ? entry->length : 0, '\0');
    long got = entry ? zek_read_at(archive, entry, 0, bytes.data(), bytes.size()) : -1;
    zek_close(archive);
    EXPECT_EQ(got, static_cast<long>(bytes.size())) << name;
    return bytes;
  }

  // An archive made by `create` from a small tree; its path.
  std::string make_archive(const std::string& name = "plain.zek") {
    write_file(path("tree/manifest"), "add \"a\"\n");
    write_file(path("tree/bin/tool"), "#!/bin/sh\n", 0755);
    std::string archive = path(name);
    RunResult created = zektool(
        {"create", archive, "--channel", "release", "--version", "64.0", "-C", path("tree"), "."});
    EXPECT_EQ(created.status, 0) << created.err;
    return archive;
  }

 private:
  TempDir temp_;
  const fs::path dir_ = temp_.path();
  mode_t saved_mask_ = 022;
};

}  // namespace zektool_test
