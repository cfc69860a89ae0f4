#pragma once

#include <functional>
#include <string>

namespace hv {

// One notable event. It goes to the run log; in test mode also one line on standard
// output, "walk: " + text + "\n", written straight to the descriptor so that lines
// appear in the order of events.
void walk(const std::string& text);

// Where test-mode walk lines go instead of standard output, when set: the command line
// with --json turns each into one JSON object.
void walkTo(std::function<void(const std::string&)> sink);

}  // namespace hv
