// Work that runs beside the main thread and that the main thread watches and may stop:
// a child process, or the copy this program makes itself. The install keeps one of these
// while it waits, so that a cancel can stop it whatever it is.
#pragma once

#include <optional>

namespace hv::platform {

class Stoppable {
 public:
  virtual ~Stoppable() = default;

  // Whether it still runs. Never blocks.
  virtual bool running() = 0;
  // Once it has ended (and running() or wait() saw it): 0 when it did all it was asked,
  // another number when it failed, 128 plus the signal number when it was stopped by one
  // (the terminate request counts as SIGTERM). Absent while it runs or when nobody saw it
  // end.
  virtual std::optional<int> exitStatus() const = 0;
  // Asks it to stop; false when it has already ended.
  virtual bool terminate() = 0;
  // Blocks until it has ended and answers exitStatus(). For a background thread: the
  // main thread asks running() instead. Both may be called at the same time.
  virtual std::optional<int> wait() = 0;
};

}  // namespace hv::platform
