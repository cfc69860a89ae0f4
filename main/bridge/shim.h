// The bridge script the web view runs at the start of every page document (main frame
// only). It gives the page window.halvikSetup and the hook window.__hvSetupIn through
// which the native side delivers replies, progress and focus events.
#pragma once

#include <string>

namespace hv {

const std::string& shim();

}  // namespace hv
