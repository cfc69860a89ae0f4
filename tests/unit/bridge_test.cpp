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

// Gives each test a fresh Setup whose web view is a RecordingPage, so the tests check what would
// have reached the page by reading the scripts it collected.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to run before the Setup is made, because it redoes process start with both test
    // variables removed; values left by the calling shell or an earlier test would otherwise carry
    // over.
    testing::startAs({"HalvikSetup"},
                     {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HV_SETUP_WALK", std::nullopt}});
    setup = std::make_unique<hv::Setup>();
    auto p = std::make_unique<RecordingPage>();
    // The raw pointer is taken before the move, since the Setup owns the page from then on and `p`
    // is left empty.
    page = p.get();
    setup->web = std::move(p);
  }

  std::unique_ptr<hv::Setup> setup;
  // Borrowed from setup->web: valid only while that same page is installed, so a test that resets
  // or replaces `web` must not use it afterwards.
  RecordingPage* page = nullptr;
};

// The halves are decimal ones. 1.005 is stored slightly below its written value and times 100
// gives 100.49999999999999, so plain scaling and rounding would yield 1.00 where 1.01 is wanted.
// Not-a-number counts as 100, and 99.995 already rounds up to 100.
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
    // Emptied for each case, so that the count of one below speaks for this call alone.
    page->scripts.clear();
    setup->progress(4, "copying", c.in, 10, 20, 3);
    auto m = page->messages();
    ASSERT_EQ(m.size(), 1u);
    // Compared exactly, not within a tolerance: the number read back from the message must be the
    // very double the literal in the table gives.
    EXPECT_EQ(m[0]["v"]["percent"].get<double>(), c.out);
  }
}

// Unlike a reply, which is dropped for id 0 and below, progress goes out for 0 and -4 too.
TEST_F(BridgeTest, ProgressEventHasItsFiveKeysAndIsSentWhateverTheId) {
  const struct {
    // Only the remaining time is corrected: -3 and INT64_MIN become 0, while done and total pass
    // through unchanged even when negative or at the limits of the type.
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
    // Comparing the whole object makes an extra key fail as well as a missing one.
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
  // The keys come out in alphabetical order because the json type sorts them. The check before the
  // call keeps the script from throwing on a page that has not defined the hook.
  EXPECT_EQ(page->scripts[0],
            "window.__hvSetupIn && window.__hvSetupIn({\"id\":3,\"t\":\"r\",\"v\":true})");
}

TEST_F(BridgeTest, ReplyShapes) {
  const struct {
    const char* what;
    int64_t id;
    // Optional, so that "no value given" stays apart from a json null; both are sent as null.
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
      // Looks at the raw scripts, so that anything run in the page at all would fail the case.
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
  // Without a code the key is left out, not sent as null; when given, it keeps its own type, as
  // the number 23 and the text "E1" show.
  EXPECT_FALSE(hv::Setup::fail("x").contains("code"));
  EXPECT_EQ(hv::Setup::fail("Copy failed.", json(23)),
            json({{"ok", false}, {"message", "Copy failed."}, {"code", 23}}));
  EXPECT_EQ(hv::Setup::fail("Odd.", json("E1"))["code"], "E1");
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(BridgeTest, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  // The byte 0xff occurs nowhere in UTF-8, and 0xc3 below opens a two-byte character that never
  // ends. The json library throws on such text by default, which would lose the message.
  setup->reply(1, json(std::string("bad \xff text")));
  setup->progress(2, std::string("\xc3"), 5, 0, 0, 0);
  // Valid text after the two bad ones shows that they do not stop later messages.
  setup->reply(3, json("good"));
  auto m = page->messages();
  ASSERT_EQ(m.size(), 3u) << "every message goes, whatever its text";
  EXPECT_EQ(m[0]["id"], 1);
  EXPECT_EQ(m[0]["v"], "bad \uFFFD text");
  EXPECT_EQ(m[1]["v"]["phase"], "\uFFFD");
  EXPECT_EQ(m[2]["id"], 3);
  EXPECT_EQ(m[2]["v"], "good");
}

TEST_F(BridgeTest, NothingIsSentWithoutAWebView) {
  // Destroys the recording page, so `page` dangles from here on and the rest of the test uses
  // `fresh`.
  setup->web.reset();
  setup->reply(1, json(1));
  setup->progress(1, "copying", 1, 1, 1, 1);
  setup->post({{"t", "focus"}, {"v", true}});
  auto p = std::make_unique<RecordingPage>();
  RecordingPage* fresh = p.get();
  setup->web = std::move(p);
  // Messages posted while there was no view are dropped, not kept for the next one.
  EXPECT_TRUE(fresh->scripts.empty());
  // Shows that the new page does record, so its emptiness above means something.
  setup->post({{"t", "focus"}, {"v", false}});
  EXPECT_EQ(fresh->messages(), (std::vector<json>{{{"t", "focus"}, {"v", false}}}));
}

// Checks one body that is read: every field of the request.
void expectRead(const json& body, int64_t id, const json& args, const std::string& text,
                const json& options) {
  // A failed assertion here ends only this helper; the caller's loop goes on to its next case.
  std::optional<Request> r = readRequest(body, true);
  ASSERT_TRUE(r.has_value());
  // The expected op is taken from the body itself, so callers must pass one whose op is text.
  EXPECT_EQ(r->op, body["op"].get<std::string>());
  EXPECT_EQ(r->id, id);
  EXPECT_EQ(r->args, args);
  EXPECT_EQ(r->text, text);
  EXPECT_EQ(r->options, options);
}

// The first body is a complete request that only the false flag turns away; the others come from
// an accepted page and fail by their shape.
TEST(ReadRequest, BodiesThatAreNotRequestsAreNotRead) {
  const struct {
    const char* what;
    json body;
    bool privatePage;
  } cases[] = {
      {"page not of our scheme", {{"id", 4}, {"op", "info"}, {"args", json::array()}}, false},
      {"body is an array", json::array({"info"}), true},
      {"body is text", json("info"), true},
      {"body is null", json(nullptr), true},
      {"no op", {{"id", 1}, {"args", json::array()}}, true},
      {"op not text", {{"id", 1}, {"op", 3}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(readRequest(c.body, c.privatePage).has_value());
  }
}

TEST(ReadRequest, FullRequest) {
  expectRead({{"id", 4}, {"op", "freeSpace"}, {"args", json::array({"/Applications"})}}, 4,
             json::array({"/Applications"}), "/Applications", json::object());
}

// Only a whole number that fits is an id; anything else reads as 0 (no answer wanted).
TEST(ReadRequest, IdIsKeptOnlyWhenItIsAWholeNumber) {
  // UINT64_MAX must not wrap round to -1, and 2.0 counts as whole although it is stored as a
  // fraction type. A negative id survives reading; it is reply() that later sends nothing for it.
  const struct {
    const char* what;
    std::optional<json> id;  // none: the body has no id
    int64_t read;
  } cases[] = {
      {"no id", std::nullopt, 0},           {"fractional id", json(1.5), 0},
      {"integral number id", json(2.0), 2}, {"text id", json("3"), 0},
      {"boolean id", json(true), 0},        {"id too large", json(UINT64_MAX), 0},
      {"negative id kept", json(-3), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = {{"op", "info"}};
    // The key is added only when there is an id, so "no id" tests a missing key and not a null.
    if (c.id) body["id"] = *c.id;
    // These bodies carry no args either, which reads as an empty list with no text and no options.
    expectRead(body, c.read, json::array(), "", json::object());
  }
}

// The first argument gives the text when it is text and the options when it is an object.
TEST(ReadRequest, ArgumentsAndWhatTheFirstOneGives) {
  const json dirAndDock = {{"dir", "/Applications"}, {"dock", true}};
  const struct {
    const char* what;
    json args;  // as sent
    json read;  // args as read
    json options;
  } cases[] = {
      {"args not an array", "close", json::array(), json::object()},
      {"first argument an object", json::array({dirAndDock}), json::array({dirAndDock}),
       dirAndDock},
      {"first argument a number", json::array({5, "close"}), json::array({5, "close"}),
       json::object()},
      {"first argument an array", json::array({json::array({"close"})}),
       json::array({json::array({"close"})}), json::object()},
      {"first argument null", json::array({nullptr}), json::array({nullptr}), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The text is empty in every case: in [5, "close"] the later text is not searched for, and a
    // bare "close" is not wrapped into a list.
    expectRead({{"id", 9}, {"op", "win"}, {"args", c.args}}, 9, c.read, "", c.options);
  }
}

// The whole path from a script message to the answer: a request that is not to be
// answered gets nothing, one with an id gets exactly one reply.
TEST_F(BridgeTest, ReceiveAnswersOnlyReadableRequestsWithAnId) {
  // The unknown op differs from the answered one only in its capital letter, so names are matched
  // by case.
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
    // The messages are read straight after this call, so the answer has to be sent before
    // receive() returns.
    setup->receive(c.body, c.privatePage);
    auto m = page->messages();
    ASSERT_EQ(m.size(), c.replies);
    // Cases without an answer have no first message to look into.
    if (c.replies) {
      EXPECT_EQ(m[0]["t"], "r");
      EXPECT_EQ(m[0]["id"], c.body["id"]);
      // Only the type is checked, so the test does not depend on which of the two answers comes.
      EXPECT_TRUE(m[0]["v"].is_boolean());
    }
  }
}

}  // namespace
}  // namespace hv
