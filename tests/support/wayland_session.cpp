#include "support/wayland_session.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "support/child.h"
#include "support/desktop_session.h"
#include "support/e2e.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace hv::testing {
namespace {

bool isSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

WaylandSession::WaylandSession() {
  if (const char* d = ::getenv("DISPLAY")) {
    hadDisplay_ = true;
    previous_ = d;
  }
  // Weston wants its runtime folder private to the account, as mkdtemp makes it.
  char folder[] = "/tmp/hv-wayland-XXXXXX";
  if (!::mkdtemp(folder)) {
    why_ = "no runtime folder for weston";
    return;
  }
  runtime_ = folder;
  socket_ = "hv-wayland-" + std::to_string(::getpid());
  if (!start()) {
    const std::string said = log();
    why_ += said.empty() ? "; weston wrote no log" : "; weston's log:\n" + said;
  }
}

bool WaylandSession::start() {
  // Headless: no screen, no input devices. Pixman draws what clients show, as a real
  // output would; no idle time, so the shell never locks the screen under a test.
  weston_ = startDetached({"env", "XDG_RUNTIME_DIR=" + runtime_, "weston",
                           "--backend=headless-backend.so", "--xwayland", "--socket=" + socket_,
                           "--no-config", "--use-pixman", "--width=1280", "--height=800",
                           "--idle-time=0", "--log=" + runtime_ + "/weston.log"});
  if (weston_ <= 0) {
    why_ = "weston could not be started";
    return false;
  }
  int status = 0;
  auto ended = [&] { return ::waitpid(weston_, &status, WNOHANG) == weston_; };
  // Weston writes the display its X server will listen on once the socket is made; the
  // server itself starts with its first client.
  static const std::regex listening("xserver listening on display (:[0-9]+)");
  bool gone = false;
  bool told = waitUntil(
      [&] {
        if ((gone = ended())) return true;
        std::smatch m;
        const std::string said = log();
        if (!isSocket(runtime_ + "/" + socket_) || !std::regex_search(said, m, listening))
          return false;
        display_ = m[1];
        return true;
      },
      30);
  if (gone) {
    weston_ = -1;
    why_ = "weston ended at its start with status " + std::to_string(status);
    return false;
  }
  if (!told) {
    why_ = "weston did not make its socket and say its X display within 30 s";
    return false;
  }
  ::setenv("DISPLAY", display_.c_str(), 1);
  // The first client starts XWayland; xdpyinfo is that client, and it gives up in time.
  if (runTool({"sh", "-c", "exec xdpyinfo >/dev/null"}, 60) != 0) {
    why_ = "XWayland did not answer on " + display_ + " within 60 s";
    return false;
  }
  if (!waitUntil(windowManagerRuns, 30)) {
    why_ = "weston's X window manager did not take XWayland's screen within 30 s";
    return false;
  }
  return true;
}

WaylandSession::~WaylandSession() {
  endDetached(weston_, "weston");
  if (hadDisplay_) {
    ::setenv("DISPLAY", previous_.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  if (!runtime_.empty()) {
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }
}

std::map<std::string, std::optional<std::string>> WaylandSession::environment() const {
  return {{"WAYLAND_DISPLAY", socket_},
          {"XDG_RUNTIME_DIR", runtime_},
          {"XDG_SESSION_TYPE", "wayland"},
          {"DISPLAY", display_}};
}

std::string WaylandSession::log() const {
  const std::string file = runtime_ + "/weston.log";
  return fs::exists(file) ? readFile(file) : "";
}

}  // namespace hv::testing
