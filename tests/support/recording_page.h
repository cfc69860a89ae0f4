// A page and a window that record what the program asks of them, for tests that run
// Setup in process without a screen.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/page_view.h"
#include "platform/desktop/setup_window.h"

namespace hv::testing {

class RecordingPage : public PageView {
 public:
  void runScript(const std::string& script) override;
  void snapshot(std::function<void(std::optional<std::vector<uint8_t>>)> done) override;
  bool privatePage() const override { return isPrivate; }

  // Every script run, in order.
  std::vector<std::string> scripts;
  // The messages delivered through the page hook, parsed back, in order. A script that
  // is not a hook delivery is not among them.
  std::vector<nlohmann::json> messages() const;
  // What snapshot() delivers (at once); nothing means a failed snapshot.
  std::optional<std::vector<uint8_t>> picture;
  int snapshots = 0;
  bool isPrivate = true;
};

class RecordingWindow : public SetupWindow {
 public:
  void present() override { ++presents; }
  void showWithoutFocus() override { ++quietShows; }
  void miniaturize() override {
    ++miniaturizes;
    mini = true;
  }
  void deminiaturize() override { mini = false; }
  bool isMiniaturized() const override { return mini; }
  bool isKey() const override { return key; }
  void beginDrag(const MouseDown& down) override { drags.push_back(down); }
  void requestAttention() override { ++attentions; }
  void sendBack() override { ++sendBacks; }

  bool key = false;
  bool mini = false;
  int presents = 0, quietShows = 0, miniaturizes = 0, attentions = 0, sendBacks = 0;
  std::vector<MouseDown> drags;
};

// The error reply an operation answers with for `message`.
inline nlohmann::json errorReply(const std::string& message) {
  return {{"ok", false}, {"message", message}};
}

// What the page hook wrapper looks like around a message.
inline constexpr const char* kHookHead = "window.__hvSetupIn && window.__hvSetupIn(";

}  // namespace hv::testing
