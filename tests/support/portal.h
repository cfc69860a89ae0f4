// A private session bus of its own (a dbus-daemon started here) and a desktop portal on
// it that serves the appearance settings, as a desktop's xdg-desktop-portal does: for the
// tests of light and dark, without touching the bus the tests otherwise share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace hv::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ready() const { return !address_.empty(); }
  // The address to hand a program as DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
};

// org.freedesktop.portal.Desktop on a bus, with org.freedesktop.portal.Settings: Read
// (the value wrapped in one variant too many, as the portal's Read has always done),
// ReadOne, ReadAll and the SettingChanged signal, for "org.freedesktop.appearance"
// "color-scheme". It runs on a thread of its own, so it answers while the test waits.
class TestPortal {
 public:
  struct Options {
    bool readOne = true;     // false: an older portal, without ReadOne
    bool appearance = true;  // false: a portal that does not know the setting
  };
  TestPortal(const std::string& busAddress, uint32_t scheme, Options options);
  TestPortal(const std::string& busAddress, uint32_t scheme)
      : TestPortal(busAddress, scheme, Options{}) {}
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  // The portal's name is owned on the bus.
  bool ready() const;
  // Changes the colour scheme and says so with SettingChanged; returns once sent.
  void set(uint32_t scheme);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hv::testing
