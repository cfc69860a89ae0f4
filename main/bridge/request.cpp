#include "main/bridge/request.h"

#include <cmath>
#include <limits>

namespace hv {
namespace {

// The request id: an integer (a number with no fraction, as scripts have only one kind
// of number) that fits 64 signed bits; anything else is 0, a request without an answer.
int64_t idOf(const nlohmann::json& body) {
  auto it = body.find("id");
  if (it == body.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return 0;
    if (d < -9.2e18 || d > 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

std::optional<Request> readRequest(const nlohmann::json& body, bool privatePage) {
  // Only a page of our own scheme may ask for anything.
  if (!privatePage) return std::nullopt;
  if (!body.is_object()) return std::nullopt;
  auto op = body.find("op");
  if (op == body.end() || !op->is_string()) return std::nullopt;

  Request r;
  r.op = op->get<std::string>();
  r.id = idOf(body);
  if (auto args = body.find("args"); args != body.end() && args->is_array()) r.args = *args;
  if (!r.args.empty()) {
    const nlohmann::json& first = r.args[0];
    if (first.is_string()) r.text = first.get<std::string>();
    if (first.is_object()) r.options = first;
  }
  return r;
}

}  // namespace hv
