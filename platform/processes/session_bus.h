// The session D-Bus this process talks on, shared by everything that uses it.
#pragma once

#include <gio/gio.h>

namespace hv::platform {

// The session bus, connected once; nothing when there is none. Only a bus that is
// already there counts: GLib would otherwise try to launch one of its own through the X
// display, and a setup window must not leave a bus daemon behind.
GDBusConnection* sessionBus();

}  // namespace hv::platform
