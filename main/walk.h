#pragma once

#include <string>

namespace hv {

// In test mode, one line on standard output per notable event: "walk: " + text + "\n",
// written straight to the descriptor so that lines appear in the order of events.
// Nothing is written outside test mode.
void walk(const std::string& text);

// A test-mode crash point: when HV_SETUP_TEST_DIE names `point`, says so in a walk line
// ("ended here, as a crash ends a window (" + `where` + ")") and ends the process at once
// with SIGKILL, so that no clean-up of any kind runs. Outside test mode, or for any other
// point, nothing happens. Tests use it for the moments an outside kill can't be timed to.
void crashPoint(const char* point, const std::string& where);

}  // namespace hv
