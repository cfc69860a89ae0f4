// SetupWindow: the one borderless window. The program talks to it through this
// interface; the real one is a GTK window (platform/).
#pragma once

#include "platform/desktop/page_view.h"

namespace hv {

class SetupWindow {
 public:
  virtual ~SetupWindow() = default;

  // Shows the window, makes it key, orders it front and activates the program.
  virtual void present() = 0;
  // Shows the window in front without focus and without activating (test mode).
  virtual void showWithoutFocus() = 0;
  virtual void miniaturize() = 0;
  virtual void deminiaturize() = 0;
  virtual bool isMiniaturized() const = 0;
  // The window has the input focus (it is key and the program active).
  virtual bool isKey() const = 0;
  // Starts a window move with the recorded press, when the primary button is down now.
  virtual void beginDrag(const MouseDown& down) = 0;
  // Asks for the user's attention once (the urgency hint).
  virtual void requestAttention() = 0;
  // Puts the window behind the other windows, keeping it shown.
  virtual void sendBack() = 0;
};

}  // namespace hv
