// The record of every run, window or command line: one file per user, one line per
// event ("time [pid] event"). Writing it never stops a flow: a line that cannot be
// written is lost, nothing else.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/async/runtime.h"

namespace hv {

// Logs/HalvikSetup.log in the user's Library; in test mode in the scratch folder's
// library ("" when that folder is empty: there is nowhere to write then).
std::string logPath();
// From now on this process writes no log at all: a dry run or a status must leave the
// disk as it found it (no line, no Logs folder made, no rotation).
void logNothing();
// One event, written as one line: control characters and bytes that are not UTF-8 are
// escaped (platform::printable), and an event longer than 2000 bytes is cut at a
// character boundary with "…" after it.
void logLine(const std::string& event);
// A failure with the system's own text for `error` (an errno value) behind it.
void logFailure(const std::string& what, int error);
// Writes `text` whole to the standard descriptor `fd` (1 or 2). A reader that went away is
// nobody listening: the log says so once, the run goes on, and later text for that
// descriptor is dropped. Other descriptors are written as they are.
void writeStandard(int fd, const std::string& text);
// Runs a flow ("install", "uninstall") and records its start and how it ended: done,
// stopped, refused with the sentence the user sees, or (an install whose exchange the disk
// would not confirm) in place but not confirmed, with its sentence. The result is handed
// on as is.
Task<nlohmann::json> logged(std::string flow, Task<nlohmann::json> run);

}  // namespace hv
