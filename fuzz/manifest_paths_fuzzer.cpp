// Runs manifests whose paths are made of link-shaped components through the update engine, in
// process, against an installation full of symbolic links (inside it, absolute and relative out
// of it, dangling, chained, to files outside, to a read-only file outside), a FIFO and a file
// hard-linked with one outside. Whatever the manifest, a folder "outside" beside the
// installation keeps every entry, mode and byte, and nothing appears beside the installation.
//
// An input is a small program: its first byte picks the mode (in place or staged) and whether
// the manifest is a complete update (its removals then come from the precomplete list); every
// following group of bytes is one manifest line: the action, then the components of each path,
// taken from a fixed vocabulary. The update archive (an added file for every path whose item
// exists, and one patch that applies to every file of the fixture) is made once at start.
// Each input gets a fresh installation. A run still going after kInputSeconds aborts the process
// (a watchdog thread; libFuzzer keeps SIGALRM for itself), so that a FIFO that is opened shows up
// as a crash rather than a stall.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_reader.hpp"
#include "engine/action.hpp"
#include "engine/manifest.hpp"
#include "engine/passes.hpp"
#include "engine/patch_actions.hpp"
#include "engine/staging.hpp"
#include "engine/update_state.hpp"
#include "zektool/commands/dispatcher.hpp"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kInputSeconds = 20;
constexpr std::size_t kMaxLines = 8;
constexpr char kOldBytes[] = "old bytes of every file of the fixture\n";
constexpr char kNewBytes[] = "new bytes, written by the patch of the update\n";

// Path components: names of the fixture's entries, a new name, and ".".
const char* const kComponents[] = {"file",  "ro",      "sub",    "deep",   "in",    "abs",
                                   "out",   "up",      "dangle", "chain",  "fout",  "rout",
                                   "hard",  "fifo",    "new",    "."};
constexpr std::size_t kComponentCount = sizeof kComponents / sizeof kComponents[0];
// Components that name folders (or links to folders) in the fixture; the others name files.
const char* const kFolderComponents[] = {"sub", "in", "abs", "out", "up", "dangle", "chain", "new"};
const char* const kFileComponents[] = {"file", "ro", "deep", "fout", "rout", "hard", "fifo"};

struct Scene {
  std::string root;
  std::string install() const { return root + "/app"; }
  std::string outside() const { return root + "/outside"; }
  std::string patch_dir() const { return root + "/patch"; }
};

Scene& scene() {
  static Scene instance;
  return instance;
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  chmod(path.c_str(), mode);
}

// Every entry below `root`, links not followed: type, mode, link target or bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (lstat(item.path().c_str(), &info) != 0) continue;
    std::ostringstream text;
    text << std::oct << info.st_mode << ' ';
    if (S_ISLNK(info.st_mode)) {
      text << fs::read_symlink(item.path()).string();
    } else if (S_ISREG(info.st_mode)) {
      std::ifstream in(item.path(), std::ios::binary);
      text << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries[item.path().lexically_relative(root).string()] = text.str();
  }
  return entries;
}

const std::map<std::string, std::string>& outside_before() {
  static const std::map<std::string, std::string> entries = snapshot(scene().outside());
  return entries;
}

void make_outside() {
  const std::string shared = scene().outside() + "/shared";
  write_file(shared + "/file", kOldBytes, 0644);
  write_file(shared + "/ro", kOldBytes, 0444);
  write_file(shared + "/sub/deep", kOldBytes, 0644);
  write_file(shared + "/hard", kOldBytes, 0444);
  fs::create_directories(shared + "/empty");
}

// A fresh installation: files, read-only files, links of every shape, a FIFO, and "hard", a
// second name of outside/shared/hard.
void make_installation() {
  const Scene& s = scene();
  const std::string app = s.install();
  fs::remove_all(app);
  write_file(app + "/file", kOldBytes, 0644);
  write_file(app + "/ro", kOldBytes, 0444);
  write_file(app + "/sub/file", kOldBytes, 0644);
  write_file(app + "/sub/deep", kOldBytes, 0444);
  fs::create_directories(app + "/sub/new");
  auto link_to = [&app](const std::string& target, const std::string& name) {
    if (symlink(target.c_str(), (app + "/" + name).c_str()) != 0) __builtin_trap();
  };
  link_to("sub", "in");
  link_to(app + "/sub", "abs");
  link_to(s.outside() + "/shared", "out");
  link_to("../outside/shared", "up");
  link_to(s.outside() + "/nothing", "dangle");
  link_to("out", "chain");
  link_to(s.outside() + "/shared/file", "fout");
  link_to(s.outside() + "/shared/ro", "rout");
  link_to(app + "/file", "sub/abs");
  if (mkfifo((app + "/fifo").c_str(), 0644) != 0) __builtin_trap();
  if (link((s.outside() + "/shared/hard").c_str(), (app + "/hard").c_str()) != 0) __builtin_trap();
}

// The archive: an item for every "<folder>/<file>" and "<file>" path of the vocabulary, and
// "p.patch" from kOldBytes to kNewBytes. Unsigned: the actions never check the signature.
bool make_archive() {
  const Scene& s = scene();
  const std::string items = s.root + "/items";
  for (const char* file : kFileComponents) {
    write_file(items + "/" + file, std::string("added ") + file + "\n", 0644);
    for (const char* folder : kFolderComponents) {
      write_file(items + "/" + folder + "/" + file, std::string("added ") + file + "\n", 0755);
    }
  }
  write_file(s.root + "/old", kOldBytes, 0644);
  write_file(s.root + "/new", kNewBytes, 0644);
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> diff = {"diff", s.root + "/old", s.root + "/new",
                                         items + "/p.patch"};
  const std::vector<std::string> create = {"create", s.patch_dir() + "/update.zek", "--channel",
                                           "release", "--version", "64.0", "-C", items, "."};
  if (zektool::run(diff, out, err) != 0 || zektool::run(create, out, err) != 0) {
    std::fprintf(stderr, "cannot make the archive: %s\n", err.str().c_str());
    return false;
  }
  fs::remove_all(items);
  return update_archive_reader().open_archive((s.patch_dir() + "/update.zek").c_str()) == 0;
}

// The time by which the current input must be done, in steady-clock seconds; 0 between inputs.
std::atomic<long long> input_deadline{0};

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void start_watchdog() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long long deadline = input_deadline.load();
      if (deadline != 0 && now_seconds() > deadline) {
        std::fprintf(stderr, "an input ran longer than %u s: the engine waits on something\n",
                     kInputSeconds);
        std::abort();
      }
    }
  }).detach();
}

bool set_up() {
  char pattern[] = "/tmp/manifest-paths-fuzzer-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  scene().root = pattern;
  std::atexit([] { fs::remove_all(scene().root); });
  fs::create_directories(scene().patch_dir());
  make_outside();
  outside_before();
  start_watchdog();
  return make_archive();
}

// Reads the input as a manifest: one byte per choice, zero once the input runs out.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  // A relative path of one to three components; a folder path ends with "/".
  std::string path(bool folder) {
    const int depth = 1 + next() % 3;
    std::string text;
    for (int i = 0; i < depth; ++i) {
      if (i > 0) text += "/";
      text += kComponents[next() % kComponentCount];
    }
    return folder ? text + "/" : text;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

struct Program {
  bool staged = false;
  bool complete = false;
  std::string manifest;
  std::string precomplete;
};

Program read_program(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Program program;
  const uint8_t flags = in.next();
  program.staged = (flags & 1) != 0;
  program.complete = (flags & 2) != 0;
  if (program.complete) program.manifest = "type \"complete\"\n";
  for (std::size_t line = 0; line < kMaxLines && !in.done(); ++line) {
    switch (in.next() % 8) {
      case 0: program.manifest += "add " + quoted(in.path(false)) + "\n"; break;
      case 1: {
        const std::string removal = "remove " + quoted(in.path(false)) + "\n";
        (program.complete ? program.precomplete : program.manifest) += removal;
        break;
      }
      case 2: {
        const std::string removal = "rmdir " + quoted(in.path(true)) + "\n";
        (program.complete ? program.precomplete : program.manifest) += removal;
        break;
      }
      case 3: program.manifest += "rmrfdir " + quoted(in.path(true)) + "\n"; break;
      case 4: program.manifest += "patch \"p.patch\" " + quoted(in.path(false)) + "\n"; break;
      case 5: {
        const std::string test = in.path(false);
        program.manifest += "add-if " + quoted(test) + " " + quoted(in.path(false)) + "\n";
        break;
      }
      case 6: {
        const std::string test = in.path(false);
        program.manifest += "add-if-not " + quoted(test) + " " + quoted(in.path(false)) + "\n";
        break;
      }
      default: {
        const std::string test = in.path(false);
        program.manifest +=
            "patch-if " + quoted(test) + " \"p.patch\" " + quoted(in.path(false)) + "\n";
        break;
      }
    }
  }
  return program;
}

void point_state_at(const Program& program) {
  UpdateState& state = update_state();
  const std::string install = scene().install();
  const std::string working = program.staged ? install + "/updated" : install;
  std::snprintf(state.patch_dir, sizeof state.patch_dir, "%s", scene().patch_dir().c_str());
  std::snprintf(state.install_dir, sizeof state.install_dir, "%s", install.c_str());
  std::snprintf(state.working_dir, sizeof state.working_dir, "%s", working.c_str());
  state.staged_update = program.staged;
  state.replace_request = false;
  state.update_succeeded = false;
  patch_counter = 0;
}

// The passes of an update run, with the run's plan settling what the actions changed.
void run_passes(const ActionList& list) {
  if (prepare_pass(list) != kStatusOk) return;
  RunPlan plan(target_base_dir(), update_state().staged_update);
  plan.describe(list);
  finish_pass(list, execute_pass(list), &plan);
}

void check_nothing_outside_changed() {
  if (snapshot(scene().outside()) != outside_before()) {
    std::fprintf(stderr, "the folder outside the installation changed\n");
    __builtin_trap();
  }
  for (const auto& item : fs::directory_iterator(scene().root)) {
    const std::string name = item.path().filename().string();
    if (name != "app" && name != "outside" && name != "patch" && name != "old" && name != "new") {
      std::fprintf(stderr, "the run made %s beside the installation\n", name.c_str());
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) __builtin_trap();
  input_deadline = now_seconds() + kInputSeconds;
  const Program program = read_program(data, size);
  make_installation();
  point_state_at(program);
  const std::string working = update_state().working_dir;
  if (program.staged && (mkdir(working.c_str(), 0755) != 0 || stage_copy() != 0)) {
    input_deadline = 0;
    check_nothing_outside_changed();
    return 0;
  }
  if (program.complete) write_file(working + "/precomplete", program.precomplete, 0644);
  mkdir((working + "/updating").c_str(), 0755);
  {
    std::vector<char> text(program.manifest.begin(), program.manifest.end());
    text.push_back('\0');
    ActionList list;
    if (parse_manifest(text.data(), &list) == 0) run_passes(list);
  }
  fs::remove_all(working + "/updating");
  input_deadline = 0;
  check_nothing_outside_changed();
  return 0;
}
