// The eyes for closing the app: its windows as the system's window list describes them,
// and whether one of them is a question the app put up (a sheet or an alert) in answer
// to a quit request. Judged from geometry, layer, opacity and on-screen state alone; the
// app itself is never asked. Plain functions without state, main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace hv {

// In the window list's own coordinates: y grows downward from the top of the main
// display, so the smaller y of a rectangle is its upper edge.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// One window of another process.
struct AppWindowInfo {
  int64_t number = 0;
  int32_t pid = 0;
  int64_t layer = 0;  // 0 is the level of ordinary windows, 8 the modal-panel level
  Rect rect{};
  double alpha = 1.0;
  bool onscreen = false;
};

// The windows owned by one of `pids`, in the order of the system's window list (front to
// back). Empty when the list cannot be read or `pids` is empty.
std::vector<AppWindowInfo> appWindows(const std::set<int32_t>& pids);
// The numbers of those windows.
std::set<int64_t> windowNumbers(const std::set<int32_t>& pids);
// True when window a carries window b the way a window carries its sheet or its alert.
bool holds(const AppWindowInfo& a, const AppWindowInfo& b);
// True when w looks like a sheet that has been dismissed while its window stays up.
bool answered(const AppWindowInfo& w, const std::vector<AppWindowInfo>& all);

// The question the app shows: its window and its owner.
struct Question {
  int64_t window = 0;
  int32_t pid = 0;
};
// The first sizeable, visible-by-opacity window of `pids` that is not in `before`; or,
// with `old`, among the windows already known, the first one shaped like a dialog.
std::optional<Question> question(const std::set<int32_t>& pids, const std::set<int64_t>& before,
                                 bool old);

}  // namespace hv
