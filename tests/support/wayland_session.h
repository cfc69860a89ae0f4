// A private Wayland desktop for end-to-end tests: weston on its headless backend with
// XWayland, in a runtime folder and under a socket name of its own, started here and
// ended (with its XWayland) by the destructor. While it lives, DISPLAY in this process
// names its X server, so the window helpers of e2e.h look at this desktop; a program run
// on it gets environment().
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace hv::testing {

class WaylandSession {
 public:
  WaylandSession();
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // Weston, its XWayland and XWayland's window manager all run; otherwise why() says what
  // did not come up.
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // XWayland's display (":N") and the Wayland socket's name.
  const std::string& display() const { return display_; }
  const std::string& socket() const { return socket_; }
  // What a program started on this session finds: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // XDG_SESSION_TYPE and DISPLAY.
  std::map<std::string, std::optional<std::string>> environment() const;
  // What weston has written to its log so far.
  std::string log() const;

 private:
  bool start();

  std::string runtime_, socket_, display_, previous_, why_;
  bool hadDisplay_ = false;
  pid_t weston_ = -1;
};

}  // namespace hv::testing
