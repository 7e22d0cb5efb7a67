// The progress window on a virtual display. The real updater is copied beside its window texts
// ("<program>.ini") and icon ("<program>.png") and run with fault_shim.c preloaded, which holds
// the run at chosen steps: the progress is then known exactly, and the test decides when the
// update goes on. A window must appear for an in-place update that is still at 70 % or less after
// half a second, follow its progress, ignore the close button and be hidden when the update ends;
// no window may appear in every other case, and the update's outcome never depends on it.
//
// Without a window manager some properties only show as the hints a window manager would obey:
// the type, the fixed size, the missing close function and the icon are read from the window's
// properties; the position is checked on the screen.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updater_test.hpp"
#include "virtual_display.hpp"
#include "window_inspector.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

constexpr char kTitle[] = "Installing the update";
constexpr char kInfo[] = "Please wait while the update is applied.";
const std::string kIni = std::string("[Strings]\nTitle=") + kTitle + "\nInfo=" + kInfo + "\n";
const std::string kIniWithoutInfo = std::string("[Strings]\nTitle=") + kTitle + "\n";

// The icon: opaque magenta, a colour that nothing else on the screen has.
constexpr int kIconSize = 16;
constexpr unsigned long kIconArgb = 0xffff00ff;

constexpr int kWindowBorder = 10;  // between the window's edge and its contents

// Four files added one after the other: after the first the progress is 20 + 75 / 4 = 38.75 %,
// after the second 57.5 %, after the third 76.25 %.
const char kManifest[] = "add \"a\"\nadd \"b\"\nadd \"c\"\nadd \"d\"\n";
const Tree kItems = {file_entry("a", "file a\n"), file_entry("b", "file b\n"),
                     file_entry("c", "file c\n"), file_entry("d", "file d\n")};

// Polls `condition` until it holds, for at most half a minute.
template <typename Condition>
bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void write_icon(const std::string& path) {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kIconSize, kIconSize);
  ASSERT_NE(icon, nullptr);
  gdk_pixbuf_fill(icon, 0xff00ffff);  // RGBA
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(icon, path.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  ASSERT_TRUE(saved) << (error != nullptr ? error->message : "");
}

// True when the updater's main thread (`pid`) has decided about the window. While the worker
// is held, that thread first sleeps its half-second and then blocks in a futex only after it
// decided: to join the worker without a window, or while it builds the window.
bool window_decided(pid_t pid) {
  std::optional<std::string> call = read_optional("/proc/" + std::to_string(pid) + "/syscall");
  return call && call->rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

// A run of the updater in the background that the shim holds at the calls named: the i-th
// path's call waits until release(i). Whatever the test does, the run is released and awaited
// when the object goes.
class HeldRun {
 public:
  HeldRun(const std::string& program, const std::vector<std::string>& args,
          std::vector<std::string> env, const std::string& call,
          const std::vector<std::string>& held_paths, const std::string& gate)
      : gate_(gate) {
    std::string paths;
    for (const std::string& path : held_paths) paths += (paths.empty() ? "" : ":") + path;
    env.insert(env.end(), {"LD_PRELOAD=" FAULT_SHIM_PATH, "HOLD_CALL=" + call,
                           "HOLD_PATHS=" + paths, "HOLD_GATE=" + gate});
    hold_count_ = static_cast<int>(held_paths.size());
    fs::create_directories(gate);
    result_ = std::async(std::launch::async, [=] { return run_program(program, args, env); });
  }
  ~HeldRun() {
    for (int i = 1; i <= hold_count_; ++i) release(i);
    if (result_.valid()) result_.wait();
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Waits until the run is held at the i-th call; its process id, or nothing when it never is.
  std::optional<pid_t> wait_held(int i) const {
    std::optional<pid_t> pid;
    eventually([&] {
      std::optional<std::string> text = read_optional(gate_ + "/held-" + std::to_string(i));
      if (text && !text->empty() && text->back() == '\n') pid = std::stoi(*text);
      return pid.has_value();
    });
    return pid;
  }

  void release(int i) const { write_bytes(gate_ + "/" + std::to_string(i), ""); }

  RunResult result() { return result_.get(); }

 private:
  std::string gate_;
  int hold_count_ = 0;
  std::future<RunResult> result_;
};

// Screen analysis of the window, which draws a light background, dark text and a coloured bar.
int brightness(Rgb pixel) { return (pixel.r + pixel.g + pixel.b) / 3; }
bool is_coloured(Rgb pixel) {
  return std::max({pixel.r, pixel.g, pixel.b}) - std::min({pixel.r, pixel.g, pixel.b}) >= 80;
}

template <typename Predicate>
int count_pixels(const Screenshot& shot, Rect area, Predicate predicate) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) count += predicate(shot.at(x, y)) ? 1 : 0;
  }
  return count;
}

// How much of the bar is filled: the most coloured pixels on one row of the window, against the
// width inside the window's border, where the bar's trough lies.
double bar_fill(const Screenshot& shot, Rect window) {
  int filled = 0;
  for (int y = window.y; y < window.y + window.height; ++y) {
    filled = std::max(filled, count_pixels(shot, {window.x, y, window.width, 1}, is_coloured));
  }
  return static_cast<double>(filled) / (window.width - 2 * kWindowBorder);
}

bool bar_shows(WindowInspector& screen, Rect window, double percent) {
  const double fill = bar_fill(screen.screenshot(), window);
  return fill > percent / 100 - 0.03 && fill < percent / 100 + 0.03;
}

enum class Mode { kInPlace, kStaged, kReplace };

class ProgressWindowTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    if (std::optional<std::string> reason = VirtualDisplay::unavailable_reason()) {
      GTEST_SKIP() << *reason;
    }
    display_ = std::make_unique<VirtualDisplay>();
    ws_.write_archive(kManifest, kItems);
  }

  // The updater as installed beside its window files, which are named after its path.
  std::string program() const { return ws_.path("bin/updater"); }

  void install_program(const std::optional<std::string>& ini, bool with_icon) const {
    fs::create_directories(ws_.path("bin"));
    fs::copy_file(UPDATER_PROGRAM, program());
    if (ini) write_bytes(program() + ".ini", *ini);
    if (with_icon) write_icon(program() + ".png");
  }

  std::vector<std::string> args(Mode mode) const {
    switch (mode) {
      case Mode::kInPlace: return {ws_.patch_dir(), ws_.install_dir(), ws_.install_dir()};
      case Mode::kStaged: return {ws_.patch_dir(), ws_.install_dir(), staging_dir(), "-1"};
      case Mode::kReplace: return {ws_.patch_dir(), ws_.install_dir(), staging_dir(), "0/replace"};
    }
    return {};
  }

  // The environment of a run on the virtual display. The accessibility bridge is off: there is
  // no session bus to reach here, and its complaint would be the only output.
  std::vector<std::string> display_env() const {
    return {"DISPLAY=" + display_->name(), "NO_AT_BRIDGE=1"};
  }

  std::string staging_dir() const { return ws_.install_dir() + "/updated"; }

  // What an in-place update of the four files leaves, window or not.
  void expect_applied_in_place(const RunResult& result) const {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(ws_.status(), "succeeded\n");
    EXPECT_EQ(snapshot_tree(ws_.install_dir()), expected_tree(kItems));
    std::vector<std::string> log = log_header(ws_.install_dir());
    for (const std::string pass : {"PREPARE", "EXECUTE", "FINISH"}) {
      for (const TreeEntry& item : kItems) log.push_back(pass + " ADD " + item.path);
    }
    log.insert(log.end(), {"succeeded", "calling QuitProgressUI"});
    EXPECT_EQ(ws_.log(), log_text(log));
  }

  std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(ProgressWindowTest, LongInPlaceUpdateShowsTheWindowUntilItEnds) {
  install_program(kIni, true);
  WindowInspector screen(display_->name());
  // Held before the second and the third file, and again when the log is written, which
  // happens once the window has closed.
  HeldRun run(program(), args(Mode::kInPlace), display_env(), "open",
              {ws_.install_dir() + "/b", ws_.install_dir() + "/c", ws_.patch_dir() + "/update.log"},
              ws_.path("gate"));
  const std::optional<pid_t> updater = run.wait_held(1);
  ASSERT_TRUE(updater);

  ASSERT_TRUE(eventually([&] { return !screen.mapped_windows().empty(); }));
  const Window window = screen.mapped_windows().front();
  EXPECT_EQ(screen.mapped_windows().size(), 1u);
  EXPECT_EQ(screen.cardinals(window, "_NET_WM_PID", "CARDINAL"),
            std::vector<unsigned long>{static_cast<unsigned long>(*updater)});
  EXPECT_EQ(screen.title(window), kTitle);
  EXPECT_EQ(screen.atom_names(window, "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DIALOG"});
  const Rect area = screen.geometry(window);
  // Not resizable: the smallest and the largest size are the size.
  const std::optional<SizeLimits> limits = screen.size_limits(window);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->min_width, area.width);
  EXPECT_EQ(limits->max_width, area.width);
  EXPECT_EQ(limits->min_height, area.height);
  EXPECT_EQ(limits->max_height, area.height);
  // Not deletable: the window offers every function but closing (flags: functions given;
  // functions: "all" and "close", that is all but close).
  const auto motif = screen.cardinals(window, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
  ASSERT_TRUE(motif && motif->size() >= 2);
  EXPECT_EQ((*motif)[0] & 1, 1u);
  EXPECT_EQ((*motif)[1], 0x21u);
  std::vector<unsigned long> icon = {kIconSize, kIconSize};
  icon.resize(2 + kIconSize * kIconSize, kIconArgb);
  EXPECT_EQ(screen.cardinals(window, "_NET_WM_ICON", "CARDINAL"), icon);
  // Centred on the screen.
  EXPECT_NEAR(area.x, (VirtualDisplay::kWidth - area.width) / 2, 1);
  EXPECT_NEAR(area.y, (VirtualDisplay::kHeight - area.height) / 2, 1);

  // On the screen: the window's light background around the dark text at its top, and the bar
  // at the progress of the held run.
  ASSERT_TRUE(eventually([&] { return bar_shows(screen, area, 38.75); }));
  const Screenshot shot = screen.screenshot();
  const Rect upper_half = {area.x, area.y, area.width, area.height / 2};
  EXPECT_GT(count_pixels(shot, area, [](Rgb p) { return brightness(p) > 200; }),
            area.width * area.height / 2);
  EXPECT_GT(count_pixels(shot, upper_half, [](Rgb p) { return brightness(p) < 100; }), 50);
  EXPECT_EQ(brightness(shot.at(0, 0)), 0);  // the bare screen around it

  // The close button does nothing; the bar goes on.
  screen.request_close(window);
  run.release(1);
  EXPECT_TRUE(eventually([&] { return bar_shows(screen, area, 57.5); }));
  EXPECT_TRUE(screen.is_viewable(window));

  // Once the update has ended the window is hidden, before the updater writes its log.
  run.release(2);
  ASSERT_TRUE(run.wait_held(3));
  EXPECT_TRUE(screen.exists(window));
  EXPECT_FALSE(screen.is_viewable(window));
  EXPECT_TRUE(screen.was_unmapped(window));
  run.release(3);

  expect_applied_in_place(run.result());
  EXPECT_EQ(screen.mapped_windows().size(), 1u);
}

TEST_F(ProgressWindowTest, WindowWithoutItsIconFileHasNoIcon) {
  install_program(kIni, false);
  WindowInspector screen(display_->name());
  HeldRun run(program(), args(Mode::kInPlace), display_env(), "open", {ws_.install_dir() + "/b"},
              ws_.path("gate"));

  ASSERT_TRUE(eventually([&] { return !screen.mapped_windows().empty(); }));
  const Window window = screen.mapped_windows().front();
  EXPECT_EQ(screen.title(window), kTitle);
  EXPECT_EQ(screen.cardinals(window, "_NET_WM_ICON", "CARDINAL"), std::nullopt);
  run.release(1);

  expect_applied_in_place(run.result());
}

// A run that shows no window: held (when `held` is set) until the updater's main thread has
// decided about the window, then let go. A window, once decided on, is always mapped before the
// main loop can see the end of the update.
struct NoWindowCase {
  const char* name;
  Mode mode;
  bool display;
  std::optional<std::string> ini;
  const char* held_call;  // "open" or "rename"
  const char* held;       // below the workspace; nullptr: not held, done at once
  const char* status;
};

void PrintTo(const NoWindowCase& c, std::ostream* out) { *out << c.name; }

class NoWindowTest : public ProgressWindowTest,
                     public ::testing::WithParamInterface<NoWindowCase> {};

TEST_P(NoWindowTest, ShowsNoWindowAndUpdates) {
  const NoWindowCase& c = GetParam();
  install_program(c.ini, true);
  // What a staged update made, for the replace request to swap in, marked complete as a staged
  // update marks it.
  if (c.mode == Mode::kReplace) {
    Tree copy = kItems;
    copy.push_back(file_entry(".qel-staged-complete", ""));
    make_tree(staging_dir(), copy);
  }
  WindowInspector screen(display_->name());
  const std::vector<std::string> env = c.display ? display_env() : std::vector<std::string>{};

  RunResult result;
  if (c.held == nullptr) {
    result = run_program(program(), args(c.mode), env);
  } else {
    HeldRun run(program(), args(c.mode), env, c.held_call, {ws_.path(c.held)}, ws_.path("gate"));
    const std::optional<pid_t> updater = run.wait_held(1);
    ASSERT_TRUE(updater);
    EXPECT_TRUE(eventually([&] { return window_decided(*updater); }));
    run.release(1);
    result = run.result();
  }

  EXPECT_EQ(screen.mapped_windows(), std::vector<Window>{});
  EXPECT_EQ(ws_.status(), c.status);
  if (c.mode == Mode::kInPlace) {
    expect_applied_in_place(result);
  } else {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoWindowTest,
    ::testing::Values(
        NoWindowCase{"FastUpdate", Mode::kInPlace, true, kIni, nullptr, nullptr, "succeeded\n"},
        NoWindowCase{"NoDisplay", Mode::kInPlace, false, kIni, "open", "app/b", "succeeded\n"},
        NoWindowCase{"PastSeventyPercent", Mode::kInPlace, true, kIni, "open", "app/d",
                     "succeeded\n"},
        NoWindowCase{"NoIniFile", Mode::kInPlace, true, std::nullopt, "open", "app/b",
                     "succeeded\n"},
        NoWindowCase{"IniWithoutInfo", Mode::kInPlace, true, kIniWithoutInfo, "open", "app/b",
                     "succeeded\n"},
        NoWindowCase{"StagedUpdate", Mode::kStaged, true, kIni, "open", "app/updated/b",
                     "applied\n"},
        NoWindowCase{"ReplaceRequest", Mode::kReplace, true, kIni, "rename", "app", "succeeded\n"}),
    [](const ::testing::TestParamInfo<NoWindowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace update_test
