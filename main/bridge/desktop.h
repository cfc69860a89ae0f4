// The bridge's way out to the desktop. Operations call these hooks: the link opener from
// the start, the folder chooser once the window program has put its own here (the core
// links no GTK); tests put recorders in their place.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hv {

class SetupWindow;

struct Desktop {
  std::function<void(SetupWindow*, std::optional<std::string>, std::string, std::string,
                     std::function<void(std::optional<std::string>)>)>
      chooseFolder;
  std::function<void(const std::string&)> openUri;
};

// The hooks in force; main thread only.
Desktop& desktop();

}  // namespace hv
