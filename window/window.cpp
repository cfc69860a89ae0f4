// The window and the web view: built once at start-up, shown the first time by reveal().
#include "platform/gtk/window.h"

#include <memory>

#include "main/bridge/pages.h"
#include "main/bridge/shim.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/gtk/look.h"
#include "platform/gtk/web_view.h"

namespace hv {
namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 660;

// The desktop's light or dark preference, followed as long as the window lives: the
// program's whole life.
std::unique_ptr<platform::DesktopLook> desktopLook;

// The panel behind the page in the look decided; `how` says in the walk line whether it is
// the first or a change.
void paintPanel(const platform::LookDecision& d, const char* how) {
  platform::paintPanel(d.look);
  walk(std::string("the pages ") + how + " the " + platform::lookName(d.look) + " look: " +
       d.reason);
}

// The page and the panel behind it in one look.
void showLook(platform::WebPageView* page, const platform::LookDecision& d, const char* how) {
  page->setLook(d.look);
  paintPanel(d, how);
}

// The desktop's look, decided before anything is drawn: GTK's dark or light theme is set
// before the window exists, so the window is styled once, and the page's first paint has it.
void followLook(platform::WebPageView* page) {
  desktopLook = std::make_unique<platform::DesktopLook>();
  page->setLook(desktopLook->current().look);
  desktopLook->onChange = [page](const platform::LookDecision& now) {
    showLook(page, now, "change to");
  };
}

}  // namespace

void Setup::makeWindow() {
  // The page first: the web engine's processes start and the page loads while the window
  // is made, on the other cores, rather than after it.
  platform::PageEvents events;
  auto pages = std::make_shared<Pages>(join(bundle().resources, "ui"));
  events.scheme =
      [pages](const std::optional<std::string>& url) -> std::optional<platform::SchemeAnswer> {
    std::optional<Pages::Answer> answer = pages->answer(url);
    if (!answer) return std::nullopt;
    return platform::SchemeAnswer{answer->status, std::move(answer->headers),
                                  std::move(answer->body)};
  };
  events.message = [this](const nlohmann::json& body, bool privatePage) {
    receive(body, privatePage);
  };
  events.policy = [this](const std::string& url) { return decidePolicy(url); };
  events.finished = [this] { didFinishNavigation(); };
  events.terminated = [this] { contentProcessDidTerminate(); };
  auto view = std::make_unique<platform::WebPageView>(scheme, shim(), std::move(events));
  platform::WebPageView* page = view.get();
  followLook(page);
  page->load(origin + "/index.html?mode=" + (A.uninstall ? "uninstall" : "install"));

  // Centred on the work area of the screen that holds the pointer.
  platform::Area area = platform::screenArea();
  int cx = area.x + area.width / 2;
  int cy = area.y + area.height / 2;
  platform::Area frame{cx - kWidth / 2, cy - kHeight / 2, kWidth, kHeight};
  const bool unattended = Test::on() && !Test::seen();
  auto window = std::make_unique<platform::GtkSetupWindow>(
      frame, A.uninstall ? "Halvik Uninstall" : "Halvik Setup", unattended);
  // The window's own shadow, now and whenever a compositor comes or goes. An unattended
  // window is never seen, so it has no look to speak of.
  if (!unattended) {
    auto sayShadow = [](bool drawn) {
      walk(drawn ? "window shadow drawn: a compositor shows the clear margin round the panel"
                 : "window shadow skipped: no compositor; the window is the panel alone");
    };
    sayShadow(window->shadowed());
    window->onShadow = sayShadow;
  }
  window->onFocus = [this](bool in) {
    if (in) {
      windowDidBecomeKey();
    } else {
      windowDidResignKey();
    }
  };
  // A close from outside (the window manager's) is a close key press: the page decides.
  window->onCloseRequest = [this] { closeKey(); };
  window->setContent(view->widget());
  paintPanel(desktopLook->current(), "take");
  win = std::move(window);
  web = std::move(view);
  // The window stays hidden until reveal().
}

}  // namespace hv
