#include "platform/gtk/display.h"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace hv::platform {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

SessionDisplays sessionDisplays() {
  return {variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE"), variable("DISPLAY"),
          variable("GDK_BACKEND")};
}

DisplayPlan planDisplay(const SessionDisplays& s) {
  DisplayPlan plan;
  // The session manager's word counts first: an X11 session may well carry a nested
  // Wayland compositor's socket, and its DISPLAY is then a real X server.
  if (s.sessionType == "wayland") {
    plan.throughXWayland = true;
  } else if (s.sessionType != "x11") {
    plan.throughXWayland = !s.wayland.empty();
  }
  if (s.x11.empty()) {
    plan.failure = plan.throughXWayland
                       ? "HalvikSetup cannot open its window: this Wayland session has no X11 "
                         "display (DISPLAY is not set), and setup needs X11 window services. "
                         "Turn on XWayland and run it again."
                       : "HalvikSetup cannot open its window: there is no display (DISPLAY is "
                         "not set).";
    return plan;
  }
  // GTK takes its backends from this list only: without x11 in it nothing would open.
  if (!s.gdkBackend.empty() && s.gdkBackend.find("x11") == std::string::npos &&
      s.gdkBackend.find('*') == std::string::npos) {
    plan.failure = "HalvikSetup cannot open its window: GDK_BACKEND is \"" + s.gdkBackend +
                   "\", and setup needs X11 window services. Unset it or add x11 to it.";
    return plan;
  }
  if (plan.throughXWayland)
    plan.note =
        "HalvikSetup runs through XWayland: this session is Wayland, and setup needs "
        "X11 window services.";
  return plan;
}

std::string openDisplay(int* argc, char*** argv, std::string* note) {
  const SessionDisplays session = sessionDisplays();
  DisplayPlan plan = planDisplay(session);
  if (!plan.failure.empty()) return plan.failure;
  // Before GTK opens anything: once a display is open the backend is fixed.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(argc, argv)) {
    return "HalvikSetup cannot open its window: the X11 display " + session.x11 +
           (plan.throughXWayland ? " of this Wayland session" : "") + " does not answer.";
  }
  if (note) *note = plan.note;
  return "";
}

namespace {

// Joined before the program returns from main: a thread still inside the driver's loading
// while the libraries' destructors run at exit could crash the program on its way out.
std::thread graphicsAhead;

}  // namespace

void loadGraphicsAhead() {
  if (sessionDisplays().x11.empty() || graphicsAhead.joinable()) return;
  // Only a head start: without a thread to be had, the engine loads the driver itself.
  auto load = [] {
    // Through the loader, as the engine reaches it: nothing here is linked in, and the
    // driver stays loaded (the engine opens the same library next).
    void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl) return;
    using GetPlatformDisplay = EGLDisplay (*)(EGLenum, void*, const EGLAttrib*);
    using Initialize = EGLBoolean (*)(EGLDisplay, EGLint*, EGLint*);
    using Terminate = EGLBoolean (*)(EGLDisplay);
    auto getDisplay = reinterpret_cast<GetPlatformDisplay>(::dlsym(egl, "eglGetPlatformDisplay"));
    auto initialize = reinterpret_cast<Initialize>(::dlsym(egl, "eglInitialize"));
    auto terminate = reinterpret_cast<Terminate>(::dlsym(egl, "eglTerminate"));
    if (!getDisplay || !initialize || !terminate) return;
    // A display with no window system: the same driver, and no connection to the X
    // server, which GTK is opening on the main thread meanwhile (Xlib is not made safe
    // for two threads here).
    constexpr EGLenum kSurfaceless = 0x31DD;  // EGL_PLATFORM_SURFACELESS_MESA
    EGLDisplay display = getDisplay(kSurfaceless, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return;
    EGLint major = 0, minor = 0;
    if (initialize(display, &major, &minor)) terminate(display);
  };
  try {
    graphicsAhead = std::thread(load);
  } catch (const std::system_error&) {
  }
}

void graphicsLoaded() {
  if (graphicsAhead.joinable()) graphicsAhead.join();
}

}  // namespace hv::platform
