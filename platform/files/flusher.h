// Flushes of open files and folders, handed over by whoever wrote them and done on
// threads of their own. A flush waits on the disk, not on the processor, so there are
// many more of these threads than cores: the flushes under way at one time share the
// journal's commits (one commit, one cache flush of the disk, for all of them) while the
// writer goes on writing. Items not flushed yet stay open, so their number is bounded:
// a writer that gets ahead waits.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/files/tree_copy.h"

namespace hv::platform {

class Flusher {
 public:
  // Up to `threads` flushes under way at once (threads are started as the work needs
  // them), and up to `open` items handed over and not flushed yet. Both are cut to what
  // the process may open besides.
  explicit Flusher(unsigned threads = 64, size_t open = 256);
  // Stops: what is still waiting is closed unflushed, and a flush under way is not waited
  // for (its thread closes its item and ends when the disk answers).
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Takes the open item `fd` to flush and close; `where` names it should the disk refuse
  // the flush. Waits while too many are open. False, with `fd` closed, once a flush has
  // failed or after stop(): the writer need not go on.
  bool add(int fd, std::string where);
  // Waits until everything handed over is flushed (or stop()). Nothing when all of it is
  // on the disk; else the first flush the disk refused (`unflushed` set). Nothing is
  // taken afterwards.
  std::optional<CopyFailure> finish();
  // What is waiting is closed unflushed and nothing more is flushed; finish() and add()
  // return at once.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hv::platform
