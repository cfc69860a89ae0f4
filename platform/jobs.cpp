// Launch jobs of the user's domain: one dictionary file per job label in a registry
// folder. The job writes its own file ("Label", "PID") when it starts.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "platform/paths.h"
#include "platform/files.h"
#include "platform/linux_world.h"
#include "platform/plist.h"

namespace hv::platform {
namespace {

// A label names one file inside the registry folder and nothing else (plainEntryName).
std::string jobFile(const std::string& label) {
  return join(LinuxWorld::jobFolder(), label + ".plist");
}

// The "PID" entry as a process id, 0 when it is not a fitting positive integer.
pid_t storedPid(const Plist& job) {
  auto v = job.integerAt("PID");
  if (!v || *v <= 0 || *v > 0x7fffffff) return 0;
  return static_cast<pid_t>(*v);
}

}  // namespace

std::string LinuxWorld::jobFolder() { return join(home(), "Library/LaunchJobs"); }

bool LinuxWorld::jobOwns(pid_t pid, const std::string& file) {
  if (pid <= 0 || gone(pid)) return false;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  auto record = procRecord(pid);
  if (!record) return false;
  // One second of slack for the coarser of the two clocks.
  return record->startSec <= static_cast<int64_t>(st.st_mtim.tv_sec) + 1;
}

std::optional<nlohmann::json> LinuxWorld::jobCopy(const std::string& label) {
  if (!plainEntryName(label)) return std::nullopt;
  std::string file = jobFile(label);
  Plist job = Plist::readFile(file);
  if (!job.isDict()) return std::nullopt;
  nlohmann::json out = toJson(job.node());
  // Only a running job has a process id.
  if (pid_t pid = storedPid(job); pid > 0 && !jobOwns(pid, file)) out.erase("PID");
  return out;
}

bool LinuxWorld::jobRemove(const std::string& label) {
  if (!plainEntryName(label)) return false;
  std::string file = jobFile(label);
  Plist job = Plist::readFile(file);
  pid_t pid = job.isDict() ? storedPid(job) : 0;
  bool running = pid > 0 && jobOwns(pid, file);
  if (::unlink(file.c_str()) != 0) return false;
  if (running) signal(pid, SIGTERM);
  return true;
}

}  // namespace hv::platform
