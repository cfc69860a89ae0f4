// Which processes on the machine are the app, and small questions about one process or
// one bundle. Plain functions without state: a failure is an absent value, false, 0 or
// an empty set, and the caller goes on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/world.h"

namespace hv {

// The text value of `key` in the bundle's Contents/Info.plist.
std::optional<std::string> plistValue(const std::string& path, const std::string& key);
std::optional<std::string> bundleId(const std::string& path);
bool isOurs(const std::string& path);
// Running applications listed under the app's identifier (in test mode only those inside
// the scratch folder), terminated ones left out.
std::vector<platform::RunningApp> listed();
// The app bundle whose main executable this is, when that bundle is a copy of the app.
std::optional<std::string> appOf(const std::string& program);
// Every live process of the app, this process excluded.
std::set<int32_t> halvikPids();
bool takesQuit(int32_t pid);
bool isStopped(int32_t pid);
std::optional<double> age(int32_t pid);
// A live process whose executable is a setup program (".../Contents/MacOS/HalvikSetup", or
// the command line beside it, "halvik-setup").
bool isSetup(int32_t pid);
// A live process whose executable is the command-line setup program: it has no window to
// bring forward.
bool isSetupCommand(int32_t pid);
// A process id out of a loosely typed value: an integer that fits 32 signed bits, else 0.
int32_t pidValue(const nlohmann::json* value);
inline int32_t pidValue(const nlohmann::json& value) { return pidValue(&value); }

}  // namespace hv
