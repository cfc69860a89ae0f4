// The message formats and senders, and how a request is read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "main/bridge/request.h"
#include "main/setup.h"
#include "support/recording_page.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::RecordingPage;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::startAs({"HalvikSetup"},
                     {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HV_SETUP_WALK", std::nullopt}});
    setup = std::make_unique<hv::Setup>();
    auto p = std::make_unique<RecordingPage>();
    page = p.get();
    setup->web = std::move(p);
  }

  std::unique_ptr<hv::Setup> setup;
  RecordingPage* page = nullptr;
};

TEST_F(BridgeTest, PercentIsClampedAndRoundedToHundredthsHalfAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in, out;
  } cases[] = {
      {-5, 0},         {-0.001, 0},     {-inf, 0},          {0, 0},        {0.004, 0},
      {0.005, 0.01},   {0.015, 0.02},   {0.125, 0.13},      {1.005, 1.01}, {2.675, 2.68},
      {12.345, 12.35}, {12.344, 12.34}, {33.333333, 33.33}, {50, 50},      {99.994, 99.99},
      {99.995, 100},   {99.996, 100},   {99.999, 100},      {100, 100},    {150, 100},
      {inf, 100},      {nan, 100},      {1e-300, 0},        {64.1, 64.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    page->scripts.clear();
    setup->progress(4, "copying", c.in, 10, 20, 3);
    auto m = page->messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["v"]["percent"].get<double>(), c.out);
  }
}

TEST_F(BridgeTest, ProgressEventHasItsFiveKeysAndIsSentWhateverTheId) {
  const struct {
    int64_t id, done, total, eta, etaOut;
  } cases[] = {
      {7, 1048576, 9000000000, 12, 12},
      {7, 0, 0, -3, 0},
      {0, -1, -2, 0, 0},
      {-4, INT64_MAX, INT64_MIN, INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    page->scripts.clear();
    setup->progress(c.id, "closing", 42.5, c.done, c.total, c.eta);
    auto m = page->messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], json({{"t", "p"},
                          {"id", c.id},
                          {"v",
                           {{"phase", "closing"},
                            {"percent", 42.5},
                            {"done", c.done},
                            {"total", c.total},
                            {"etaSec", c.etaOut}}}}));
  }
}

TEST_F(BridgeTest, ReplyIsDeliveredThroughThePageHookAsCompactJson) {
  setup->reply(3, json(true));
  ASSERT_EQ(page->scripts.size(), 1u);
  EXPECT_EQ(page->scripts[0],
            "window.__hvSetupIn && window.__hvSetupIn({\"id\":3,\"t\":\"r\",\"v\":true})");
}

TEST_F(BridgeTest, ReplyShapes) {
  const struct {
    const char* what;
    int64_t id;
    std::optional<json> value;
    std::optional<json> sent;  // the message, or none
  } cases[] = {
      {"object value", 5, json{{"a", 1}}, json{{"t", "r"}, {"id", 5}, {"v", {{"a", 1}}}}},
      {"absent value is null", 6, std::nullopt, json{{"t", "r"}, {"id", 6}, {"v", nullptr}}},
      {"text with quotes and line breaks", 8, json("a\"b\n</script>\u2028c"),
       json{{"t", "r"}, {"id", 8}, {"v", "a\"b\n</script>\u2028c"}}},
      {"id 0", 0, json(1), std::nullopt},
      {"negative id", -2, json(1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page->scripts.clear();
    setup->reply(c.id, c.value);
    auto m = page->messages();
    if (!c.sent) {
      EXPECT_TRUE(page->scripts.empty());
      continue;
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], *c.sent);
  }
}

TEST_F(BridgeTest, FailBuildsTheErrorReplyAndSendsNothing) {
  EXPECT_EQ(hv::Setup::fail("Setup is already running."),
            json({{"ok", false}, {"message", "Setup is already running."}}));
  EXPECT_FALSE(hv::Setup::fail("x").contains("code"));
  EXPECT_EQ(hv::Setup::fail("Copy failed.", json(23)),
            json({{"ok", false}, {"message", "Copy failed."}, {"code", 23}}));
  EXPECT_EQ(hv::Setup::fail("Odd.", json("E1"))["code"], "E1");
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(BridgeTest, MessageThatCannotBeSerialisedIsDroppedAndTheNextGoes) {
  setup->reply(1, json(std::string("bad \xff text")));
  setup->progress(2, std::string("\xc3"), 5, 0, 0, 0);
  EXPECT_TRUE(page->scripts.empty());
  setup->reply(3, json("good"));
  auto m = page->messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["id"], 3);
}

TEST_F(BridgeTest, NothingIsSentWithoutAWebView) {
  setup->web.reset();
  setup->reply(1, json(1));
  setup->progress(1, "copying", 1, 1, 1, 1);
  setup->post({{"t", "focus"}, {"v", true}});
  auto p = std::make_unique<RecordingPage>();
  RecordingPage* fresh = p.get();
  setup->web = std::move(p);
  EXPECT_TRUE(fresh->scripts.empty());
  setup->post({{"t", "focus"}, {"v", false}});
  EXPECT_EQ(fresh->messages(), (std::vector<json>{{{"t", "focus"}, {"v", false}}}));
}

TEST(ReadRequest, ReadsTheBodyByTheRules) {
  const struct {
    const char* what;
    json body;
    bool privatePage;
    bool read;
    int64_t id;
    json args;
    std::string text;
    json options;
  } cases[] = {
      {"full request",
       {{"id", 4}, {"op", "freeSpace"}, {"args", json::array({"/Applications"})}},
       true,
       true,
       4,
       json::array({"/Applications"}),
       "/Applications",
       json::object()},
      {"page not of our scheme",
       {{"id", 4}, {"op", "info"}, {"args", json::array()}},
       false,
       false,
       0,
       {},
       "",
       {}},
      {"body is an array", json::array({"info"}), true, false, 0, {}, "", {}},
      {"body is text", json("info"), true, false, 0, {}, "", {}},
      {"body is null", json(nullptr), true, false, 0, {}, "", {}},
      {"no op", {{"id", 1}, {"args", json::array()}}, true, false, 0, {}, "", {}},
      {"op not text", {{"id", 1}, {"op", 3}}, true, false, 0, {}, "", {}},
      {"no id", {{"op", "front"}}, true, true, 0, json::array(), "", json::object()},
      {"fractional id",
       {{"id", 1.5}, {"op", "info"}},
       true,
       true,
       0,
       json::array(),
       "",
       json::object()},
      {"integral number id",
       {{"id", 2.0}, {"op", "info"}},
       true,
       true,
       2,
       json::array(),
       "",
       json::object()},
      {"text id", {{"id", "3"}, {"op", "info"}}, true, true, 0, json::array(), "", json::object()},
      {"boolean id",
       {{"id", true}, {"op", "info"}},
       true,
       true,
       0,
       json::array(),
       "",
       json::object()},
      {"id too large",
       {{"id", json(UINT64_MAX)}, {"op", "info"}},
       true,
       true,
       0,
       json::array(),
       "",
       json::object()},
      {"negative id kept",
       {{"id", -3}, {"op", "info"}},
       true,
       true,
       -3,
       json::array(),
       "",
       json::object()},
      {"args not an array",
       {{"id", 1}, {"op", "win"}, {"args", "close"}},
       true,
       true,
       1,
       json::array(),
       "",
       json::object()},
      {"first argument an object",
       {{"id", 9},
        {"op", "install"},
        {"args", json::array({{{"dir", "/Applications"}, {"dock", true}}})}},
       true,
       true,
       9,
       json::array({{{"dir", "/Applications"}, {"dock", true}}}),
       "",
       {{"dir", "/Applications"}, {"dock", true}}},
      {"first argument a number",
       {{"op", "win"}, {"args", json::array({5, "close"})}},
       true,
       true,
       0,
       json::array({5, "close"}),
       "",
       json::object()},
      {"first argument an array",
       {{"op", "win"}, {"args", json::array({json::array({"close"})})}},
       true,
       true,
       0,
       json::array({json::array({"close"})}),
       "",
       json::object()},
      {"first argument null",
       {{"op", "win"}, {"args", json::array({nullptr})}},
       true,
       true,
       0,
       json::array({nullptr}),
       "",
       json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Request> r = readRequest(c.body, c.privatePage);
    ASSERT_EQ(r.has_value(), c.read);
    if (!r) continue;
    EXPECT_EQ(r->op, c.body["op"].get<std::string>());
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->args, c.args);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->options, c.options);
  }
}

// The whole path from a script message to the answer: a request that is not to be
// answered gets nothing, one with an id gets exactly one reply.
TEST_F(BridgeTest, ReceiveAnswersOnlyReadableRequestsWithAnId) {
  const struct {
    const char* what;
    json body;
    bool privatePage;
    size_t replies;
  } cases[] = {
      {"answered", {{"id", 11}, {"op", "appRunning"}, {"args", json::array()}}, true, 1},
      {"foreign page", {{"id", 11}, {"op", "appRunning"}}, false, 0},
      {"fractional id", {{"id", 1.5}, {"op", "appRunning"}}, true, 0},
      {"id 0", {{"id", 0}, {"op", "appRunning"}}, true, 0},
      {"missing op", {{"id", 11}}, true, 0},
      {"unknown op", {{"id", 11}, {"op", "AppRunning"}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page->scripts.clear();
    setup->receive(c.body, c.privatePage);
    auto m = page->messages();
    ASSERT_EQ(m.size(), c.replies);
    if (c.replies) {
      EXPECT_EQ(m[0]["t"], "r");
      EXPECT_EQ(m[0]["id"], c.body["id"]);
      EXPECT_TRUE(m[0]["v"].is_boolean());
    }
  }
}

}  // namespace
}  // namespace hv
