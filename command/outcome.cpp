/*
 * Builds the result of a command as one Outcome, holding the exit code, an action word for scripts
 * and a sentence for people. The builders in the outcome namespace all go through make, and
 * resultJson turns what they return into the JSON result event. Paths and versions are passed
 * through printable where they enter a sentence, while the path and version fields keep them as
 * given. forLog stands apart: it rewrites a refusal so that it names the place, before the text is
 * handed to a builder.
 */
#include "command/outcome.h"

#include <cmath>
#include <cstdio>

#include "main/install/stage.h"
#include "main/location/location.h"
#include "platform/data/text.h"

namespace hv::command {
namespace {

using platform::printable;

std::string quoted(const std::string& path) { return "\u201C" + printable(path) + "\u201D"; }

// "Halvik 1.4.0", or "Halvik" when the version isn't known.
std::string halvik(const std::optional<std::string>& version) {
  // An empty version counts as unknown, which avoids a trailing space after the name.
  return version && !version->empty() ? "Halvik " + printable(*version) : "Halvik";
}

// Writes null for a missing value, so the result event has the same keys whatever the outcome.
nlohmann::json orNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The path and the two versions share one type, so arguments in the wrong order would still
// compile. The version is what is at the path afterwards, and previous is what was there before.
Outcome make(int code, const char* action, bool changed, const std::optional<std::string>& path,
             const std::optional<std::string>& version, const std::optional<std::string>& previous,
             std::string message) {
  Outcome o;
  o.code = code;
  o.action = action;
  o.changed = changed;
  o.path = path;
  o.version = version;
  o.previous = previous;
  o.message = std::move(message);
  return o;
}

}  // namespace

nlohmann::json resultJson(const Outcome& o) {
  return {{"event", "result"},
          {"ok", o.ok()},
          {"code", o.code},
          {"action", o.action},
          {"changed", o.changed},
          {"path", orNull(o.path)},
          {"version", orNull(o.version)},
          {"previous", orNull(o.previous)},
          {"message", o.message},
          {"notes", o.notes}};
}

std::string secondsText(double seconds) {
  char buf[32];
  // Whole numbers skip %g, which would turn 1000000 into 1e+06. So 30 gives "30 seconds", 1 gives
  // "1 second" and 2.5 gives "2.5 seconds".
  if (seconds == std::floor(seconds)) {
    std::snprintf(buf, sizeof buf, "%.0f", seconds);
  } else {
    std::snprintf(buf, sizeof buf, "%g", seconds);
  }
  return std::string(buf) + (seconds == 1 ? " second" : " seconds");
}

namespace outcome {

// Replaced and previous are separate because a copy can be replaced without its version being
// known. Replacing 1.3.0 with 1.4.0 ends the sentence with ", in place of 1.3.0."; with no
// previous version it speaks of the copy that was there.
Outcome installed(const std::string& path, const std::optional<std::string>& version, bool replaced,
                  const std::optional<std::string>& previous, bool check) {
  std::string instead;
  if (replaced) {
    instead = previous && !previous->empty() ? ", in place of " + printable(*previous)
                                             : ", in place of the copy that was there";
  }
  if (check) {
    // Nothing has been installed in a check, so the version field repeats previous and the new
    // version appears only in the message. Here changed tells what the real run would do.
    return make(0, replaced ? "would-replace" : "would-install", true, path, previous, previous,
                "Check only: " + halvik(version) + " would be installed in " + printable(path) +
                    instead + ".");
  }
  return make(0, replaced ? "replaced" : "installed", true, path, version, previous,
              halvik(version) + " is installed in " + printable(path) + instead + ".");
}

Outcome alreadyCurrent(const std::string& path, const std::optional<std::string>& version) {
  return make(0, "already-current", false, path, version, version,
              halvik(version) + " is already installed in " + printable(path) +
                  " and whole, so nothing was changed.");
}

Outcome removed(const std::string& path, const std::optional<std::string>& version, bool check) {
  if (check) {
    return make(
        0, "would-remove", true, path, version, version,
        "Check only: " + halvik(version) + " would be removed from " + printable(path) + ".");
  }
  // After a removal there is no version at the path, so that field is null and previous keeps the
  // one removed. The check above fills both, as the copy is still there.
  return make(0, "removed", true, path, std::nullopt, version,
              halvik(version) + " was removed from " + printable(path) + ".");
}

Outcome absent(const std::optional<std::string>& place, bool ifPresent) {
  // Without --if-present a missing copy is a failure with code 1; with it the code is 0. The
  // action is "absent" either way, so scripts can tell it from a removal.
  if (!ifPresent) {
    return make(1, "absent", false, place, std::nullopt, std::nullopt,
                "Halvik couldn\u2019t be found on this Mac, so nothing was removed.");
  }
  return make(0, "absent", false, place, std::nullopt, std::nullopt,
              place ? "Halvik isn\u2019t installed at " + printable(*place) +
                          ", so there was nothing to remove."
                    : std::string("Halvik isn\u2019t installed, so there was nothing to remove."));
}

Outcome refused(const std::string& message, const std::optional<std::string>& path,
                const std::optional<std::string>& version) {
  // Nothing was touched, so the same version stands for before and after. Code 1 is shared with
  // failed, and the action tells them apart.
  return make(1, "refused", false, path, version, version, message);
}

Outcome failed(const std::string& message) {
  return make(1, "failed", false, std::nullopt, std::nullopt, std::nullopt, message);
}

Outcome placedUnflushed(const std::string& path, const std::optional<std::string>& version,
                        const std::optional<std::string>& previous) {
  // The one outcome here that pairs a failure code with changed set to true: a nonzero code alone
  // doesn't mean the disk is as it was.
  return make(1, "placed-unflushed", true, path, version, previous, placedUnsaved);
}

Outcome stopped() {
  return make(3, "stopped", false, std::nullopt, std::nullopt, std::nullopt,
              "Installation stopped.");
}

Outcome busy(const std::string& message) {
  return make(4, "busy", false, std::nullopt, std::nullopt, std::nullopt, message);
}

Outcome timedOut(double seconds, const std::optional<std::string>& path,
                 const std::optional<std::string>& version) {
  return make(5, "timed-out", false, path, version, version,
              "Halvik was still open after " + secondsText(seconds) +
                  ", so nothing was changed and it was left open for its user.");
}

}  // namespace outcome

std::string forLog(const std::string& message, const std::string& place,
                   const std::vector<std::string>& roots) {
  // The refusal is recognised by its text, so callers must pass the constant unaltered. The roots
  // are used in this case only.
  if (message == refusal::notAppFolder) {
    std::string allowed;
    size_t shown = 0;
    for (const std::string& root : roots) {
      if (root.empty()) continue;
      // Counts the roots that are not empty, so " or " goes only between two shown ones. With
      // "/A", "" and "/B" the text is "/A or /B", shown is 2, and the ending says "one of them".
      if (shown++) allowed += " or ";
      allowed += printable(root);
    }
    return "Halvik can\u2019t be installed in " + quoted(place) + ": it goes in " + allowed +
           (shown > 1 ? ", or a folder inside one of them." : ", or a folder inside it.");
  }
  if (message == refusal::namesTaken)
    return quoted(place) +
           " already has other apps named Halvik in it, so Halvik can\u2019t go there.";
  if (message == refusal::cannotPlace)
    return "Halvik can\u2019t be placed in " + quoted(place) + " from this account.";
  if (message == refusal::theirsInstall)
    return "Halvik in " + quoted(place) + " can\u2019t be replaced from this account.";
  // Any other message comes back unchanged, without the place.
  return message;
}

}  // namespace hv::command
