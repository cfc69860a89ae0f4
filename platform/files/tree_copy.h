// The copy of an app bundle that this program makes itself, in place of a copy tool: the
// whole tree with modes, times, symbolic links as links, hard links as hard links, sparse
// files as sparse files and extended attributes (access lists included), but only what an
// app bundle needs: no named pipes, sockets or device nodes, no set-id bits, no
// `security.*` or `trusted.*` attributes, no quarantine mark, and every item owned by the
// account that copies (a group is kept when it is one of that account's). Folders stay writable to
// us while they are filled and get their own mode and times once everything inside is in place.
//
// File data moves inside the kernel: a clone where the file system shares blocks, else
// copy_file_range, else sendfile; only where none of these work does it pass through a
// small buffer of ours. The work runs on threads of its own, one per core, walking the
// tree depth first, so that what it holds at any time (names waiting to be copied, memory)
// grows with the depth of the tree, never with its size; the folders it holds open stay
// within a budget of descriptors however deep the tree (see copy_folders.h).
//
// A copy that ends well is durable. On a journalled local file system (ext4, XFS, Btrfs)
// the whole file system is flushed once at the end, as `sync` would. Elsewhere each
// file's data is sent on its way to the disk as soon as it is written, and the file
// handed over to be flushed (with its attributes) on threads that do nothing else, many
// of them, whose flushes the journal commits together while the copy goes on (see
// flusher.h), and each folder is flushed once its last entry is in place. A flush the
// disk refuses fails the copy.
//
// It stops within a few milliseconds when asked to. A copy that failed or was stopped
// leaves a partial tree that a plain deletion by this account can take whole: a folder
// that already had its own read-only mode is made writable to us again first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/stoppable.h"
#include "platform/files/seal.h"

namespace hv::platform {

// Why a copy failed: the error number and the item it was at, as a path below the top of
// the copy ("" for the top itself).
struct CopyFailure {
  int error = 0;
  std::string where;
  // Everything was written, but the disk would not take the flush of this item: the data
  // may not be on it.
  bool unflushed = false;
};

// An earlier copy of the same tree, some of whose files the copy may take over instead of
// copying: each named one is known to hold, byte for byte and with the same mode, what the
// tree being copied has at its path, for as long as it is that very file, unchanged. It
// is taken as a clone of its blocks where the file system shares them, else as a second
// name for the same file; where neither works, or the file has changed or gone, the
// file is copied as any other. A file whose data has more than one name in the tree being
// copied is always copied.
struct Earlier {
  std::string top;
  std::map<std::string, FileIdentity> files;  // path below `top` -> the file known
};

// How a copy is run; the defaults serve the install.
struct CopyOptions {
  unsigned threads = 0;  // 0: one per core, at least two
  // `to` is an empty folder the caller made, which the copy fills and at the end gives
  // the top's mode, owner, attributes and times, in place of making it.
  bool intoFolder = false;
  // Called before each file's data is moved; tests hold the copy here to catch it half way.
  std::function<void()> beforeFile;
  // Every file and folder of the copy is flushed to the disk before the copy ends well, so
  // that a rename exposing it can never reach the disk before its data. Off only to
  // measure what the flushes cost.
  bool durable = true;
  // What may be taken over from an earlier copy rather than copied.
  std::shared_ptr<const Earlier> earlier;
};

class TreeCopy final : public Stoppable {
 public:
  // Starts copying the folder `from` to `to`, which the copy makes itself and which must
  // not exist yet. A symbolic link at `from` is followed: the copy is of the folder it
  // leads to, and anything but a folder there makes the copy fail. Below the top no link
  // is ever followed. Absent only when no thread could be started, with the reason (an
  // errno value) put in `error` when given.
  static std::shared_ptr<TreeCopy> start(const std::string& from, const std::string& to,
                                         int* error = nullptr, CopyOptions options = {});

  // A copy still running is stopped: nobody is left to use what it makes.
  ~TreeCopy() override;
  TreeCopy(const TreeCopy&) = delete;
  TreeCopy& operator=(const TreeCopy&) = delete;

  bool running() override;
  // 0 for a complete copy, 1 for a failed one, 128 + SIGTERM for one that was stopped.
  std::optional<int> exitStatus() const override;
  bool terminate() override;
  std::optional<int> wait() override;

  // The bytes of file data in the new tree so far, counted as the copy writes them: what a
  // size of the new tree (the sum of its files' lengths, a file with two names counted
  // twice) would say at this moment, give or take the file each thread is writing. Read
  // by the progress of an install, so that nothing walks the tree to learn it.
  int64_t bytesCopied() const;

  // The named pipes, sockets and device nodes met, as paths below the top: never copied.
  std::vector<std::string> leftOut() const;

  // The files taken over from the earlier copy, as paths below the top, each with its
  // identity in the new tree once in place: their bytes are known without reading them.
  std::map<std::string, FileIdentity> takenOver() const;
  // Their lengths together.
  int64_t bytesTakenOver() const;

  // Why it failed, once it has ended with status 1.
  std::optional<CopyFailure> failure() const;

  struct Run;

 private:
  explicit TreeCopy(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  std::shared_ptr<Run> run_;
};

}  // namespace hv::platform
