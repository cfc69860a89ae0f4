#include "main/apps/discovery.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "main/constants.h"
#include "main/location/location.h"
#include "platform/data/plist.h"

namespace hv {
namespace {

// Signal n is bit n-1 of a signal set.
constexpr uint64_t kTermBit = 0x4000;
static_assert(kTermBit == uint64_t{1} << (SIGTERM - 1));

constexpr int kNameBytes = 64;
constexpr int kPathBytes = 4096;
// The kernel keeps this many characters of a process name.
constexpr size_t kNameKept = 15;

// The name as the kernel reports it counts as a member of `programs` when it equals it,
// or, when the kernel may have cut it, when the member begins with it.
bool namesProgram(std::string_view name) {
  for (const std::string& member : programs()) {
    if (name == member) return true;
    if (name.size() >= kNameKept && member.size() > name.size() &&
        std::string_view(member).substr(0, name.size()) == name)
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> plistValue(const std::string& path, const std::string& key) {
  return platform::plistString(join(path, "Contents/Info.plist"), key);
}

std::optional<std::string> bundleId(const std::string& path) {
  return plistValue(path, "CFBundleIdentifier");
}

bool isOurs(const std::string& path) {
  auto id = bundleId(path);
  return id && *id == appId;
}

std::vector<platform::RunningApp> listed() {
  std::vector<platform::RunningApp> out;
  for (platform::RunningApp& app : platform::world().appsWithBundleId(appId)) {
    if (app.terminated) continue;
    if (Test::on() && (!app.bundlePath || app.bundlePath->empty() || !inTest(*app.bundlePath)))
      continue;
    out.push_back(std::move(app));
  }
  return out;
}

std::optional<std::string> appOf(const std::string& program) {
  std::string name = lastComponent(program);
  if (!programs().count(name)) return std::nullopt;
  std::string bundle = bundleOfProgram(program);
  if (bundle.empty()) return std::nullopt;
  // Read once for both keys: this runs for every matching process on each look.
  platform::Plist info = platform::Plist::readFile(join(bundle, "Contents/Info.plist"),
                                                    platform::plistLimit::bundleInfo);
  if (!info.isDict() || info.textAt("CFBundleIdentifier") != appId ||
      info.textAt("CFBundleExecutable") != name)
    return std::nullopt;
  return bundle;
}

std::set<int32_t> halvikPids() {
  platform::World& w = platform::world();
  std::set<int32_t> result;
  for (const platform::RunningApp& app : listed()) result.insert(app.pid);

  int count = w.listPids(nullptr, 0);
  if (count > 0) {
    // Allocated once for this call and reused for every process.
    std::vector<pid_t> list(static_cast<size_t>(count) + 64, 0);
    char name[kNameBytes];
    std::unique_ptr<char[]> path(new char[kPathBytes]);
    int n = w.listPids(list.data(), static_cast<int>(list.size()));
    n = std::clamp(n, 0, static_cast<int>(list.size()));
    for (int i = 0; i < n; ++i) {
      pid_t pid = list[static_cast<size_t>(i)];
      if (pid <= 0 || result.count(pid)) continue;
      std::memset(name, 0, sizeof name);
      if (w.procName(pid, name, kNameBytes) <= 0) continue;
      if (!namesProgram(std::string_view(name, ::strnlen(name, sizeof name)))) continue;
      // An application the system knows under another identifier is not the app.
      if (auto app = w.appWithPid(pid); app && app->bundleId && *app->bundleId != appId) continue;
      path[0] = '\0';
      if (w.procPath(pid, path.get(), kPathBytes) <= 0) continue;
      path[kPathBytes - 1] = '\0';
      auto bundle = appOf(std::string(path.get()));
      if (!bundle || !inTest(*bundle)) continue;
      result.insert(pid);
    }
  }

  result.erase(static_cast<int32_t>(::getpid()));
  // Only this account's copies are this setup's business: root sees, and may signal,
  // every account's, but a copy another user runs is neither "still open" here nor asked
  // to quit.
  const uid_t me = ::getuid();
  std::erase_if(result, [&w, me](int32_t pid) {
    if (pid <= 0 || w.signal(pid, 0) != 0) return true;
    std::optional<platform::ProcRecord> record = w.procRecord(pid);
    return record && record->uid != me;
  });
  return result;
}

bool takesQuit(int32_t pid) {
  auto record = platform::world().procRecord(pid);
  return record && ((record->sigIgnore | record->sigCatch) & kTermBit) != 0;
}

bool isStopped(int32_t pid) {
  auto record = platform::world().procRecord(pid);
  return record && record->stopped;
}

std::optional<double> age(int32_t pid) {
  auto record = platform::world().procRecord(pid);
  if (!record) return std::nullopt;
  platform::WallTime now = platform::world().timeOfDay();
  return static_cast<double>(now.sec - record->startSec) +
         static_cast<double>(now.usec - record->startUsec) / 1e6;
}

namespace {

// The live process's executable ends with one of `tails`.
bool runsOneOf(int32_t pid, std::initializer_list<std::string_view> tails) {
  platform::World& w = platform::world();
  if (pid <= 0 || w.signal(pid, 0) != 0) return false;
  std::unique_ptr<char[]> path(new char[kPathBytes]);
  int n = w.procPath(pid, path.get(), kPathBytes);
  if (n <= 0) return false;
  std::string_view exe(path.get(), static_cast<size_t>(std::min(n, kPathBytes - 1)));
  for (std::string_view tail : tails) {
    if (exe.size() >= tail.size() && exe.substr(exe.size() - tail.size()) == tail) return true;
  }
  return false;
}

constexpr std::string_view kCommandTail = "/Contents/MacOS/halvik-setup";

}  // namespace

bool isSetup(int32_t pid) {
  // The window program, or the command-line program of the same bundle.
  return runsOneOf(pid, {"/Contents/MacOS/HalvikSetup", kCommandTail});
}

bool isSetupCommand(int32_t pid) { return runsOneOf(pid, {kCommandTail}); }

int32_t pidValue(const nlohmann::json* value) {
  if (!value) return 0;
  if (value->is_number_unsigned()) {
    auto v = value->get<uint64_t>();
    return v <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(v) : 0;
  }
  if (value->is_number_integer()) {
    auto v = value->get<int64_t>();
    return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
  }
  return 0;
}

}  // namespace hv
