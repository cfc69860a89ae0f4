// The small bridge operations: facts about the app, the folder chooser, links, the
// window keys and the test-mode snapshots.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "main/apps/discovery.h"
#include "main/bridge/desktop.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/data/text.h"
#include "platform/desktop/page_view.h"
#include "platform/desktop/setup_window.h"
#include "platform/files/files.h"

namespace hv {
namespace {

// How long a window manager has to carry out the request to bring the question forward
// before this window steps back instead.
constexpr double kFrontLook = 0.5;
// How often a window that stepped back looks whether the question has been answered.
constexpr double kAnswerLook = 0.2;

const std::string fallbackVersion = "1.0.2";

// The major part of a version text such as "14.2.1": its first non-empty piece.
std::string majorOf(const std::string& version) {
  size_t at = 0;
  while (at <= version.size()) {
    size_t dot = version.find('.', at);
    if (dot == std::string::npos) dot = version.size();
    if (dot > at) return version.substr(at, dot - at);
    at = dot + 1;
  }
  return "13";
}

// A link text that a URL parser takes whole: only the characters URLs are made of, every
// escape complete, at most one fragment mark.
bool parsesAsUrl(const std::string& link) {
  static const std::string allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#@!$&'()*+,;=";
  int hashes = 0;
  for (size_t i = 0; i < link.size(); ++i) {
    char c = link[i];
    if (c == '%') {
      if (i + 2 >= link.size() || !std::isxdigit(static_cast<unsigned char>(link[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(link[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (c == '#') ++hashes;
    if (allowed.find(c) == std::string::npos) return false;
  }
  return hashes <= 1;
}

bool writeWhole(const std::string& path, const std::vector<uint8_t>& data) {
  return platform::replaceFile(path, std::string(data.begin(), data.end()), 0644);
}

}  // namespace

Task<void> Setup::info(int64_t id) {
  nlohmann::json v;
  if (!A.uninstall) {
    if (payloadBytes <= 0) payloadBytes = co_await dirBytesAway(payload);
    std::string minOS = majorOf(plistValue(payload, "LSMinimumSystemVersion").value_or("13.0"));
    v = {{"version", plistValue(payload, "CFBundleShortVersionString").value_or(fallbackVersion)},
         {"sizeBytes", payloadBytes},
         {"defaultDir", defaultDir()},
         {"platform", "mac"},
         {"minOS", minOS}};
  } else {
    std::string folder = A.dir.value_or("");
    // Measured on every ask: the installed copy may have changed since the last one.
    int64_t size = co_await dirBytesAway(folder);
    v = {{"version", plistValue(folder, "CFBundleShortVersionString").value_or(fallbackVersion)},
         {"sizeBytes", std::max<int64_t>(size, 1)},
         {"defaultDir", folder},
         {"platform", "mac"}};
  }
  reply(id, v);
}

void Setup::pick(int64_t id, const std::string& current) {
  // Without a chooser there is nothing to choose with: the answer is no choice.
  if (!desktop().chooseFolder) {
    reply(id, nullptr);
    return;
  }
  // The page can only hold text: a path that is not UTF-8 would come back to us with
  // replacement characters in it, naming another folder or none. A folder the install
  // would refuse is refused here already, in the install's sentence, while another can
  // still be chosen.
  auto unnamable = [this](const std::string& folder) -> std::optional<std::string> {
    if (!platform::isUtf8(folder)) return std::string(refusal::unreadableName);
    return installRefusal(folder);
  };
  desktop().chooseFolder(
      win.get(), ancestor(current),
      "Choose where to install Halvik: your Applications folder, or a folder inside it.",
      "Select folder", unnamable, [this, id](std::optional<std::string> chosen) {
        reply(id, chosen ? nlohmann::json(*chosen) : nlohmann::json(nullptr));
      });
}

void Setup::front() {
  // The same steps as the close watch takes; an app already in front needs nothing.
  if (askPid == 0 || bringForward(askPid)) return;
  spawn(stepBackFor(askPid, keyTurns));
}

Task<void> Setup::stepBackFor(int32_t pid, int keyTurn) {
  // A window manager may refuse to hand the focus to another program. Then this window,
  // still in front and focused, steps back behind the others, and the question with its
  // app is the window in front.
  // Only the pause's own state is read once it ends: this Setup may be gone by then.
  if (!co_await pause(kFrontLook, frontLook)) co_return;
  std::optional<platform::RunningApp> app = platform::world().appWithPid(pid);
  if (!app || app->terminated || app->active) co_return;
  // A window that lost the focus and was given it back meanwhile was brought back by the
  // person (the question came forward after all): it stays.
  if (!win || !win->isKey() || steppedBack || keyTurns != keyTurn) co_return;
  // Stepping back alone would leave this window, hidden behind the others, with the
  // person's keys: the question takes the focus from it.
  win->sendBack();
  platform::world().giveFocus(pid);
  steppedBack = true;
  walk("stepped back for the app's question and handed it the focus");
  // Once the question is answered (or its app is gone), this window comes forward again
  // with what the answer led to.
  while (askPid == pid)
    if (!co_await pause(kAnswerLook, frontLook)) co_return;
  steppedBack = false;
  // Raised as well when the window manager has already handed it the focus back: it is
  // still at the bottom of the stack.
  if (win) {
    win->present();
    walk("came forward again: the app's question was answered");
  }
}

bool linkMayOpen(const std::string& link) { return okLink(link) && parsesAsUrl(link); }

void Setup::openExternal(const std::string& link) {
  if (!linkMayOpen(link)) return;
  desktop().openUri(link);
}

void Setup::winOp(const std::string& op) {
  if (op == "minimize") {
    if (win) win->miniaturize();
  } else if (op == "close") {
    if (!busy) {
      terminate();
    } else if (cancelAsked) {
      // The install is stopping; the program ends once it has.
      pageGone = true;
    }
  }
}

void Setup::drag() {
  // The window checks that the primary button is still down before it moves.
  if (win && web && web->lastDown) win->beginDrag(*web->lastDown);
}

void Setup::attention() {
  if (win && !win->isKey()) win->requestAttention();
}

void Setup::snap(const std::string& name) {
  static const std::regex rule("^[a-z0-9-]{1,40}$");
  if (!Test::on() || !Test::shots() || !web) return;
  if (!std::regex_match(name, rule)) return;
  std::string file = join(*Test::shots(), name + ".png");
  web->snapshot([file](std::optional<std::vector<uint8_t>> png) {
    if (!png) return;
    // Written beside the final name and renamed over it, so a reader never sees half a
    // picture; any failure leaves things as they were.
    std::string part = file + ".part";
    if (!writeWhole(part, *png) || ::rename(part.c_str(), file.c_str()) != 0) {
      ::unlink(part.c_str());
    }
  });
}

}  // namespace hv
