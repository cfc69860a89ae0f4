// Notifications between this user's processes, and being told that the program was
// opened again. Both travel on the session D-Bus: a notification is a broadcast signal
// carrying its name and an optional text object; being opened again is the launcher
// calling org.freedesktop.Application.Activate on the name this program owns.
//
// Without a session bus nothing is posted and nothing arrives; no call reports that.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hv::platform {

// Posts the notification `name` with its optional object to every listener of this
// user, at once. Returns when the message has left this process (or there is no bus).
void post(const std::string& name, const std::optional<std::string>& object);

// From now on, `handler` runs on the main thread for every notification named `name`,
// with the notification's object. Lives until the process ends.
void listen(const std::string& name,
            std::function<void(const std::optional<std::string>& object)> handler);

// Owns the well-known name `busName` (when nobody owns it yet) and answers the launcher's
// org.freedesktop.Application calls on it: Activate runs `reopened` on the main thread.
// Lives until the process ends.
void serveReopen(const std::string& busName, std::function<void()> reopened);

// The bus this process talks on, for tests: false when there is no session bus.
bool hasSessionBus();

}  // namespace hv::platform
