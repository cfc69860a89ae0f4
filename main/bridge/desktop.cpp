#include "main/bridge/desktop.h"

#include "main/window/chooser.h"

namespace hv {

Desktop& desktop() {
  static Desktop d{hv::chooseFolder, hv::openUri};
  return d;
}

}  // namespace hv
