// A virtual X display for one test: Xvfb started on the first free display number from :90,
// without TCP, and ended when the object goes. Failures to start it throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace update_test {

class VirtualDisplay {
 public:
  static constexpr int kWidth = 800;
  static constexpr int kHeight = 600;

  // Why no virtual display can be started on this machine, or nothing when one can.
  static std::optional<std::string> unavailable_reason();

  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The display's name, as DISPLAY takes it (":90").
  const std::string& name() const { return name_; }

 private:
  // Starts Xvfb on display `number`; false when another server holds the number.
  bool start(int number);

  pid_t server_ = -1;
  std::string name_;
};

}  // namespace update_test
