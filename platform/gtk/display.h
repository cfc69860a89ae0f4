// The display the window opens on. Everything the program does with windows besides
// drawing its own (the survey of the app's windows, urgency, the close request, bringing
// a window forward, the focus it reads) is X11, so GTK is held to its X11 backend on
// every session. On a Wayland session that is the session's X server, XWayland.
#pragma once

#include <string>

namespace hv::platform {

// What the session's environment says about its displays (empty: not set).
struct SessionDisplays {
  std::string wayland;      // WAYLAND_DISPLAY
  std::string sessionType;  // XDG_SESSION_TYPE
  std::string x11;          // DISPLAY
  std::string gdkBackend;   // GDK_BACKEND: the backends GTK may try, in order
};

SessionDisplays sessionDisplays();

// What to do on such a session.
struct DisplayPlan {
  // A Wayland session: the window goes through its X server.
  bool throughXWayland = false;
  // Said once on standard error when the window opens (empty: nothing to say).
  std::string note;
  // Set when there is no X11 display to open: the sentence that says so.
  std::string failure;
};

DisplayPlan planDisplay(const SessionDisplays& session);

// Opens GTK on its X11 backend as the plan for this session says. Empty when the display
// is open; otherwise the sentence why not (GTK is then not usable). `note` receives what
// the plan says once the display is open.
std::string openDisplay(int* argc, char*** argv, std::string* note);

// Loads the system's EGL driver on a thread of its own, while GTK starts. The web engine
// opens an EGL display in this process when it makes its first view (to learn how the
// page's pictures may be handed over), and loading the driver, with the compiler a
// software driver carries, is the longest single step on the way to the first page; done
// here it overlaps the work on the main thread. Nothing depends on it: a machine without
// EGL, or a display that does not answer, just leaves the work to the engine.
void loadGraphicsAhead();
// Waits for that thread: called before the program returns from main (an exit that ends
// the process at once, with _exit, needs no wait).
void graphicsLoaded();

}  // namespace hv::platform
