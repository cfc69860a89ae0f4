// The accessibility bus for end-to-end tests, as a desktop with a screen reader has it:
// a private session bus, the accessibility bus launcher on it (and through it the AT-SPI
// bus and registry), with accessibility switched on. While it lives, the session bus of
// this process (DBUS_SESSION_BUS_ADDRESS) is the private one and NO_AT_BRIDGE is unset,
// so a program started now joins the accessibility bus. Start it after the X server:
// the launcher also names the bus on the display's root window.
#pragma once

#include <sys/types.h>

#include <string>

namespace hv::testing {

class AccessibilityBus {
 public:
  AccessibilityBus();
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  bool startSessionBus();
  bool startLauncher();

  std::string why_, previousBus_, previousNoBridge_;
  bool hadBus_ = false, hadNoBridge_ = false;
  pid_t session_ = -1, launcher_ = -1;
};

// The Python that has pyatspi (Debian's own, whatever python3 comes first on PATH).
const char* accessibilityPython();

}  // namespace hv::testing
