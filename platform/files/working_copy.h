// Working copies: the folders a setup process keeps next to the app under hidden names
// while it works (the staged copy, the set-aside copies). Each carries a mark, an extended
// attribute holding the program's identity and the id of the process that made it, so
// that only a folder shown to be such a copy is ever deleted under those names. A folder
// another account put there, or renamed there, is left alone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hv::platform {

inline constexpr const char* workMarkAttribute = "user.ai.halvik.setup.work";

// Puts `mark` on the folder at `path` (never through a link); false when the item is no
// folder of this account or the file system keeps no such attribute.
bool markWorkingCopy(const std::string& path, const std::string& mark);
// Takes the mark off the folder at `path`, once it is a working copy no more.
void unmarkWorkingCopy(const std::string& path);

// Why the item at `path` is not a working copy carrying `mark` (as a short phrase: "not a
// folder", "another account's", "without this program's mark", "marked by another
// process"), or nothing when it is one. Nothing at `path` is no doubt either.
std::optional<std::string> workingCopyDoubt(const std::string& path, const std::string& mark);

// Deletes the folder at `path` with its whole tree only when it is a working copy
// carrying `mark`: folder, owner and mark are checked on the very descriptor the deletion
// then goes through, so a swap made after a check is never deleted. `doubt` is set when
// the item was left alone. Answers whether nothing is at `path` afterwards.
bool removeWorkingCopy(const std::string& path, const std::string& mark,
                       std::optional<std::string>* doubt = nullptr);

// Which item a name held when it was looked at: its device and inode.
struct ItemId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const ItemId&) const = default;
};

// How a checked rename ended.
enum class Moved {
  moved,    // the item checked now stands under the new name
  failed,   // nothing was renamed (the error number tells why)
  swapped,  // something else had taken the old name by the time of the rename: what was
            // renamed was put back (`error` is 0), or could not be (its error number)
};

// Renames the entry `from` of the open folder `dir` to `to` in the same folder, never over
// anything, then looks whether what now stands at `to` is `expected`. In a folder other
// accounts may rename in, a name can be swapped between a look and the rename; the item
// then renamed is not the one looked at, and is given its name back at once: by a plain
// rename, or, when something took that name meanwhile, by exchanging the two.
Moved moveChecked(int dir, const std::string& from, const std::string& to, ItemId expected,
                  int* error = nullptr);

namespace workingCopyTesting {
// Runs in moveChecked right after its rename and before what now stands at `to` is looked
// at, with the folder and both names: a test takes the old name there with a third item,
// as another account may in a folder it writes. Set only by tests, before any rename.
inline std::function<void(int dir, const std::string& from, const std::string& to)> afterRename;
}  // namespace workingCopyTesting

// A folder held open while it is checked, moved and deleted in a folder other accounts
// may write. Its parent folder and the folder itself stay open: the checks are made on
// the descriptor, the renames go through the parent's descriptor and are checked by
// moveChecked, and the deletion goes through the folder's own descriptor, so no name
// swapped meanwhile makes the program act on anything but the folder it checked.
class HeldFolder {
 public:
  // Opens the folder at `path` and its parent; a link at the last name is not followed.
  // Nothing when `path` is no folder or can't be opened (errno tells why).
  static std::shared_ptr<HeldFolder> open(const std::string& path);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // A path that reaches the very folder held, whatever name it has now, for reading
  // what is inside it.
  std::string reach() const;
  ItemId id() const { return id_; }
  uid_t owner() const { return owner_; }
  // The name it has in its parent, as far as this program renamed it.
  const std::string& name() const { return name_; }

  // Whether its name still holds it.
  bool inPlace() const;
  // Renames it to `to` inside its parent, checked (moveChecked).
  Moved moveTo(const std::string& to, int* error = nullptr);
  // Puts the working-copy mark on it (only on a folder of this account).
  bool mark(const std::string& mark);
  void unmark();
  // Deletes it with its whole tree when it carries `mark` and belongs to this account:
  // emptied through its descriptor, then removed under its name while that name still
  // holds it. `doubt` is set when it was left alone. Whether it is gone.
  bool remove(const std::string& mark, std::optional<std::string>* doubt = nullptr);

 private:
  HeldFolder() = default;
  int parent_ = -1, fd_ = -1;
  ItemId id_;
  uid_t owner_ = 0;
  std::string name_;
};

}  // namespace hv::platform
