// Whether a copy of a folder tree still holds everything its model holds, byte for byte:
// the question an install asks before it decides that the copy in place needs nothing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace hv::platform {

// Every item below `model` is in `copy` under the same relative path and of the same
// kind, and nothing more is: each file with the same size and the same bytes, each
// symbolic link with the same target, each folder a folder, and each file and folder with
// the model's permission bits (less set-user-id and set-group-id, which no copy is given).
// With `owner`, every item of the copy, its top included, belongs to that account. No
// link is followed, at the top or below. The sizes are compared first, for every
// file, so that a copy that differs in length is answered without reading any data; the
// data is then compared on threads of its own (one per core), and the first difference
// ends the work. A tree that can't be read (a missing or unreadable item on either side)
// answers false.
bool sameTree(const std::string& model, const std::string& copy,
              std::optional<uid_t> owner = std::nullopt);

}  // namespace hv::platform
