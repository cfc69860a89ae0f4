// Launch jobs of the user's domain: one dictionary file per job label in a registry
// folder. The job writes its own file ("Label", "PID") when it starts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/data/paths.h"
#include "platform/data/plist.h"
#include "platform/files/files.h"
#include "platform/linux_world.h"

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

// The program a job dictionary names, as launchd reads it: "Program", else the first of
// "ProgramArguments"; absent when it names none.
std::optional<std::string> jobProgram(const Plist& job) {
  if (auto program = job.textAt("Program"); program && !program->empty()) return program;
  plist_t args = job.arrayAt("ProgramArguments");
  if (!args || plist_array_get_size(args) == 0) return std::nullopt;
  auto first = textOf(plist_array_get_item(args, 0));
  if (!first || first->empty()) return std::nullopt;
  return first;
}

// The real user id of a process, from /proc/PID/status ("Uid:" real, effective...).
std::optional<uid_t> procUid(pid_t pid) {
  auto status = readRegular("/proc/" + std::to_string(pid) + "/status", 64 << 10);
  if (!status) return std::nullopt;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(status->c_str() + at + 5, &end, 10);
  if (errno || end == status->c_str() + at + 5) return std::nullopt;
  return static_cast<uid_t>(v);
}

}  // namespace

std::string LinuxWorld::jobFolder() { return join(home(), "Library/LaunchJobs"); }

bool LinuxWorld::jobOwns(pid_t pid, const std::string& file, const Plist& job) {
  if (pid <= 0 || gone(pid)) return false;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  auto record = procRecord(pid);
  if (!record) return false;
  // One second of slack for the coarser of the two clocks.
  if (record->startSec > static_cast<int64_t>(st.st_mtim.tv_sec) + 1) return false;
  // The file is plain text anyone who can write there may have written: the process must
  // be this user's, and run the program the job names when it names one.
  if (procUid(pid) != ::getuid()) return false;
  std::optional<std::string> program = jobProgram(job);
  if (!program) return true;
  std::optional<std::string> running = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (!running) return false;
  if ((*program)[0] != '/') return lastComponent(*running) == *program;
  std::optional<std::string> named = resolveLinks(*program);
  return named && *named == *running;
}

std::optional<nlohmann::json> LinuxWorld::jobCopy(const std::string& label) {
  if (!plainEntryName(label)) return std::nullopt;
  std::string file = jobFile(label);
  Plist job = Plist::readFile(file, plistLimit::job);
  if (!job.isDict()) return std::nullopt;
  nlohmann::json out = toJson(job.node());
  // Only a running job has a process id.
  if (pid_t pid = storedPid(job); pid > 0 && !jobOwns(pid, file, job)) out.erase("PID");
  return out;
}

bool LinuxWorld::jobRemove(const std::string& label) {
  if (!plainEntryName(label)) return false;
  std::string file = jobFile(label);
  Plist job = Plist::readFile(file, plistLimit::job);
  pid_t pid = job.isDict() ? storedPid(job) : 0;
  bool running = pid > 0 && jobOwns(pid, file, job);
  if (!removeFile(file)) return false;
  if (running) signal(pid, SIGTERM);
  return true;
}

}  // namespace hv::platform
