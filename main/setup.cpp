/*
 * Builds the application object, fixing its cache paths for the whole run, and winds it down.
 */
#include "main/setup.h"

#include "main/uninstall/cleanup.h"
#include "platform/desktop/page_view.h"
#include "platform/desktop/setup_window.h"

namespace hv {
Setup::Setup() : Setup(Args::parse()) {}

Setup::Setup(Args args)
    : A(std::move(args)),
      payload(payloadPath()),
      caches(join(libraryRoot(), "Caches")),
      updateHelper(Test::on() ? "hvsetuptest.ShipIt" : appId + ".ShipIt") {}

Setup::~Setup() {
  frontLook.cancel();
  // Destroying a std::thread that is still joinable ends the program, so the sweeps finish first.
  sweepEnded();
}

std::string Setup::lockPath() const { return join(caches, appId + ".setup-window"); }
std::string Setup::holdMark() const { return join(caches, appId + ".setup-hold"); }

}  // namespace hv
