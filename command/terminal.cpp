/*
 * Shows a run's progress, questions, notes and result on standard output and standard error, in
 * the style chosen at construction. post passes progress messages on to progress, which remembers
 * the last phase, percent and tenth to decide what is new. In the line style progress is rewritten
 * on one line left open, so all other output ends that line through breakLine first. In the JSON
 * style standard output carries one object per line.
 */
#include "command/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "main/log.h"

namespace hv::command {
namespace {

// Minutes are rounded up: 59 gives "about 59 s left", 60 gives 1 min and 61 gives 2 min. Zero or
// less gives an empty text, and progress then shows no time.
std::string timeLeft(int64_t seconds) {
  if (seconds <= 0) return "";
  if (seconds < 60) return "about " + std::to_string(seconds) + " s left";
  return "about " + std::to_string((seconds + 59) / 60) + " min left";
}

std::string dumped(const nlohmann::json& value) {
  // Text that is not UTF-8 is replaced, never a reason to lose the line.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The writer escapes C0 controls but lets DEL and the C1 controls (U+0080 to U+009F,
  // CSI among them) through as they are; they can only stand inside a string, where
  // their \u escapes mean the same and reach no terminal as controls.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    // DEL is a single byte in UTF-8, while a C1 control is 0xC2 followed by 0x80 to 0x9F. From
    // 0xC2 0xA0 on the characters are printable text and pass unchanged.
    if (c == 0x7f) {
      code = 0x7f;
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      code = static_cast<unsigned char>(text[++i]);
    } else {
      out += text[i];
      continue;
    }
    // Room for the backslash, the u, four hex digits and the ending null.
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
  }
  return out;
}

}  // namespace

// "ask" is tested first because install and uninstall share its words. A phase not listed for the
// run at hand reads as "Checking".
std::string phaseWords(const std::string& phase, bool uninstall) {
  if (phase == "ask") return "Waiting for Halvik to close\u2026";
  if (uninstall) {
    if (phase == "close") return "Closing Halvik\u2026";
    if (phase == "files") return "Removing files\u2026";
    if (phase == "links") return "Removing Dock tile\u2026";
    if (phase == "clean") return "Cleaning up\u2026";
    return "Checking\u2026";
  }
  if (phase == "unpack") return "Copying\u2026";
  if (phase == "place") return "Putting Halvik in place\u2026";
  if (phase == "finish") return "Finishing\u2026";
  return "Checking\u2026";
}

std::string askWords(bool uninstall) {
  return std::string("Halvik is asking a question before it quits. Answer it in Halvik, and ") +
         (uninstall ? "removal" : "setup") + " carries on by itself.";
}

Terminal::Terminal(Style style, bool uninstall) : style_(style), uninstall_(uninstall) {}

void Terminal::post(const nlohmann::json& message) {
  // is_object has to come first, since value() throws on anything but an object. Messages other
  // than progress are dropped.
  if (!message.is_object() || message.value("t", "") != "p") return;
  auto v = message.find("v");
  if (v == message.end() || !v->is_object()) return;
  progress(*v);
}

void Terminal::progress(const nlohmann::json& v) {
  const std::string phase = v.value("phase", "");
  double percent = v.value("percent", 0.0);
  // Within a phase the percent never goes back: 42 followed by 40 stays at 42. A new phase starts
  // from its own number.
  if (phase == lastPhase_) percent = std::max(percent, lastPercent_);
  lastPercent_ = percent;
  const int64_t eta = v.value("etaSec", int64_t{0});
  // True only on entering the phase, so the question is announced once however many reports
  // follow. It must be worked out before lastPhase_ is updated.
  const bool asking = phase == "ask" && lastPhase_ != "ask";
  if (style_ == Style::json) {
    object({{"event", "progress"},
            {"phase", phase},
            {"percent", percent},
            {"done", v.value("done", int64_t{0})},
            {"total", v.value("total", int64_t{0})},
            {"etaSec", eta}});
    if (asking) object({{"event", "ask"}, {"message", askWords(uninstall_)}});
    // Needed before this early return too, or each report in the "ask" phase would announce the
    // question again.
    lastPhase_ = phase;
    return;
  }
  if (asking) line(askWords(uninstall_));
  const int tenth = static_cast<int>(std::floor(percent / 10));
  // The plain style prints only when the phase or the ten-percent step changes: within one phase,
  // 41, 45 and 52 print lines for 41 and 52. The line style redraws at each report.
  const bool news = phase != lastPhase_ || tenth != lastTenth_;
  lastPhase_ = phase;
  lastTenth_ = tenth;
  std::string text = phaseWords(phase, uninstall_) + " " +
                     std::to_string(static_cast<int>(std::floor(percent))) + "%";
  if (std::string left = timeLeft(eta); !left.empty()) text += "  " + left;
  if (style_ == Style::line) {
    // Back to the line's start and clear it, so a shorter text leaves nothing behind.
    writeStandard(STDOUT_FILENO, "\r\033[K" + text);
    // The text was written without a newline, so the next other output has to end the line first.
    lineOpen_ = true;
  } else if (news) {
    writeStandard(STDOUT_FILENO, text + "\n");
  }
}

void Terminal::breakLine() {
  if (!lineOpen_) return;
  writeStandard(STDOUT_FILENO, "\n");
  lineOpen_ = false;
}

void Terminal::note(const std::string& text) {
  if (style_ == Style::json) {
    object({{"event", "note"}, {"message", text}});
    return;
  }
  // Standard error often shows on the same terminal, where the note would otherwise run on from
  // the progress text.
  breakLine();
  writeStandard(STDERR_FILENO, text + "\n");
}

void Terminal::walkLine(const std::string& text) {
  if (style_ == Style::json) {
    object({{"event", "walk"}, {"text", text}});
    return;
  }
  line("walk: " + text);
}

void Terminal::result(const Outcome& outcome) {
  if (style_ == Style::json) object(resultJson(outcome));
  breakLine();
  // A failure's sentence goes to standard error in the JSON style as well, after the result
  // object, so standard output still holds nothing but objects.
  if (!outcome.ok()) {
    writeStandard(STDERR_FILENO, outcome.message + "\n");
  } else if (style_ != Style::json) {
    writeStandard(STDOUT_FILENO, outcome.message + "\n");
    for (const std::string& note : outcome.notes) writeStandard(STDOUT_FILENO, note + "\n");
  }
}

void Terminal::object(const nlohmann::json& value) {
  breakLine();
  // The value is written without indentation and newlines inside strings are escaped, so a reader
  // can split the output at line ends.
  writeStandard(STDOUT_FILENO, dumped(value) + "\n");
}

void Terminal::line(const std::string& text) {
  breakLine();
  writeStandard(STDOUT_FILENO, text + "\n");
}

}  // namespace hv::command
