// Application preferences domains, kept as the Mac keeps them for one user: the property
// list $HOME/Library/Preferences/<domain>.plist, a dictionary of keys and values.
//
// A value set is seen at once by this process and reaches the disk when the domain is
// synchronized; then the file is read again whole, the changed keys are put in, and the
// file is written back atomically, so every other key keeps its value (data and dates
// included) and a binary file stays binary. A file that is there but is not a readable
// dictionary is never written over.
#pragma once

#include <string>

#include "platform/data/plist.h"

namespace hv::platform {

// The file that holds a domain; empty when the name could lead out of the preferences
// folder (empty, with "/", starting with ".", or holding a zero byte).
std::string preferencesFile(const std::string& domain);

// A copy of the value of `key` in `domain`: the value set and not yet synchronized, else
// the one on disk. Empty when absent or unreadable.
Plist copyAppValue(const std::string& key, const std::string& domain);

// Sets `key` in `domain` to a copy of `value`; an empty `value` removes the key. The
// change waits in memory until appSynchronize.
void setAppValue(const std::string& key, const Plist& value, const std::string& domain);

// Writes the waiting changes of `domain` to disk. True when the file now holds them (or
// nothing was waiting); false when the domain's name is refused, the file cannot be read
// as a dictionary, or the write fails. Changes that could not be written keep waiting.
bool appSynchronize(const std::string& domain);

}  // namespace hv::platform
