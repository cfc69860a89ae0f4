// The update helper as launchd (here: the job registry) knows it.
#include <algorithm>
#include <csignal>

#include "main/apps/discovery.h"
#include "main/setup.h"
#include "platform/world.h"

namespace hv {

std::optional<nlohmann::json> Setup::helperJob() {
  auto job = platform::world().jobCopy(updateHelper);
  if (!job || !job->is_object()) return std::nullopt;
  return job;
}

int32_t Setup::helperPid() {
  auto job = helperJob();
  if (!job) return 0;
  auto it = job->find("PID");
  if (it == job->end()) return 0;
  return pidValue(&*it);
}

void Setup::dropHelper(int32_t pid) {
  platform::world().jobRemove(updateHelper);
  if (pid > 0) platform::world().signal(pid, SIGKILL);
}

bool Setup::helperMayGoOn(const std::set<int32_t>& held) {
  // Copies that quit since the hold began do not matter; one that started since does.
  std::set<int32_t> now = halvikPids();
  return std::includes(held.begin(), held.end(), now.begin(), now.end());
}

}  // namespace hv
