// PageView: the web view that shows the pages. The program talks to it through this
// interface; the real one is WebKitGTK's, and flow tests put a recording page here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hv {

// A press of a mouse button inside the view, as the view received it.
struct MouseDown {
  int button = 0;
  double rootX = 0, rootY = 0;
  uint32_t time = 0;
};

class PageView {
 public:
  virtual ~PageView() = default;

  // Runs a script in the main frame of the current page, in the order submitted;
  // the result is not looked at.
  virtual void runScript(const std::string& script) = 0;
  // A PNG of the visible content, or nothing, delivered on the main thread.
  virtual void snapshot(std::function<void(std::optional<std::vector<uint8_t>>)> done) = 0;
  // The view's current page is of the private scheme.
  virtual bool privatePage() const = 0;

  // The most recent mouse-down the view received.
  std::optional<MouseDown> lastDown;
};

}  // namespace hv
