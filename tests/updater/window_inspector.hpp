// A small X client that looks at a display the way a user and a window manager would: it sees
// which top-level windows get mapped and unmapped, reads their properties, takes screenshots and
// asks a window to close as a window manager's close button does. Failures to connect throw
// std::runtime_error; requests about a window that is gone fail quietly.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace update_test {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// The pixels of the whole screen at one moment.
class Screenshot {
 public:
  Screenshot(int width, int height, std::vector<Rgb> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }

 private:
  int width_;
  int height_;
  std::vector<Rgb> pixels_;
};

// Minimum and maximum size a window asks for (WM_NORMAL_HINTS).
struct SizeLimits {
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
};

class WindowInspector {
 public:
  // Connects to `display` and starts watching its top-level windows.
  explicit WindowInspector(const std::string& display);
  ~WindowInspector();
  WindowInspector(const WindowInspector&) = delete;
  WindowInspector& operator=(const WindowInspector&) = delete;

  // Reads the events that arrived since the last call. Every other call does it first.
  void update();

  // Top-level windows mapped since the inspector started, in order (a window mapped twice
  // counts twice).
  std::vector<Window> mapped_windows();
  bool was_unmapped(Window window);

  bool exists(Window window);
  bool is_viewable(Window window);
  Rect geometry(Window window);
  std::string title(Window window);
  // The names of the atoms in a property of type ATOM.
  std::vector<std::string> atom_names(Window window, const char* property);
  // The values of a 32-bit property, or nothing when the window does not have it.
  std::optional<std::vector<unsigned long>> cardinals(Window window, const char* property,
                                                      const char* type);
  std::optional<SizeLimits> size_limits(Window window);

  Screenshot screenshot();
  // Sends WM_DELETE_WINDOW, as a window manager does when the close button is pressed.
  void request_close(Window window);

 private:
  Atom atom(const char* name);

  Display* display_;
  std::vector<Window> mapped_;
  std::vector<Window> unmapped_;
};

}  // namespace update_test
