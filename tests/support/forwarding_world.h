// A world that hands every call on to another world, for tests that change or watch one
// answer of it (a stubborn job registry, a copy of the app appearing at a given moment,
// the questions asked) and keep the rest as they are.
#pragma once

#include "platform/world.h"

namespace hv::testing {

class ForwardingWorld : public platform::World {
 public:
  explicit ForwardingWorld(platform::World& inner) : w_(inner) {}

  std::vector<pid_t> listPids() override { return w_.listPids(); }
  int listPids(pid_t* out, int cap) override { return w_.listPids(out, cap); }
  int procName(pid_t pid, char* buf, int size) override { return w_.procName(pid, buf, size); }
  int procPath(pid_t pid, char* buf, int size) override { return w_.procPath(pid, buf, size); }
  std::optional<platform::ProcRecord> procRecord(pid_t pid) override { return w_.procRecord(pid); }
  int signal(pid_t pid, int sig) override { return w_.signal(pid, sig); }
  platform::WallTime timeOfDay() override { return w_.timeOfDay(); }
  std::vector<platform::RunningApp> appsWithBundleId(const std::string& id) override {
    return w_.appsWithBundleId(id);
  }
  std::optional<platform::RunningApp> appWithPid(pid_t pid) override { return w_.appWithPid(pid); }
  bool terminate(pid_t pid) override { return w_.terminate(pid); }
  bool forceTerminate(pid_t pid) override { return w_.forceTerminate(pid); }
  bool activate(pid_t pid) override { return w_.activate(pid); }
  bool giveFocus(pid_t pid) override { return w_.giveFocus(pid); }
  bool unhide(pid_t pid) override { return w_.unhide(pid); }
  std::optional<nlohmann::json> windowList() override { return w_.windowList(); }
  std::optional<nlohmann::json> jobCopy(const std::string& l) override { return w_.jobCopy(l); }
  bool jobRemove(const std::string& l) override { return w_.jobRemove(l); }

 private:
  platform::World& w_;
};

}  // namespace hv::testing
