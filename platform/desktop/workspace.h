// Opening an application bundle, as the desktop's workspace service would: a copy of that
// very bundle that already runs is brought forward; otherwise the bundle's main executable
// (Contents/MacOS/<CFBundleExecutable>) is started on its own, detached from this program.
#pragma once

#include <functional>
#include <string>

namespace hv::platform {

// Called once with true when the bundle runs as an application afterwards (started now or
// already running and brought forward), false when it could not be opened. It may be
// called on any thread, and also before openApplication returns.
using OpenDone = std::function<void(bool running)>;

// Opens the app bundle at `bundlePath`. Main thread only (it looks at the running
// applications). A missing bundle, Info.plist or executable reports false.
void openApplication(const std::string& bundlePath, OpenDone done);

namespace workspaceTesting {
// What openApplication does, replaceable so a test can make the system answer late or
// never. Main thread only.
using Opener = std::function<void(const std::string& bundlePath, OpenDone done)>;
// Puts `opener` in place of the real one; an empty function puts the real one back.
void replaceOpener(Opener opener);
}  // namespace workspaceTesting

}  // namespace hv::platform
