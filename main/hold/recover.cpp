// At start-up: give back what a setup window that ended abruptly still held.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "main/apps/discovery.h"
#include "main/hold/give_back.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "main/walk.h"
#include "platform/world.h"

namespace hv {
namespace {

// A mark is a few dozen bytes; anything far larger is not one.
constexpr std::streamsize kMarkLimit = 1 << 20;

nlohmann::json readMark(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::string text(static_cast<size_t>(kMarkLimit), '\0');
  in.read(text.data(), kMarkLimit);
  text.resize(static_cast<size_t>(in.gcount()));
  auto mark = nlohmann::json::parse(text, nullptr, false);
  if (mark.is_discarded() || !mark.is_object()) return nlohmann::json::object();
  return mark;
}

const nlohmann::json* field(const nlohmann::json& mark, const char* key) {
  auto it = mark.find(key);
  return it == mark.end() ? nullptr : &*it;
}

// Whether the exchange the holder recorded has gone through: the new copy it named
// stands at the path, or, when it named none, nothing does.
bool wentThrough(const nlohmann::json* ends) {
  if (!ends || !ends->is_object()) return false;
  auto path = ends->find("path");
  if (path == ends->end() || !path->is_string()) return false;
  const std::string where = path->get<std::string>();
  auto dev = ends->find("dev");
  auto ino = ends->find("ino");
  if (dev == ends->end() && ino == ends->end()) return nothingAt(where);
  if (dev == ends->end() || ino == ends->end() || !dev->is_number_unsigned() ||
      !ino->is_number_unsigned())
    return false;
  struct stat st;
  if (::lstat(where.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev->get<uint64_t>() &&
         static_cast<uint64_t>(st.st_ino) == ino->get<uint64_t>();
}

}  // namespace

void Setup::recoverHold() {
  const std::string path = holdMark();
  if (nothingAt(path)) return;
  const nlohmann::json mark = readMark(path);

  // The holder still runs as a setup window: its hold is its own business.
  int32_t holder = pidValue(field(mark, "holder"));
  if (holder > 0 && holder != ::getpid() && isSetup(holder)) return;

  std::string outcome = "none";
  int32_t f = pidValue(field(mark, "frozen"));

  // The holder ended after its exchange went through: the update waited on a copy that
  // is replaced or gone. It is discarded, and the helper taken away, as the end of that
  // run would have done; giving it back would let it go over the new copy.
  if (wentThrough(field(mark, "ends"))) {
    for (const std::string& part : updateParts()) removeTree(heldCopy(part));
    if (helperJob()) {
      dropHelper(f >= 1 && helperPid() == f ? f : 0);
      outcome = "taken away";
    }
    ::unlink(path.c_str());
    walk("discarded the update an earlier window held for a copy since replaced or removed "
         "\u00B7 helper " + outcome);
    return;
  }

  for (const std::string& part : updateParts()) giveBack(part);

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
