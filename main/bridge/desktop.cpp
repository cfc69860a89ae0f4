#include "main/bridge/desktop.h"

#include "platform/desktop/chooser.h"

namespace hv {

Desktop& desktop() {
  // The chooser belongs to the window program, which puts it here at start-up.
  static Desktop d{{}, hv::openUri};
  return d;
}

}  // namespace hv
