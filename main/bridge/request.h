// Reading a bridge request as the page posted it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "main/setup.h"

namespace hv {

// The request in a script message, or nothing when it is to be ignored: not from a page
// of our own scheme (`privatePage` false), a body that is not an object, or no text "op".
// A missing or unusable id reads as 0, missing args as [], and the first argument is
// read both as text and as options.
std::optional<Request> readRequest(const nlohmann::json& body, bool privatePage);

}  // namespace hv
