// At start-up: give back what a setup window that ended abruptly still held.
#include <unistd.h>

#include <csignal>

#include "main/apps/discovery.h"
#include "main/hold/give_back.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "main/walk.h"
#include "platform/files.h"
#include "platform/world.h"

namespace hv {
namespace {

// A mark is a few dozen bytes; anything far larger is not one.
constexpr size_t kMarkLimit = 1 << 20;

nlohmann::json readMark(const std::string& path) {
  // Read only as a regular file, and without waiting: a pipe put at the mark's name
  // must not hold the start-up.
  std::optional<std::string> text = platform::readRegular(path, kMarkLimit);
  if (!text) return nlohmann::json::object();
  auto mark = nlohmann::json::parse(*text, nullptr, false);
  if (mark.is_discarded() || !mark.is_object()) return nlohmann::json::object();
  return mark;
}

const nlohmann::json* field(const nlohmann::json& mark, const char* key) {
  auto it = mark.find(key);
  return it == mark.end() ? nullptr : &*it;
}

}  // namespace

void Setup::recoverHold() {
  const std::string path = holdMark();
  if (nothingAt(path)) return;
  const nlohmann::json mark = readMark(path);

  // The holder still runs as a setup window: its hold is its own business.
  int32_t holder = pidValue(field(mark, "holder"));
  if (holder > 0 && holder != ::getpid() && isSetup(holder)) return;

  for (const std::string& part : updateParts()) giveBack(part);

  std::string outcome = "none";
  int32_t f = pidValue(field(mark, "frozen"));
  // Only the very process the job still names, and only while it is stopped.
  if (f >= 1 && isStopped(f) && helperPid() == f) {
    // A mark without the list of copies it held for names none that could need it gone.
    const nlohmann::json* forIds = field(mark, "for");
    bool listed = forIds && forIds->is_array();
    std::set<int32_t> held;
    if (listed)
      for (const auto& id : *forIds) held.insert(pidValue(&id));
    if (!listed || helperMayGoOn(held)) {
      platform::world().signal(f, SIGCONT);
      outcome = "let go on";
    } else {
      dropHelper(f);
      outcome = "taken away";
    }
  }

  ::unlink(path.c_str());
  walk("given back what an earlier window held \u00B7 helper " + outcome);
}

}  // namespace hv
