// The dry runs behind --check: every check the real run makes, in its order, and what it
// would then do, with nothing touched (the lock is looked at, not taken; nothing is
// swept, written, asked to quit or removed).
#pragma once

#include "command/command_line.h"
#include "command/outcome.h"
#include "command/terminal.h"
#include "main/setup.h"

namespace hv::command {

Outcome checkInstall(const Setup& setup, const Command& c, Terminal& terminal);
// The copy the real run would remove is the one `setup` was made for (its --dir).
Outcome checkUninstall(const Setup& setup, const Command& c, Terminal& terminal);

}  // namespace hv::command
