// The install's staged copy and swap run in process, as a start of a setup bundle would run
// it: what the install costs without the paced phases the page shows (they last the same
// whatever is copied, and would only hide the work being measured).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/constants.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "platform/async/runtime.h"
#include "platform/desktop/page_view.h"

namespace bench {

// The page the flows talk to: nothing to show here.
class QuietPage : public hv::PageView {
 public:
  void runScript(const std::string&) override {}
  void snapshot(std::function<void(std::optional<std::vector<uint8_t>>)> done) override {
    done(std::nullopt);
  }
  bool privatePage() const override { return true; }
};

// Stages the payload of the setup bundle `bundle` over whatever stands at `dest` in
// `folder`, in test mode as the caller set it up; a failure ends the benchmark.
inline void stageFrom(const std::string& bundle, const std::string& folder, const std::string& dest) {
  static int64_t id = 1;
  hv::startProcess({"HalvikSetup"}, bundle);
  auto setup = std::make_unique<hv::Setup>();
  auto page = std::make_unique<QuietPage>();
  setup->web = std::move(page);
  const int64_t size = hv::dirBytes(setup->payload);
  auto result = hv::runMain(setup->stageAndSwap(folder, dest, size, id++));
  if (result) {
    std::fprintf(stderr, "stageAndSwap did not install: %s\n", result->dump().c_str());
    std::exit(1);
  }
}

}  // namespace bench
