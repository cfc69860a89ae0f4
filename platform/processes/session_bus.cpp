/*
 * Connects to the session D-Bus on first use, after checking that an address or a bus socket
 * exists, and hands the same connection to later callers.
 */
#include "platform/processes/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/data/paths.h"
#include "platform/files/files.h"

namespace hv::platform {
namespace {

bool sessionBusAround() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  auto st = fileStatus(join(runtime, "bus"), true);
  return st && S_ISSOCK(st->mode);
}

}  // namespace

GDBusConnection* sessionBus() {
  // The static keeps a failure too: once this has answered null, a bus that appears later is not
  // noticed by this process.
  static GDBusConnection* connection = []() -> GDBusConnection* {
    if (!sessionBusAround()) return nullptr;
    GError* error = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!c) {
      g_clear_error(&error);
      return nullptr;
    }
    // The bus going away must not take the setup window with it.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
  }();
  return connection;
}

}  // namespace hv::platform
