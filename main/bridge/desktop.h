// The bridge's way out to the desktop. Operations call these hooks, which start as the
// platform's folder chooser and link opener; tests put recorders in their place.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "main/window/chooser.h"

namespace hv {

struct Desktop {
  std::function<void(SetupWindow*, std::optional<std::string>, std::string, std::string,
                     FolderRefusal, std::function<void(std::optional<std::string>)>)>
      chooseFolder;
  std::function<void(const std::string&)> openUri;
};

// The hooks in force; main thread only.
Desktop& desktop();

}  // namespace hv
