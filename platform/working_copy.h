// Working copies: the folders a setup process keeps next to the app under hidden names
// while it works (the staged copy, the set-aside copies). Each carries a mark, an extended
// attribute holding the program's identity and the id of the process that made it, so
// that only a folder shown to be such a copy is ever deleted under those names. A folder
// another account put there, or renamed there, is left alone.
#pragma once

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

}  // namespace hv::platform
