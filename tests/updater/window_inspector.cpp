/*
 * Watches the top-level windows of one X display and answers questions about them for the tests.
 * The constructor selects SubstructureNotify on the root window; update() then drains the queued
 * Map and Unmap events into two lists that keep growing until the inspector is destroyed. The
 * query methods send direct requests through the same connection. A window that is gone makes them
 * return false, an empty value or nothing, because a process-wide error handler swallows the X
 * error.
 */
#include "window_inspector.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <stdexcept>

namespace update_test {

namespace {

// Windows may vanish between two requests; such errors only mean "gone".
int ignore_error(Display*, XErrorEvent*) { return 0; }

// Scales one colour field of a pixel to 0..255: shift down to the mask's lowest set bit, then
// stretch by the field's maximum. For a 16-bit mask 0xf800 and a pixel whose top five bits are all
// set, value is 31 and maximum is 31, so the result is 31 * 255 / 31 = 255.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // A visual without this colour gives 0; it also keeps the shift loop below from running forever.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long maximum = mask >> shift;
  return static_cast<std::uint8_t>(value * 255 / maximum);
}

}  // namespace

WindowInspector::WindowInspector(const std::string& display)
    : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot connect to display " + display);
  // The handler applies to the whole process, not only this connection, so BadWindow from a
  // vanished window never ends the test run.
  XSetErrorHandler(ignore_error);
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  // Waits until the server has applied the selection, so any window mapped after the constructor
  // returns produces an event.
  XSync(display_, False);
}

WindowInspector::~WindowInspector() { XCloseDisplay(display_); }

void WindowInspector::update() {
  // XSync makes the server process all earlier requests first, so events they cause are already
  // queued when XPending counts them.
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    const Window root = DefaultRootWindow(display_);
    // Only events reported relative to the root are kept, which means direct children of the root,
    // the top-level windows.
    if (event.type == MapNotify && event.xmap.event == root) {
      mapped_.push_back(event.xmap.window);
    }
    if (event.type == UnmapNotify && event.xunmap.event == root) {
      unmapped_.push_back(event.xunmap.window);
    }
  }
}

std::vector<Window> WindowInspector::mapped_windows() {
  update();
  return mapped_;
}

bool WindowInspector::was_unmapped(Window window) {
  update();
  return std::find(unmapped_.begin(), unmapped_.end(), window) != unmapped_.end();
}

bool WindowInspector::exists(Window window) {
  XWindowAttributes attributes;
  // Relies on ignore_error: for a destroyed window the call fails and returns 0 instead of
  // aborting.
  return XGetWindowAttributes(display_, window, &attributes) != 0;
}

bool WindowInspector::is_viewable(Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

Rect WindowInspector::geometry(Window window) {
  XWindowAttributes attributes;
  // A failed request gives an all-zero Rect.
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
  return {attributes.x, attributes.y, attributes.width, attributes.height};
}

std::string WindowInspector::title(Window window) {
  char* name = nullptr;
  // Zero or a null name means the window has no WM_NAME; both give "".
  if (XFetchName(display_, window, &name) == 0 || name == nullptr) return "";
  std::string result = name;
  XFree(name);
  return result;
}

std::vector<std::string> WindowInspector::atom_names(Window window, const char* property) {
  std::vector<std::string> names;
  const auto values = cardinals(window, property, "ATOM");
  if (!values) return names;
  for (unsigned long value : *values) {
    char* name = XGetAtomName(display_, static_cast<Atom>(value));
    // Values with no atom name are skipped, so the result can be shorter than the property.
    if (name == nullptr) continue;
    names.push_back(name);
    XFree(name);
  }
  return names;
}

std::optional<std::vector<unsigned long>> WindowInspector::cardinals(Window window,
                                                                     const char* property,
                                                                     const char* type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The length argument counts 32-bit units, so at most 1 << 20 items are read; any remainder is
  // ignored.
  const int result =
      XGetWindowProperty(display_, window, atom(property), 0, 1 << 20, False, atom(type),
                         &actual_type, &format, &count, &remaining, &data);
  // Reading fails, has no such property, or has non-32-bit data: nothing is returned.
  if (result != Success || actual_type == None || format != 32) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  // Xlib hands 32-bit items over as longs, sign-extended.
  const auto* values = reinterpret_cast<const long*>(data);
  std::vector<unsigned long> items;
  // On a 64-bit long, an item 0xffffffff arrives as -1, and the mask turns it back into
  // 4294967295.
  for (unsigned long i = 0; i < count; ++i) items.push_back(values[i] & 0xffffffffUL);
  XFree(data);
  return items;
}

std::optional<SizeLimits> WindowInspector::size_limits(Window window) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0) return std::nullopt;
  // Both the minimum and the maximum size must be set; either alone gives nothing.
  if ((hints.flags & PMinSize) == 0 || (hints.flags & PMaxSize) == 0) return std::nullopt;
  return SizeLimits{hints.min_width, hints.min_height, hints.max_width, hints.max_height};
}

Screenshot WindowInspector::screenshot() {
  const Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, root, &attributes);
  XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("cannot take a screenshot");
  std::vector<Rgb> pixels;
  pixels.reserve(static_cast<std::size_t>(attributes.width * attributes.height));
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Pixels are stored row by row, index y * width + x, which is the order Screenshot::at
      // reads.
      pixels.push_back({channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                        channel(pixel, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return Screenshot(attributes.width, attributes.height, std::move(pixels));
}

void WindowInspector::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask and no propagation, the event goes to the client that created the
  // window, as a window manager's close request does.
  XSendEvent(display_, window, False, NoEventMask, &event);
  // Flushes the message before returning, so the test can then wait for the window to react.
  XSync(display_, False);
}

// False for only_if_exists makes the server create a missing atom rather than return None.
Atom WindowInspector::atom(const char* name) { return XInternAtom(display_, name, False); }

}  // namespace update_test
