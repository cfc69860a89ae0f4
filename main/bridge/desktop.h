// The bridge's way out to the desktop. Operations call these hooks: the link opener from
// the start, the folder chooser once the window program has put its own here (the core
// links no GTK); tests put recorders in their place.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/desktop/chooser.h"

namespace hv {

struct Desktop {
  std::function<void(SetupWindow*, std::optional<std::string>, std::string, std::string,
                     FolderRefusal, std::function<void(std::optional<std::string>)>)>
      chooseFolder;
  std::function<void(const std::string&)> openUri;
};

// The hooks in force; main thread only.
Desktop& desktop();

// Whether a link the page asks to open may go out to the desktop: the product's site or
// a mail address there, written as a URL parser takes it whole.
bool linkMayOpen(const std::string& link);

}  // namespace hv
