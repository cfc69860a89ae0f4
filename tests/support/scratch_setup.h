// A Setup in test mode over a fresh scratch folder (where the app's copies and library
// lie) and a fresh home, for the tests of the steps that work on those folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "main/setup.h"
#include "support/process_helpers.h"
#include "support/testing.h"

namespace hv::testing {

class ScratchSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { start({"HalvikSetup"}); }
  void TearDown() override {
    for (pid_t pid : children) endChild(pid);
  }

  // Redoes process start as a run with `argv` would, then makes a fresh Setup.
  void start(const std::vector<std::string>& argv) {
    startAs(argv, {{"HV_SETUP_TEST_APPS", scratch.path()}, {"HOME", home.path()}});
    setup = std::make_unique<hv::Setup>();
  }

  TempDir scratch, home;
  std::unique_ptr<hv::Setup> setup;
  std::vector<pid_t> children;  // programs the test started, ended after it
};

}  // namespace hv::testing
