// The native end of the bridge: reading a request, running it by its name, and the page
// callbacks of the web view that are not about building it.
#include "main/apps/discovery.h"
#include "main/bridge/pages.h"
#include "main/bridge/request.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/data/text.h"
#include "platform/desktop/page_json.h"
#include "platform/desktop/page_view.h"

namespace hv {
namespace {

// Runs a long operation and sends its result as the reply to the request that started it.
// The operation is handed in whole, so nothing here refers to the request once it is gone.
template <typename T>
Task<void> answer(Setup* setup, int64_t id, Task<T> work) {
  T result = co_await work;
  setup->reply(id, nlohmann::json(result));
}

}  // namespace

void Setup::receive(const nlohmann::json& body, bool privatePage) {
  std::optional<Request> r = readRequest(body, privatePage);
  if (!r) return;
  // Every request gets its answer: one whose text is not well-formed (a lone surrogate
  // from a script) is answered with a refusal, and nothing is done with that text.
  if (!platform::allUtf8(body)) {
    logLine("request refused: its text isn\u2019t valid Unicode (" + r->op + ")");
    reply(r->id, fail("The page sent text that isn\u2019t valid Unicode, so nothing was done."));
    return;
  }
  dispatch(*r);
}

void Setup::dispatch(const Request& r) {
  const std::string& op = r.op;
  if (op == "info") {
    spawn(info(r.id));
  } else if (op == "freeSpace") {
    std::optional<int64_t> free = freeBytes(r.text);
    reply(r.id, free ? nlohmann::json(*free) : nlohmann::json(nullptr));
  } else if (op == "pickFolder") {
    pick(r.id, r.text);
  } else if (op == "install") {
    spawn(answer(this, r.id, logged("install", install(r.options, r.id))));
  } else if (op == "cancelInstall") {
    reply(r.id, cancel());
  } else if (op == "uninstall") {
    spawn(answer(this, r.id, logged("uninstall", uninstall(r.options, r.id))));
  } else if (op == "launch") {
    spawn(answer(this, r.id, launch()));
  } else if (op == "appRunning") {
    reply(r.id, !halvikPids().empty());
  } else if (op == "front") {
    front();
  } else if (op == "openExternal") {
    openExternal(r.text);
  } else if (op == "win") {
    winOp(r.text);
  } else if (op == "drag") {
    drag();
  } else if (op == "attention") {
    attention();
  } else if (op == "snap") {
    if (Test::on()) snap(r.text);
  } else if (op == "log") {
    if (Test::on()) walk(r.text);
  } else if (op == "quit") {
    // The same rule as Quit and an outside request to end: while busy, the page decides.
    if (Test::on() && applicationShouldTerminate()) terminate();
  }
  // Anything else is not ours to answer.
}

bool Setup::decidePolicy(const std::string& url) const {
  const std::string inside = origin + "/";
  return url.compare(0, inside.size(), inside) == 0;
}

void Setup::contentProcessDidTerminate() {
  if (busy) {
    pageGone = true;
  } else {
    terminate();
  }
}

void Setup::didFinishNavigation() {
  // The walk script is read afresh after every load, so each page of a walk runs the
  // script's current text. It is sent before the window is shown: the engine then runs it
  // ahead of the first paint of the window, not after it.
  const std::optional<std::string>& script = Test::walk();
  if (script && web) {
    std::optional<std::string> text = readRegularFile(*script);
    if (text && platform::isUtf8(*text)) web->runScript(*text);
  }
  reveal();
}

}  // namespace hv
