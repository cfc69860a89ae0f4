// A program run as a child process: started once, watched without blocking, asked to
// stop, and reaped by whoever sees it end first, so no zombie is left behind.
//
// The child reads its standard input from /dev/null and writes its standard output there
// too, so it can never slip text between the walk lines on our standard output; its
// standard error stays ours. It inherits none of our other descriptors, starts with no
// signal blocked and every signal handled by default, whatever our own settings are.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/stoppable.h"

namespace hv::platform {

class Child final : public Stoppable {
 public:
  // Starts `program` (a path; not looked up in PATH) with `args` after its name, in our
  // environment. Absent when it cannot be started, with the reason (an errno value) put
  // in `error` when given: a missing program, one that may not be run, no resources.
  static std::shared_ptr<Child> start(const std::string& program,
                                      const std::vector<std::string>& args, int* error = nullptr);

  // A child still running is left to run; a thread of its own reaps it when it ends.
  ~Child() override;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Whether it still runs. Never blocks; reaps the child when it has ended.
  bool running() override;
  // Once it has ended (and running() or wait() saw it): its exit status, or 128 plus the
  // signal number when a signal ended it. Absent while it runs or when nobody saw it end.
  std::optional<int> exitStatus() const override;
  // Sends the terminate signal (SIGTERM); false when it has already ended.
  bool terminate() override;
  // Blocks until it has ended and answers exitStatus(). For a background thread: the
  // main thread asks running() instead. Both may be called at the same time.
  std::optional<int> wait() override;

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  // Reaps the child when it has ended; with the lock held.
  bool reapLocked();

  const pid_t pid_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace hv::platform
