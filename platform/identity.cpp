/*
 * Keeps one process-wide record, replaced whole and read by reference.
 */
#include "platform/identity.h"

namespace hv::platform {
namespace {

Identity& current() {
  // Built on first call, so static initialisation order cannot matter.
  static Identity who;
  return who;
}

}  // namespace

void identify(Identity who) {
  who.handedIn = true;
  current() = std::move(who);
}

const Identity& identity() { return current(); }

}  // namespace hv::platform
