#include "main/setup.h"

#include "main/window/page_view.h"
#include "main/window/setup_window.h"

namespace hv {
namespace {

std::string payloadPath() {
  const Bundle& b = bundle();
  return b.sharedSupport.empty() ? std::string() : join(b.sharedSupport, "Halvik.app");
}

std::string cachesPath() {
  return Test::on() ? join(*Test::apps(), ".library/Caches") : join(home(), "Library/Caches");
}

}  // namespace

Setup::Setup()
    : A(Args::parse()),
      payload(payloadPath()),
      caches(cachesPath()),
      updateHelper(Test::on() ? "hvsetuptest.ShipIt" : appId + ".ShipIt") {}

Setup::~Setup() = default;

std::string Setup::lockPath() const { return join(caches, appId + ".setup-window"); }
std::string Setup::holdMark() const { return join(caches, appId + ".setup-hold"); }

}  // namespace hv
