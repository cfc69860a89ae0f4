// Favourites on a desktop whose settings store can't be reached: GSettings' dconf store
// with no session bus (another account through sudo, a remote login), where dconf takes a
// value at once and drops it later, saying so only on standard error. A change is read
// back before it is said done. The store's choice is made once per process, so this runs
// in a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/desktop/favorites.h"
#include "support/testing.h"

namespace hv {
namespace {

testing::TempDir& scratch() {
  static testing::TempDir* dir = new testing::TempDir;
  return *dir;
}
const bool noBus = [] {
  ::setenv("GSETTINGS_BACKEND", "dconf", 1);
  ::setenv("XDG_CONFIG_HOME", (scratch().path() + "/config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", scratch().path().c_str(), 1);
  // An address where no bus listens: GLib must not go looking for one of its own.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch().path() + "/no-bus").c_str(), 1);
  ::unsetenv("DISPLAY");
  return true;
}();

const std::string kEntry = "ai.halvik.desktop.desktop";

TEST(FavoritesWithoutASession, AChangeThatDidNotStayIsSaidNotDone) {
  ASSERT_TRUE(noBus);
  std::optional<std::vector<std::string>> before = platform::favorites();
  if (!before) GTEST_SKIP() << "the org.gnome.shell schema is not installed";

  platform::FavoritesChange added = platform::addFavorite(kEntry);
  EXPECT_EQ(added.why, "no desktop session was found");
  EXPECT_EQ(added.said, "favourites not changed: no desktop session was found");
  EXPECT_EQ(platform::favorites(), before);

  // Nothing to take out: nothing was asked of the store.
  platform::FavoritesChange removed = platform::removeFavorite(kEntry);
  EXPECT_EQ(removed.why, std::nullopt);
  EXPECT_EQ(removed.said, "favourites hold no " + kEntry);

  // One that is there (the store's default list) can't be taken out either.
  ASSERT_FALSE(before->empty());
  platform::FavoritesChange kept = platform::removeFavorite(before->front());
  EXPECT_EQ(kept.why, "no desktop session was found");
  EXPECT_EQ(platform::favorites(), before);
}

}  // namespace
}  // namespace hv
