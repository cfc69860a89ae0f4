// The body of a message a page posts, read from the web engine's JSON text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace hv::platform {

// The JSON text as a value. A script's strings are UTF-16 and may hold a lone surrogate,
// which the engine writes as an escape ("\udcff") that no strict JSON reader takes; such
// a surrogate is kept as its three-byte form (ED B3 BF), which is not UTF-8, so that the
// receiver sees the text is not well-formed and can answer so, rather than the whole
// message being lost and its request never answered. Anything else that is not JSON
// gives a discarded value.
nlohmann::json pageJson(const std::string& text);

// Whether every text in the value, object keys included, is well-formed UTF-8.
bool allUtf8(const nlohmann::json& value);

}  // namespace hv::platform
