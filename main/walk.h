#pragma once

#include <string>

namespace hv {

// In test mode, one line on standard output per notable event: "walk: " + text + "\n",
// written straight to the descriptor so that lines appear in the order of events.
// Nothing is written outside test mode.
void walk(const std::string& text);

}  // namespace hv
