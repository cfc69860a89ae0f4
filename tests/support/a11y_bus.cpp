/*
 * Brings up a private session bus with the accessibility bus launcher on it, then switches
 * accessibility on through two status properties. The constructor takes these steps in order and
 * stops at the first that fails, leaving its reason in why_, which ready() looks at. The order
 * matters: startSessionBus puts the new address into the environment, and the launcher and every
 * dbus-send find the bus through it.
 */
#include "support/a11y_bus.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/desktop_session.h"

namespace hv::testing {
namespace {

double clockNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Asks the accessibility bus launcher something, its answer unprinted: whether it answered.
bool askLauncher(const std::string& call) {
  // With exec the shell becomes dbus-send, so a timeout in runTool kills the call itself and not
  // just a shell around it.
  return runTool({"sh", "-c",
                  "exec dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus " +
                      call + " >/dev/null 2>&1"}) == 0;
}

// A boolean property of the accessibility status, set as a screen reader sets it.
bool switchOn(const char* property) {
  return askLauncher(
      std::string("org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:") + property +
      " variant:boolean:true");
}

}  // namespace

const char* accessibilityPython() { return "/usr/bin/python3"; }

AccessibilityBus::AccessibilityBus() {
  // The old values are copied, since a later setenv or unsetenv may invalidate what getenv
  // returned. The flags keep an unset variable apart from one set to nothing.
  if (const char* b = ::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadBus_ = true;
    previousBus_ = b;
  }
  if (const char* n = ::getenv("NO_AT_BRIDGE")) {
    hadNoBridge_ = true;
    previousNoBridge_ = n;
  }
  ::unsetenv("NO_AT_BRIDGE");
  if (!startSessionBus() || !startLauncher()) return;
  if (!switchOn("IsEnabled") || !switchOn("ScreenReaderEnabled"))
    why_ = "accessibility could not be switched on on the accessibility bus";
}

bool AccessibilityBus::startSessionBus() {
  int fds[2];
  if (::pipe(fds) != 0) {
    why_ = "no pipe for the session bus";
    return false;
  }
  session_ = startDetached({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--print-address=" + std::to_string(fds[1])},
                           fds[1]);
  ::close(fds[1]);
  std::string address;
  pollfd p{fds[0], POLLIN, 0};
  const double end = clockNow() + 20;
  while (address.find('\n') == std::string::npos && clockNow() < end) {
    // Waking every 100 ms lets the loop look at its deadline even when the daemon stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    // With the write end closed here, a daemon that ends early shows as end of file, so the wait
    // need not last the full time.
    if (got <= 0) break;
    address.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (address.find('\n') == std::string::npos) {
    why_ = "dbus-daemon did not say its address within 20 s";
    return false;
  }
  address.resize(address.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

bool AccessibilityBus::startLauncher() {
  // Started here rather than on the bus's demand, so that it ends with the test.
  launcher_ = startDetached({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
  const double end = clockNow() + 20;
  while (clockNow() < end) {
    // A launcher still starting up makes the call fail, so it is asked again until one call exits
    // with 0.
    if (askLauncher("org.a11y.Bus.GetAddress")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why_ = "the accessibility bus launcher did not answer within 20 s";
  return false;
}

AccessibilityBus::~AccessibilityBus() {
  // The launcher goes first, while the bus it is connected to still runs. A pid of -1, from a
  // start that stopped early, is passed over by endDetached.
  endDetached(launcher_, "at-spi-bus-launcher");
  endDetached(session_, "dbus-daemon");
  if (hadBus_)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousBus_.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (hadNoBridge_) ::setenv("NO_AT_BRIDGE", previousNoBridge_.c_str(), 1);
}

}  // namespace hv::testing
