// What the platform layer knows of the program it serves. The program hands it in once
// at start-up; the platform never reaches up for it.
#pragma once

#include <optional>
#include <string>

namespace hv::platform {

struct Identity {
  bool handedIn = false;            // false until the program has started
  std::optional<std::string> home;  // $HOME as the program's environment snapshot holds it
  bool unattended = false;          // nobody sees the windows: dialogs answer without a person
};

void identify(Identity who);
const Identity& identity();

}  // namespace hv::platform
