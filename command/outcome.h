// How a run of install or uninstall ended, as a fleet tool reads it: the exit status, what
// was done (`action`), whether anything changed, the bundle acted on, the version there
// now and the one before, and one sentence that says the same in words.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hv::command {

struct Outcome {
  int code = 0;  // the exit status
  // installed, replaced, already-current, removed, absent, would-install, would-replace,
  // would-remove, refused, failed, stopped, busy, timed-out, placed-unflushed
  std::string action;
  bool changed = false;
  std::optional<std::string> path;      // the bundle acted on
  std::optional<std::string> version;   // the version installed there now
  std::optional<std::string> previous;  // the version there before the run
  std::string message;                  // the sentence, outside text made printable
  // What the run left undone around the app (its launcher entry, its favourite), each a
  // sentence; the app itself is in place or gone as `action` says.
  std::vector<std::string> notes;

  bool ok() const { return code == 0; }
};

// The result object of --json output.
nlohmann::json resultJson(const Outcome& o);

// The setup bundle holds no app to install.
constexpr const char* kIncomplete = "This copy of Halvik Setup is incomplete.";

// The outcomes, each with its sentence. `check`: a dry run that says what would happen.
namespace outcome {
// A copy put in place (replacing one, when `previous` was there).
Outcome installed(const std::string& path, const std::optional<std::string>& version, bool replaced,
                  const std::optional<std::string>& previous, bool check);
Outcome alreadyCurrent(const std::string& path, const std::optional<std::string>& version);
Outcome removed(const std::string& path, const std::optional<std::string>& version, bool check);
// Nothing to remove: no failure with --if-present, else the refusal it has always been.
Outcome absent(const std::optional<std::string>& place, bool ifPresent);
// A refusal or failure with the flow's sentence, made fit for a log (see forLog()).
Outcome refused(const std::string& message, const std::optional<std::string>& path,
                const std::optional<std::string>& version);
Outcome failed(const std::string& message);
// The new copy went into place but the disk would not confirm the exchange: changed, yet
// not done (exit status 1), and the steps after the exchange were not taken.
Outcome placedUnflushed(const std::string& path, const std::optional<std::string>& version,
                        const std::optional<std::string>& previous);
Outcome stopped();
Outcome busy(const std::string& message);
// The wait for the app to quit or answer ran out: nothing changed, the app left open.
Outcome timedOut(double seconds, const std::optional<std::string>& path,
                 const std::optional<std::string>& version);
}  // namespace outcome

// A refusal's sentence as the command line says it: the window's words that point at its
// own controls ("Choose one of those", "Choose another location") give way to the path
// refused and, for a folder outside the application folders, the folders allowed.
// `place` is the folder or bundle the run was given; `roots` the application folders.
std::string forLog(const std::string& message, const std::string& place,
                   const std::vector<std::string>& roots);

// "1 second", "2 seconds", "2.5 seconds".
std::string secondsText(double seconds);

}  // namespace hv::command
