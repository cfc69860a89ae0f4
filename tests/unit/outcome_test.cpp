// The result a run of the command line ends with, field by field, for each verb and each
// way it can end, and the sentences a fleet's log gets for a refused folder.
#include "command/outcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main/location/location.h"

using hv::command::Outcome;
using nlohmann::json;
namespace outcome = hv::command::outcome;

namespace {

// Passed to the builders and also joined into the expected sentences, so a change here moves both
// sides of those comparisons together.
const std::string kApp = "/Applications/Halvik.app";

// One row: an outcome already built, and what its JSON must hold. Rows are filled by position, so
// a field added or moved here shifts the values in each row of the table below.
struct Case {
  const char* name;
  Outcome got;
  // 0 also stands for ok, which is why a row has no field for it. In the table a refusal, a
  // failure and an unconfirmed exchange share 1, while stopped, busy and timed out have 3, 4 and 5
  // to themselves.
  int code;
  const char* action;
  // Not the same as success: the unconfirmed exchange has true with code 1. A check that would
  // install, replace or remove has true as well, though it only reports, so `action` is what tells
  // the two apart.
  bool changed;
  // json rather than strings, so a row can ask for null. `version` is what is at the path when the
  // run ends: a removal from 1.4.0 gives null with 1.4.0 as previous, while a check over 1.3.0
  // gives 1.3.0 for both.
  json path, version, previous;
  std::string message;
};

TEST(Outcome, EveryVerbAndEndingHasItsFields) {
  // Set with = because braces around a single value can make a json array holding it.
  const json null = nullptr;
  // The third argument of `installed` says a copy was there and the fourth gives its version if
  // known. With true and no version the action is still "replaced", so a null previous doesn't
  // mean a fresh install.
  const std::vector<Case> cases = {
      {"install, fresh", outcome::installed(kApp, "1.4.0", false, std::nullopt, false), 0,
       "installed", true, kApp, "1.4.0", null, "Halvik 1.4.0 is installed in " + kApp + "."},
      {"install over an older copy", outcome::installed(kApp, "1.4.0", true, "1.3.0", false), 0,
       "replaced", true, kApp, "1.4.0", "1.3.0",
       "Halvik 1.4.0 is installed in " + kApp + ", in place of 1.3.0."},
      {"install over a copy of no known version",
       outcome::installed(kApp, "1.4.0", true, std::nullopt, false), 0, "replaced", true, kApp,
       "1.4.0", null,
       "Halvik 1.4.0 is installed in " + kApp + ", in place of the copy that was there."},
      {"install --if-needed, current", outcome::alreadyCurrent(kApp, "1.4.0"), 0, "already-current",
       false, kApp, "1.4.0", "1.4.0",
       "Halvik 1.4.0 is already installed in " + kApp + " and whole, so nothing was changed."},
      {"install --check, nothing there",
       outcome::installed(kApp, "1.4.0", false, std::nullopt, true), 0, "would-install", true, kApp,
       null, null, "Check only: Halvik 1.4.0 would be installed in " + kApp + "."},
      {"install --check, a copy there", outcome::installed(kApp, "1.4.0", true, "1.3.0", true), 0,
       "would-replace", true, kApp, "1.3.0", "1.3.0",
       "Check only: Halvik 1.4.0 would be installed in " + kApp + ", in place of 1.3.0."},
      {"uninstall", outcome::removed(kApp, "1.4.0", false), 0, "removed", true, kApp, null, "1.4.0",
       "Halvik 1.4.0 was removed from " + kApp + "."},
      {"uninstall --check", outcome::removed(kApp, "1.4.0", true), 0, "would-remove", true, kApp,
       "1.4.0", "1.4.0", "Check only: Halvik 1.4.0 would be removed from " + kApp + "."},
      {"uninstall, nothing there", outcome::absent(std::nullopt, false), 1, "absent", false, null,
       null, null, "Halvik couldn\u2019t be found on this Mac, so nothing was removed."},
      {"uninstall --if-present, nothing there", outcome::absent(std::nullopt, true), 0, "absent",
       false, null, null, null, "Halvik isn\u2019t installed, so there was nothing to remove."},
      {"uninstall --if-present --dir, nothing there", outcome::absent("/Applications", true), 0,
       "absent", false, "/Applications", null, null,
       "Halvik isn\u2019t installed at /Applications, so there was nothing to remove."},
      {"refused", outcome::refused(hv::refusal::noRoom, kApp, "1.3.0"), 1, "refused", false, kApp,
       "1.3.0", "1.3.0", hv::refusal::noRoom},
      {"failed", outcome::failed("This copy of Halvik Setup is incomplete."), 1, "failed", false,
       null, null, null, "This copy of Halvik Setup is incomplete."},
      {"stopped", outcome::stopped(), 3, "stopped", false, null, null, null,
       "Installation stopped."},
      {"another setup runs", outcome::busy("Busy."), 4, "busy", false, null, null, null, "Busy."},
      {"the wait ran out", outcome::timedOut(2, kApp, "1.3.0"), 5, "timed-out", false, kApp,
       "1.3.0", "1.3.0",
       "Halvik was still open after 2 seconds, so nothing was changed and it was left open for its "
       "user."},
      // The exchange went through, the disk did not confirm it: changed, yet no success.
      {"in place, the exchange not confirmed by the disk",
       outcome::placedUnflushed(kApp, "1.4.0", "1.3.0"), 1, "placed-unflushed", true, kApp,
       "1.4.0", "1.3.0",
       "The new copy of Halvik is in place, but the disk didn\u2019t confirm it was saved, so it "
       "may not survive a power cut until the disk accepts writes again. Its Dock tile, settings "
       "and registration weren\u2019t added: install again once the disk works."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Const, so looking up a key can't add it. `resultJson` has to write path, version and
    // previous even when they are null, since a const lookup needs the key to exist.
    const json r = hv::command::resultJson(c.got);
    EXPECT_EQ(r["event"], "result");
    EXPECT_EQ(r["ok"], c.code == 0);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["action"], c.action);
    EXPECT_EQ(r["changed"], c.changed);
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["version"], c.version);
    EXPECT_EQ(r["previous"], c.previous);
    EXPECT_EQ(r["message"], c.message);
  }
}

// Control characters are spelled out in the sentence, so a newline in a path can't break it in two
// and an escape sequence can't act on a terminal.
TEST(Outcome, OutsideTextInASentenceIsMadePrintable) {
  const Outcome o =
      outcome::installed("/Applications/Hal\nvik.app", "1.4\x1b[2J", false, std::nullopt, false);
  // Each doubled backslash is one character in the message: the single byte 0x1b becomes the four
  // characters \x1b, and the newline becomes \x0a.
  EXPECT_EQ(o.message, "Halvik 1.4\\x1b[2J is installed in /Applications/Hal\\x0avik.app.");
  // The fields themselves stay as they are: JSON carries them escaped.
  EXPECT_EQ(*o.path, "/Applications/Hal\nvik.app");
}

TEST(Outcome, ARefusedFolderNamesThePathAndTheFoldersAllowed) {
  // `place` and `roots` go in with each row, but the message decides what is used: only
  // `notAppFolder` lists the roots, and `noRoom` uses neither.
  struct Row {
    std::string message, place;
    std::vector<std::string> roots;
    std::string said;
  };
  // Two roots are joined by "or" and end in "one of them"; a single root ends in "inside it". The
  // first two rows differ only in this.
  const std::vector<Row> rows = {
      {hv::refusal::notAppFolder,
       "/srv/x",
       {"/Applications", "/home/a/Applications"},
       "Halvik can\u2019t be installed in \u201C/srv/x\u201D: it goes in /Applications or "
       "/home/a/Applications, or a folder inside one of them."},
      {hv::refusal::notAppFolder,
       "/srv/x",
       {"/tmp/t/Applications"},
       "Halvik can\u2019t be installed in \u201C/srv/x\u201D: it goes in /tmp/t/Applications, or a "
       "folder inside it."},
      {hv::refusal::namesTaken,
       "/Applications/T",
       {"/Applications"},
       "\u201C/Applications/T\u201D already has other apps named Halvik in it, so Halvik "
       "can\u2019t "
       "go there."},
      {hv::refusal::cannotPlace,
       "/Applications/T",
       {"/Applications"},
       "Halvik can\u2019t be placed in \u201C/Applications/T\u201D from this account."},
      {hv::refusal::theirsInstall,
       kApp,
       {"/Applications"},
       "Halvik in \u201C" + kApp + "\u201D can\u2019t be replaced from this account."},
      // A sentence with no words for the window stays as it is.
      {hv::refusal::noRoom, "/Applications", {"/Applications"}, hv::refusal::noRoom},
  };
  for (const Row& r : rows) {
    const std::string said = hv::command::forLog(r.message, r.place, r.roots);
    EXPECT_EQ(said, r.said);
    // Checks the expected text too: a row whose `said` held this word would pass the comparison
    // above and fail here.
    EXPECT_EQ(said.find("Choose"), std::string::npos) << said;
  }
}

// Only exactly 1 is singular, and 0 takes the plural. A whole number shows no decimal point,
// though 2.5 keeps its fraction.
TEST(Outcome, SecondsAreSaidAsAPersonSaysThem) {
  EXPECT_EQ(hv::command::secondsText(1), "1 second");
  EXPECT_EQ(hv::command::secondsText(2), "2 seconds");
  EXPECT_EQ(hv::command::secondsText(2.5), "2.5 seconds");
  EXPECT_EQ(hv::command::secondsText(0), "0 seconds");
}

}  // namespace
