// The staged copy and the swap, run in process on the main loop over real folders: a
// setup bundle carrying a payload, an install folder in the scratch folder, the real copy
// tool, and two ways of catching the copy half way: a paced copy tool (the test program
// started under another name, see stage_scene.cpp) or the copy made in process and held
// before each file. Either goes on by one file with each progress event the page sees.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main/setup.h"
#include "support/recording_page.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

namespace hv::testing {

class StageScene : public ScratchSetupTest {
 protected:
  // A progress event as the page saw it.
  struct Event {
    nlohmann::json v;
    double at = 0;            // the runtime's clock when it was posted
    bool copiedThen = false;  // the cancel point had been reached when it was posted
  };

  // The page that keeps the progress events, and lets the test act on each.
  class WatchingPage : public RecordingPage {
   public:
    void runScript(const std::string& script) override;

    hv::Setup* setup = nullptr;
    std::vector<Event> events;
    std::function<void(const Event&)> onProgress;
  };

  // The request id of every run.
  static constexpr int64_t kId = 41;

  void SetUp() override;
  void TearDown() override;

  // A copy of the app as the payload looks: an executable, resources, a private file, a
  // link and an empty folder; `data` files of `dataSize` bytes each in a folder of their own.
  static void makeApp(const std::string& path, const std::string& id, int data = 0,
                      size_t dataSize = 0);

  // A setup bundle around a payload laid out by `make`, and a fresh Setup carrying it.
  void usePayload(const std::function<void(const std::string&)>& make);
  int64_t payloadSize() const;
  // The staged copy and the swap into `dest`, with the payload's size unless `size` is given.
  std::optional<nlohmann::json> run(int64_t size = 0);

  std::string staged() const;
  std::string old() const;

  // An installed copy at the destination, with a file the payload does not have.
  void installOld(const std::string& at);

  // The paced copy tool in place of the real one; `then` runs after each progress event,
  // once the tool has been let go on by one more file.
  void useSlowCopier(std::function<void(const Event&)> then = {});
  // The copy made in process, held before each file in the same way: file k waits for
  // the k-th progress event.
  struct Gate {
    std::mutex lock;
    std::condition_variable moved;
    int allowed = 1, taken = 0;
    void pass();
    void open(int more);
    void openAll() { open(1 << 20); }
  };
  void useSlowCopy(std::function<void(const Event&)> then = {});
  // One or the other, by name ("cp" for the tool).
  void useSlow(const std::string& copier, std::function<void(const Event&)> then = {});
  // A payload large enough for a copy caught half way.
  void useSlowPayload();

  // A hold on the update helper with one part of its work set aside, as closing the app
  // leaves it; answers the held copy.
  std::string holdOnePart();

  // The events of the copy itself: all but the one that follows the check.
  std::vector<Event> copyEvents(bool verified) const;
  static bool isVerifiedEvent(const nlohmann::json& v, int64_t size);
  // What every copy event must satisfy. Answers how many events came late enough for
  // their estimate to be checked against the rate.
  int checkCopyEvents(const std::vector<Event>& events, int64_t size) const;

  std::string folder, dest, payload;
  std::vector<std::unique_ptr<TempDir>> bundles;
  std::unique_ptr<TempDir> control;
  std::shared_ptr<Gate> gate;
  WatchingPage* page = nullptr;
  double t0 = 0;
  std::string savedTool;
};

}  // namespace hv::testing
