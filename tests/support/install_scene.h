// A whole install or uninstall in process: a Setup in test mode carrying the built sample
// app as its payload, a scratch Applications folder that is also its install folder, a
// fresh home, a recording page for what the pages are sent, and the runtime's virtual
// clock so the paced phases cost no real time. The copy, the renames and the files are real.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/setup.h"
#include "support/recording_page.h"
#include "support/testing.h"

namespace hv::testing {

class InstallScene : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh Setup as a run with `argv` would make it. The launcher entry and icons go
  // below the scratch home, never into the desktop's own data folder.
  void start(const std::vector<std::string>& argv);

  TempDir scratch, home;
  std::string apps;
  std::unique_ptr<hv::Setup> setup;
  RecordingPage* page = nullptr;
  int terminated = 0;  // how many times the run asked the window to end
};

}  // namespace hv::testing
