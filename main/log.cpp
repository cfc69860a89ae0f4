#include "main/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "main/constants.h"
#include "main/uninstall/cleanup.h"
#include "platform/data/log_file.h"
#include "platform/data/text.h"
#include "platform/files/files.h"

namespace hv {
namespace {

constexpr const char* kFileName = "Logs/HalvikSetup.log";
// A line longer than this is cut: one event must stay one small append.
constexpr size_t kLongest = 2000;

std::string stamp() {
  using namespace std::chrono;
  const auto t = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(t);
  const auto millis = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  struct tm utc;
  ::gmtime_r(&secs, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(millis));
  return out;
}

// Library and Logs are made when missing; a failure shows up as a failed open later.
void makeFolders(const std::string& file) {
  std::string logs = parentOf(file);
  std::string library = parentOf(logs);
  (void)::mkdir(library.c_str(), 0700);
  (void)::mkdir(logs.c_str(), 0700);
}

bool quiet = false;

}  // namespace

void logNothing() { quiet = true; }

std::string logPath() {
  // An empty scratch folder has no library of its own.
  if (Test::on() && Test::apps()->empty()) return {};
  return join(libraryRoot(), kFileName);
}

void logLine(const std::string& event) {
  if (quiet) return;
  const std::string path = logPath();
  if (path.empty()) return;
  // Cut at a character's first byte, never inside one.
  size_t keep = event.size();
  if (keep > kLongest) {
    keep = kLongest;
    while (keep > kLongest - 3 && (static_cast<unsigned char>(event[keep]) & 0xC0) == 0x80) --keep;
  }
  // Events carry outside text (names from Info.plist, paths): every control character in
  // it is escaped, so nothing can forge a line or reach a terminal that shows the log.
  std::string text = platform::printable(std::string_view(event).substr(0, keep));
  if (keep < event.size()) text += "\u2026";
  const std::string line = stamp() + " [" + std::to_string(::getpid()) + "] " + text;
  platform::LogFile file{path};
  if (platform::appendLine(file, line)) return;
  // Most often the folders are missing on a first run.
  makeFolders(path);
  (void)platform::appendLine(file, line);
}

void logFailure(const std::string& what, int error) { logLine(what + ": " + std::strerror(error)); }

void writeStandard(int fd, const std::string& text) {
  static bool closed[3] = {false, false, false};
  const bool standard = fd >= 0 && fd <= 2;
  if (standard && closed[fd]) return;
  if (platform::writeAll(fd, text) || errno != EPIPE || !standard) return;
  closed[fd] = true;
  logLine(std::string(fd == STDERR_FILENO ? "standard error" : "standard output") +
          " is closed: nobody is listening, the run goes on");
}

Task<nlohmann::json> logged(std::string flow, Task<nlohmann::json> run) {
  logLine(flow + ": started");
  nlohmann::json result = co_await std::move(run);
  const bool ok = result.is_object() && result.value("ok", false) == true;
  if (ok) {
    logLine(flow + ": done");
  } else if (result.is_object() && result.value("cancelled", false) == true) {
    logLine(flow + ": stopped by the user");
  } else {
    std::string message = "(no message)";
    if (result.is_object() && result.contains("message") && result["message"].is_string())
      message = result["message"].get<std::string>();
    // A run that got as far as the exchange was no refusal: it says what is true.
    const bool placed = result.is_object() && result.value("unflushed", false) == true;
    logLine(flow + (placed ? ": in place, not confirmed by the disk: " : ": refused: ") + message);
  }
  co_return result;
}

}  // namespace hv
