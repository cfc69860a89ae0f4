// A file system that forgets what a power cut would take: served with FUSE from memory,
// it behaves as a journalling file system (ext4, XFS) whose page cache and journal are
// lost at once.
//   - The data written to a file since its last fsync or fdatasync is not durable.
//   - Every change of names (create, mkdir, symlink, link, rename, unlink, rmdir) and of
//     attributes (mode, owner, times, extended attributes) is recorded in a journal, in
//     the order it was made. A flush (fsync or fdatasync of any file or folder) commits
//     the whole journal, as ext4's fsync commits its running transaction; before that the
//     journal may have committed any prefix of it on its own.
//   - A power cut stops serving at once (whatever still uses the mount gets errors), puts
//     every file's data back to what its last flush wrote, keeps the first `keep` of the
//     changes made since the last flush and drops the rest, and mounts what is left at
//     the same place.
// It offers what a program that installs a bundle needs: files, folders, symbolic and
// hard links, extended attributes, chmod, chown, times, renames with RENAME_NOREPLACE and
// RENAME_EXCHANGE, statfs. Locks are the kernel's own; cloning, copy_file_range and
// fallocate are refused as not offered, so copies fall back to reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct fuse_session;

namespace hv::testing {

class ForgetfulFs {
 public:
  // Everything the file system holds: what the programs see, the disk beneath, the
  // journal between. A value: saved, it can be cut more than once.
  struct State;
  // Keeps every change made since the last flush (the harshest cut for data, and the
  // usual one a few seconds after the last change).
  static constexpr size_t kAll = SIZE_MAX;

  // Mounts an empty file system on the folder `mountPoint`, which must exist.
  explicit ForgetfulFs(std::string mountPoint);
  ~ForgetfulFs();
  ForgetfulFs(const ForgetfulFs&) = delete;
  ForgetfulFs& operator=(const ForgetfulFs&) = delete;

  bool mounted() const { return whyNot_.empty(); }
  // Why it could not be mounted, as a plain sentence; empty when mounted.
  const std::string& whyNot() const { return whyNot_; }
  const std::string& path() const { return mountPoint_; }

  // The disk catches up, as after a quiet minute: everything written and changed so far
  // becomes durable.
  void settle();
  // How many changes of names and attributes were made since the last flush.
  size_t unflushed();
  // A copy of the whole state at this moment. Take it when nothing writes to the mount.
  std::shared_ptr<const State> save();
  // The power cut: stops serving, forgets all that is not durable keeping the first
  // `keep` changes since the last flush, and mounts the rest again. With `from`, that
  // saved state is cut instead of the present one. False when it could not be mounted
  // again (whyNot() says why).
  bool powerCut(size_t keep, const std::shared_ptr<const State>& from = nullptr);

  // Serves the requests; for the operations' table only.
  struct Ops;

 private:
  bool mount();
  void stop();
  void serve();

  std::string mountPoint_, whyNot_;
  std::unique_ptr<State> state_;
  // The names of each open folder, as taken when its reading began, by handle.
  std::map<uint64_t, std::vector<std::pair<std::string, uint64_t>>> listings_;
  uint64_t nextListing_ = 1;
  std::mutex mutex_;  // over state_: the serving thread against save() and unflushed()
  fuse_session* session_ = nullptr;
  int stopFd_ = -1;  // an eventfd the serving thread listens to besides the device
  std::thread server_;
};

// Whether this machine can mount a FUSE file system here: empty when it can, else why
// not, as a sentence a skipped test can print.
std::string whyNoFuse();

}  // namespace hv::testing
