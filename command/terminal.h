// The command line's front end: what the flows report, written for a person at a
// terminal (one self-updating line), for a pipe (plain lines) or as JSON (one object a
// line).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "command/outcome.h"
#include "main/setup.h"

namespace hv::command {

class Terminal : public FrontEnd {
 public:
  enum class Style { line, plain, json };
  Terminal(Style style, bool uninstall);

  // The flows' messages: progress events are shown, everything else is for the page.
  void post(const nlohmann::json& message) override;
  // A remark to the user (a stop that cannot be taken, say): stderr, or JSON on stdout.
  void note(const std::string& text);
  // A test-mode walk line.
  void walkLine(const std::string& text);
  // The end of a run: the sentence goes to stdout when it went well, else to stderr;
  // with JSON, the result object goes to stdout as well.
  void result(const Outcome& outcome);
  // Any JSON object, as one line on stdout.
  void object(const nlohmann::json& value);
  // A plain line on stdout.
  void line(const std::string& text);

  Style style() const { return style_; }

 private:
  void progress(const nlohmann::json& v);
  // Ends a self-updating line so that the next output starts on a line of its own.
  void breakLine();

  Style style_;
  bool uninstall_;
  bool lineOpen_ = false;
  std::string lastPhase_;
  int lastTenth_ = -1;
  // The furthest share shown in the current phase: a later, smaller figure from the flow
  // (a phase that starts over its own pacing) is shown as this one, never as a step back.
  double lastPercent_ = 0;
};

// The words the page shows for a phase.
std::string phaseWords(const std::string& phase, bool uninstall);
// The page's sentence while the app asks its user a question before it quits.
std::string askWords(bool uninstall);

}  // namespace hv::command
