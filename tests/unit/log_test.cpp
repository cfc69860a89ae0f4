// The run log's lines as the program writes them: outside text in an event can't forge a
// line or carry an escape sequence, and a long event is cut between characters.
#include "main/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/install/stage.h"
#include "platform/async/runtime.h"
#include "platform/data/text.h"
#include "support/scratch_setup.h"

namespace hv {
namespace {

class LogTest : public testing::ScratchSetupTest {
 protected:
  // The events of the log's lines, without the time and process id before them.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const std::string text = testing::readFile(logPath());
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = text.substr(at, nl - at);
      out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }
};

TEST_F(LogTest, ControlCharactersFromOutsideAreEscaped) {
  struct Case {
    std::string event, logged;
  } cases[] = {
      {"name: \x1b[31mred\x1b[0m", "name: \\x1b[31mred\\x1b[0m"},
      {"version: 1.0\n2026-01-01T00:00:00.000Z [1] install: done",
       "version: 1.0\\x0a2026-01-01T00:00:00.000Z [1] install: done"},
      {"carriage\rreturn and bell\x07", "carriage\\x0dreturn and bell\\x07"},
      {"C1 \u009b2J and DEL \x7f", "C1 \\x9b2J and DEL \\x7f"},
      {"not UTF-8 \xff\xc3", "not UTF-8 \\xff\\xc3"},
      {"a back\\slash", "a back\\\\slash"},
      {"Halvik \u2019s \u203a plain", "Halvik \u2019s \u203a plain"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    logLine(c.event);
    expected.push_back(c.logged);
  }
  EXPECT_EQ(events(), expected);
}

TEST_F(LogTest, ALongEventIsCutBetweenCharacters) {
  // One byte, then two-byte letters: 2000 bytes end half-way through one.
  for (const std::string& letter :
       {std::string("\u00e9"), std::string("\u20ac"), std::string("\U0001F600")}) {
    SCOPED_TRACE(letter);
    std::string event = "a";
    while (event.size() < 3000) event += letter;
    logLine(event);
    const std::string logged = events().back();
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged.substr(logged.size() - 3), "\u2026");
    const std::string kept = logged.substr(0, logged.size() - 3);
    // Whole letters only: nothing escaped, and no more than 2000 bytes.
    EXPECT_EQ(kept.find("\\x"), std::string::npos);
    EXPECT_TRUE(platform::isUtf8(kept));
    EXPECT_LE(kept.size(), 2000u);
    EXPECT_GT(kept.size(), 2000u - letter.size());
    EXPECT_EQ((kept.size() - 1) % letter.size(), 0u);
  }
}

// How a flow ended, in the log: done, stopped, refused with its sentence, or (an install
// whose exchange the disk would not confirm) in place but not confirmed, never "refused".
TEST_F(LogTest, EachEndingOfAFlowIsLoggedAsWhatItWas) {
  auto ending = [](nlohmann::json result) -> Task<nlohmann::json> { co_return result; };
  const std::string sentence = placedUnsaved;
  struct Case {
    nlohmann::json result;
    std::string line;
  } cases[] = {
      {{{"ok", true}, {"code", 0}}, "install: done"},
      {{{"ok", false}, {"cancelled", true}}, "install: stopped by the user"},
      {{{"ok", false}, {"message", "No room."}}, "install: refused: No room."},
      {placedUnsavedResult(), "install: in place, not confirmed by the disk: " + sentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(runMain(logged("install", ending(c.result))), c.result);
    const std::vector<std::string> lines = events();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "install: started");
    EXPECT_EQ(lines.back(), c.line);
  }
}

}  // namespace
}  // namespace hv
