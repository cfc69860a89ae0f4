#pragma once

#include <functional>
#include <string>

namespace hv {

// One notable event. It goes to the run log; in test mode also one line on standard
// output, "walk: " + text + "\n", written straight to the descriptor so that lines
// appear in the order of events.
void walk(const std::string& text);

// A test-mode crash point: when HV_SETUP_TEST_DIE names `point`, says so in a walk line
// ("ended here, as a crash ends a window (" + `where` + ")") and ends the process at once
// with SIGKILL, so that no clean-up of any kind runs. Outside test mode, or for any other
// point, nothing happens. Tests use it for the moments an outside kill can't be timed to.
void crashPoint(const char* point, const std::string& where);

// Where test-mode walk lines go instead of standard output, when set: the command line
// with --json turns each into one JSON object.
void walkTo(std::function<void(const std::string&)> sink);

}  // namespace hv
