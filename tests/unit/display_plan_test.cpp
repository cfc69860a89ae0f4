// Which display the window opens on, read from the session's environment: the window's
// services are X11, so a Wayland session goes through its XWayland and says so; with no
// X display, or with GTK told to keep away from X11, a sentence says why nothing opens.
#include <gtest/gtest.h>

#include <string>

#include "platform/gtk/display.h"

using hv::platform::DisplayPlan;
using hv::platform::planDisplay;
using hv::platform::SessionDisplays;

namespace {

// The expected sentences are compared in full, so any change to the wording planDisplay produces
// has to be made here too.
const std::string kNote =
    "HalvikSetup runs through XWayland: this session is Wayland, and setup needs X11 window "
    "services.";
const std::string kNoXOnWayland =
    "HalvikSetup cannot open its window: this Wayland session has no X11 display (DISPLAY is "
    "not set), and setup needs X11 window services. Turn on XWayland and run it again.";
const std::string kNoDisplay =
    "HalvikSetup cannot open its window: there is no display (DISPLAY is not set).";

// The four strings of session stand in the order Wayland socket, session type, X display,
// GDK_BACKEND; an empty one means not set. No row fills both note and failure.
struct Case {
  const char* what;
  SessionDisplays session;
  bool throughXWayland;
  std::string note, failure;
};

TEST(DisplayPlan, FollowsTheSession) {
  // A session type of x11 outweighs a Wayland socket, as with the nested compositor, while tty
  // with a socket still counts as Wayland. throughXWayland does not promise a window: it is true
  // for Wayland with an empty DISPLAY and for GDK_BACKEND "wayland", where failure is filled and
  // note stays empty.
  const Case cases[] = {
      {"an X11 session", {"", "x11", ":0", ""}, false, "", ""},
      {"no session type, X only", {"", "", ":0", ""}, false, "", ""},
      {"a Wayland session with XWayland", {"wayland-0", "wayland", ":1", ""}, true, kNote, ""},
      {"a Wayland socket, no session type", {"wayland-0", "", ":1", ""}, true, kNote, ""},
      {"a session type of wayland, no socket named", {"", "wayland", ":1", ""}, true, kNote, ""},
      {"a nested compositor's socket on an X11 session",
       {"wayland-1", "x11", ":0", ""},
       false,
       "",
       ""},
      {"a tty session with a socket", {"wayland-0", "tty", ":1", ""}, true, kNote, ""},
      {"Wayland without XWayland", {"wayland-0", "wayland", "", ""}, true, "", kNoXOnWayland},
      {"no display at all", {"", "", "", ""}, false, "", kNoDisplay},
      {"GDK_BACKEND holds x11 among others",
       {"wayland-0", "wayland", ":1", "wayland,x11"},
       true,
       kNote,
       ""},
      {"GDK_BACKEND allows any", {"wayland-0", "wayland", ":1", "*"}, true, kNote, ""},
      {"GDK_BACKEND keeps GTK from X11",
       {"wayland-0", "wayland", ":1", "wayland"},
       true,
       "",
       "HalvikSetup cannot open its window: GDK_BACKEND is \"wayland\", and setup needs X11 "
       "window services. Unset it or add x11 to it."},
  };
  for (const Case& c : cases) {
    DisplayPlan plan = planDisplay(c.session);
    // EXPECT rather than ASSERT lets one run report each wrong field of each row, named by what.
    EXPECT_EQ(plan.throughXWayland, c.throughXWayland) << c.what;
    EXPECT_EQ(plan.note, c.note) << c.what;
    EXPECT_EQ(plan.failure, c.failure) << c.what;
  }
}

}  // namespace
