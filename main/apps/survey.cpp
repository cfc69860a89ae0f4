#include "main/apps/survey.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/world.h"

namespace hv {
namespace {

using nlohmann::json;

// How far a sheet or an alert may stray from where its window would put it, in points.
constexpr double kSlack = 4;
// A window must be more than this much wider than what it carries.
constexpr double kWider = 16;
// A sheet hangs with its top edge at most this far below its window's top edge.
constexpr double kSheetDrop = 96;
// The modal-panel level, and the highest layer a question may sit at.
constexpr int64_t kModalLayer = 8;
// Smaller windows are never questions: tooltips, badges, invisible helpers.
constexpr double kMinWidth = 120, kMinHeight = 60;
// Known windows larger than this are not shaped like a dialog.
constexpr double kDialogWidth = 520, kDialogHeight = 400;

const json* field(const json& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &*it;
}

// A number read as a whole number, as a number object of any kind reads when its value
// is exactly a whole number in range; anything else (text, a Boolean, a fraction) is no
// value.
std::optional<int64_t> integerOf(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> realOf(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The bounds dictionary as a rectangle: all four values are numbers, or there is none.
std::optional<Rect> rectOf(const json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto x = realOf(field(*v, "X")), y = realOf(field(*v, "Y"));
  auto width = realOf(field(*v, "Width")), height = realOf(field(*v, "Height"));
  if (!x || !y || !width || !height) return std::nullopt;
  return Rect{*x, *y, *width, *height};
}

double midX(const Rect& r) { return r.x + r.width / 2; }
double midY(const Rect& r) { return r.y + r.height / 2; }
double minY(const Rect& r) { return r.y; }
double maxY(const Rect& r) { return r.y + r.height; }

bool hasHolder(const AppWindowInfo& w, const std::vector<AppWindowInfo>& all) {
  for (const AppWindowInfo& h : all)
    if (holds(h, w)) return true;
  return false;
}

}  // namespace

std::vector<AppWindowInfo> appWindows(const std::set<int32_t>& pids) {
  std::vector<AppWindowInfo> out;
  if (pids.empty()) return out;
  std::optional<json> list = platform::world().windowList();
  if (!list || !list->is_array()) return out;
  // A list with anything but dictionaries in it is not a window list at all.
  for (const json& dict : *list)
    if (!dict.is_object()) return out;
  for (const json& dict : *list) {
    auto pid = integerOf(field(dict, "kCGWindowOwnerPID"));
    if (!pid || *pid < std::numeric_limits<int32_t>::min() ||
        *pid > std::numeric_limits<int32_t>::max() || !pids.count(static_cast<int32_t>(*pid)))
      continue;
    auto number = integerOf(field(dict, "kCGWindowNumber"));
    if (!number) continue;
    AppWindowInfo w;
    w.number = *number;
    w.pid = static_cast<int32_t>(*pid);
    w.layer = integerOf(field(dict, "kCGWindowLayer")).value_or(0);
    w.rect = rectOf(field(dict, "kCGWindowBounds")).value_or(Rect{});
    w.alpha = realOf(field(dict, "kCGWindowAlpha")).value_or(1.0);
    const json* onscreen = field(dict, "kCGWindowIsOnscreen");
    w.onscreen = onscreen && onscreen->is_boolean() && onscreen->get<bool>();
    out.push_back(w);
  }
  return out;
}

std::set<int64_t> windowNumbers(const std::set<int32_t>& pids) {
  std::set<int64_t> out;
  for (const AppWindowInfo& w : appWindows(pids)) out.insert(w.number);
  return out;
}

bool holds(const AppWindowInfo& a, const AppWindowInfo& b) {
  if (a.pid != b.pid) return false;
  if (a.number == b.number) return false;
  if (a.layer != 0) return false;
  if (!(a.rect.width > b.rect.width + kWider)) return false;
  if (!(a.rect.height > b.rect.height)) return false;
  if (!(std::abs(midX(a.rect) - midX(b.rect)) <= kSlack)) return false;
  if (!(minY(b.rect) >= minY(a.rect) - kSlack)) return false;
  if (!(maxY(b.rect) <= maxY(a.rect) + kSlack)) return false;
  // Centred on its window, as an alert is; or hanging from its upper part, as a sheet does.
  return std::abs(midY(a.rect) - midY(b.rect)) <= kSlack ||
         minY(b.rect) <= minY(a.rect) + kSheetDrop;
}

bool answered(const AppWindowInfo& w, const std::vector<AppWindowInfo>& all) {
  if (w.onscreen || w.layer != 0) return false;
  bool any = false;
  for (const AppWindowInfo& h : all) {
    if (!holds(h, w)) continue;
    if (!h.onscreen) return false;
    any = true;
  }
  return any;
}

std::optional<Question> question(const std::set<int32_t>& pids, const std::set<int64_t>& before,
                                 bool old) {
  std::vector<AppWindowInfo> all = appWindows(pids);
  // The cheap numeric tests first: answered() scans the whole list.
  std::vector<const AppWindowInfo*> candidates;
  for (const AppWindowInfo& c : all) {
    if (c.layer < 0 || c.layer > kModalLayer) continue;
    if (!(c.rect.width >= kMinWidth) || !(c.rect.height >= kMinHeight)) continue;
    if (!(c.alpha > 0)) continue;
    if (answered(c, all)) continue;
    candidates.push_back(&c);
  }
  for (const AppWindowInfo* c : candidates)
    if (!before.count(c->number)) return Question{c->number, c->pid};
  if (!old) return std::nullopt;
  for (const AppWindowInfo* c : candidates) {
    if (!(c->rect.width <= kDialogWidth) || !(c->rect.height <= kDialogHeight)) continue;
    if (c->layer == kModalLayer || hasHolder(*c, all)) return Question{c->number, c->pid};
  }
  return std::nullopt;
}

}  // namespace hv
