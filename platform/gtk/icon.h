// The program as the desktop names and pictures it: the class its windows carry (which a
// desktop shows as the program's name when no launcher entry claims the window) and its
// icon at every size a desktop asks for, drawn from the bundle's own picture.
#pragma once

#include <string>

namespace hv::platform {

// The sizes of the icon, in pixels: those GNOME's top bar, Alt+Tab and overview pick from.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Names every window of the program `name` in its window class (WM_CLASS), so that a
// desktop that finds no launcher entry for it shows that name, and says where the icon's
// picture is. Call once the display is open and before the first window is made.
void nameProgram(const std::string& name, const std::string& iconSvg);

// Draws the picture at every size in kIconSizes on a thread of its own, once, then makes
// the drawings, on the main thread, the icon of every window of the program, those shown
// already included. Called as the first window shows: the picture's loader costs some
// 60 ms of a processor, which the way to the first page does not pay. A picture that
// can't be read leaves the windows without one.
void drawIcon();

// Waits for that drawing to end: before the program returns from main.
void iconDrawn();

}  // namespace hv::platform
