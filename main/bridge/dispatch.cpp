// The native end of the bridge: reading a request, running it by its name, and the page
// callbacks of the web view that are not about building it.
#include "main/apps/discovery.h"
#include "main/bridge/pages.h"
#include "main/bridge/request.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/page_view.h"

namespace hv {
namespace {

// Text that is well-formed UTF-8.
bool isUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Runs a long operation and sends its result as the reply to the request that started it.
// The operation is handed in whole, so nothing here refers to the request once it is gone.
template <typename T>
Task<void> answer(Setup* setup, int64_t id, Task<T> work) {
  T result = co_await work;
  setup->reply(id, nlohmann::json(result));
}

}  // namespace

void Setup::receive(const nlohmann::json& body, bool privatePage) {
  if (std::optional<Request> r = readRequest(body, privatePage)) dispatch(*r);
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
    if (Test::on()) terminate();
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
  reveal();
  // The walk script is read afresh after every load, so each page of a walk runs the
  // script's current text.
  const std::optional<std::string>& script = Test::walk();
  if (!script || !web) return;
  std::optional<std::string> text = readRegularFile(*script);
  if (!text || !isUtf8(*text)) return;
  web->runScript(*text);
}

}  // namespace hv
