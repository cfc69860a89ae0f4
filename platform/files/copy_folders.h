// The folders a tree copy works in, each open at both ends (the folder read and the one
// made), within a budget of descriptors however deep the tree.
//
// A thread pins a folder for as long as it uses the folder's descriptors. A folder no
// thread uses stays open while the budget allows; past it, the one left alone longest
// lets its descriptors go: in a deep chain, copied depth first, that is the folder
// nearest the top. A folder let go is opened again, when next wanted, by name from its
// nearest open ancestor, level by level, each level at both ends without following a
// link and checked to be the very folder met before (device and inode): a folder or a
// link swapped in meanwhile is never entered.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace hv::platform::copying {

struct Folder {
  std::shared_ptr<Folder> parent;  // null for the top
  std::string name;                // in the parent; "" for the top
  struct stat st {};               // the folder read, as it was met
  dev_t toDev = 0;                 // the folder made, as it was made
  ino_t toIno = 0;
  // Its listing while unfinished, and each entry of it not yet copied whole.
  std::atomic<long> pending{1};
  // Where its listing goes on: kept by the one thread that reads it at a time.
  int64_t next = 0;

  // Usable only while pinned.
  int from = -1, to = -1;

  // Kept by OpenFolders, under its lock.
  int users = 0;
  bool done = false;  // given its mode and times, and handed over to be flushed
  bool idle = false;  // open and in use by no thread: in the list of those to let go
  std::list<std::shared_ptr<Folder>>::iterator at;

  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Its path below the top.
  std::string path() const;
  std::string pathOf(const std::string& entry) const;
};

class OpenFolders {
 public:
  // `most`: the folders kept open at once besides those in use.
  explicit OpenFolders(int most) : most_(most) {}
  ~OpenFolders() { closeIdle(); }
  OpenFolders(const OpenFolders&) = delete;
  OpenFolders& operator=(const OpenFolders&) = delete;

  // Counts `f`, just opened at both ends by the caller (`from`, `to` and `st` set), as
  // open and pinned by the caller; its identity at both ends is taken from them. 0, or
  // the error number of an end that can't be looked at.
  int adopt(const std::shared_ptr<Folder>& f);
  // Makes the descriptors of `f` usable until unpin(), opening it again when it was let
  // go. 0, or the error number: ESTALE when a level is not the folder met before.
  int pin(const std::shared_ptr<Folder>& f);
  void unpin(const std::shared_ptr<Folder>& f);
  // `f`, pinned by the caller, is complete: a descriptor of the folder made is handed
  // over to be flushed and closed (a copy of it while another thread still uses `f`),
  // and the caller's pin ends. -1 with errno set when no copy could be made.
  int finish(const std::shared_ptr<Folder>& f);
  // `f`, pinned, is complete and its parent was let go: the parent is opened again
  // through ".." at both ends while `f` still is, sparing the walk down from an open
  // ancestor. Nothing is done when what ".." leads to is not the parent met before.
  void reopenParent(const std::shared_ptr<Folder>& f);
  // Lets go of every folder no thread uses.
  void closeIdle();

 private:
  // Under the lock.
  int reopen(const Folder& above, Folder& f);
  void keep(Folder& f, int from, int to);
  void release(const std::shared_ptr<Folder>& f);
  void trim();
  void close(Folder& f);

  std::mutex lock_;
  std::list<std::shared_ptr<Folder>> idle_;  // the one left alone longest first
  int open_ = 0;
  const int most_;
};

// The folders a copy keeps open besides those in use, and the threads it runs when
// `asked` for so many, for the descriptors this process may have: together with the
// files each thread has open and the flushes waiting, less than half of them.
int mostOpenFolders();
unsigned threadsFor(unsigned asked);

}  // namespace hv::platform::copying
