// A desktop without GNOME Shell: no org.gnome.shell schema anywhere GSettings looks.
// Keeping the app in the dock then changes nothing and fails nothing. The schema
// folders are read once per process, so this runs in a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/desktop/favorites.h"
#include "support/testing.h"

namespace hv {
namespace {

testing::TempDir& noSchemas() {
  static testing::TempDir* dir = new testing::TempDir;
  return *dir;
}
const bool bareDesktop = [] {
  ::setenv("XDG_DATA_DIRS", noSchemas().path().c_str(), 1);
  ::unsetenv("GSETTINGS_SCHEMA_DIR");
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

TEST(FavoritesWithoutTheShell, EveryStepIsSkippedWithASentence) {
  ASSERT_TRUE(bareDesktop);
  const std::string skipped = "favourites skipped: this desktop has no GNOME Shell favourites";
  EXPECT_EQ(platform::favorites(), std::nullopt);
  EXPECT_EQ(platform::addFavorite("ai.halvik.desktop.desktop").said, skipped);
  EXPECT_EQ(platform::addFavorite("ai.halvik.desktop.desktop").why, std::nullopt);
  EXPECT_EQ(platform::removeFavorite("ai.halvik.desktop.desktop").said, skipped);
}

}  // namespace
}  // namespace hv
