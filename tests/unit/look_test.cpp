// Light and dark: which look the desktop's preference makes, over every input that
// speaks for it, and the portal's colour scheme followed on a real bus with a portal on it
// that comes, changes and goes.
#include "platform/desktop/look.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/processes/session_bus.h"
#include "support/portal.h"

namespace hv {
namespace {

using platform::Look;
using platform::LookInputs;

TEST(Look, DecidedFromThePortalThenGtk) {
  struct Case {
    std::optional<uint32_t> portal;
    bool preferDark;
    std::string theme;
    Look look;
    std::string reason;
  };
  const Case cases[] = {
      // Nothing anywhere: GTK's own default, light.
      {std::nullopt, false, "", Look::light, "the desktop states no preference for dark"},
      {std::nullopt, false, "Adwaita", Look::light, "the desktop states no preference for dark"},
      // GTK alone.
      {std::nullopt, true, "Adwaita", Look::dark, "GTK's dark-theme preference is on"},
      {std::nullopt, false, "Adwaita-dark", Look::dark,
       "the GTK theme \u201CAdwaita-dark\u201D is dark"},
      {std::nullopt, false, "Adwaita:dark", Look::dark,
       "the GTK theme \u201CAdwaita:dark\u201D is dark"},
      {std::nullopt, false, "Arc-Dark", Look::dark, "the GTK theme \u201CArc-Dark\u201D is dark"},
      // The portal states a preference: it decides, whatever GTK says.
      {1u, false, "Adwaita", Look::dark, "the desktop portal's colour scheme prefers dark"},
      {1u, true, "Adwaita-dark", Look::dark, "the desktop portal's colour scheme prefers dark"},
      {2u, true, "Adwaita-dark", Look::light, "the desktop portal's colour scheme prefers light"},
      {2u, false, "Adwaita", Look::light, "the desktop portal's colour scheme prefers light"},
      // "No preference", or a value the portal may add later: GTK decides.
      {0u, false, "Adwaita", Look::light, "the desktop states no preference for dark"},
      {0u, true, "Adwaita", Look::dark, "GTK's dark-theme preference is on"},
      {0u, false, "Yaru-dark", Look::dark, "the GTK theme \u201CYaru-dark\u201D is dark"},
      {7u, false, "Adwaita", Look::light, "the desktop states no preference for dark"},
      {7u, true, "Adwaita", Look::dark, "GTK's dark-theme preference is on"},
  };
  for (const Case& c : cases) {
    LookInputs in{c.portal, c.preferDark, c.theme, std::nullopt};
    platform::LookDecision d = platform::decideLook(in);
    const std::string what = "portal " + (c.portal ? std::to_string(*c.portal) : "absent") +
                             ", prefer-dark " + (c.preferDark ? "on" : "off") + ", theme \"" +
                             c.theme + "\"";
    EXPECT_EQ(d.look, c.look) << what;
    EXPECT_EQ(d.reason, c.reason) << what;
  }
}

// GNOME's own setting speaks where no portal answers; a portal that answers, even with
// "no preference", speaks alone, as it reads that very setting on GNOME.
TEST(Look, GnomesSettingDecidesWhenNoPortalAnswers) {
  struct Case {
    std::optional<uint32_t> portal;
    std::optional<uint32_t> gnome;
    bool preferDark;
    std::string theme;
    Look look;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, 1u, false, "Adwaita", Look::dark, "GNOME's colour-scheme setting prefers dark"},
      {std::nullopt, 2u, true, "Adwaita-dark", Look::light,
       "GNOME's colour-scheme setting prefers light"},
      // "default" (or a value added later) hands the decision on to GTK.
      {std::nullopt, 0u, false, "Adwaita", Look::light, "the desktop states no preference for dark"},
      {std::nullopt, 0u, true, "Adwaita", Look::dark, "GTK's dark-theme preference is on"},
      {std::nullopt, 5u, false, "Adwaita-dark", Look::dark,
       "the GTK theme \u201CAdwaita-dark\u201D is dark"},
      // The portal answers: it decides, and GNOME's setting is not asked.
      {1u, 2u, false, "Adwaita", Look::dark, "the desktop portal's colour scheme prefers dark"},
      {2u, 1u, false, "Adwaita", Look::light, "the desktop portal's colour scheme prefers light"},
      {0u, 1u, false, "Adwaita", Look::light, "the desktop states no preference for dark"},
  };
  for (const Case& c : cases) {
    LookInputs in{c.portal, c.preferDark, c.theme, c.gnome};
    platform::LookDecision d = platform::decideLook(in);
    const std::string what = "portal " + (c.portal ? std::to_string(*c.portal) : "absent") +
                             ", GNOME " + (c.gnome ? std::to_string(*c.gnome) : "absent") +
                             ", prefer-dark " + (c.preferDark ? "on" : "off") + ", theme \"" +
                             c.theme + "\"";
    EXPECT_EQ(d.look, c.look) << what;
    EXPECT_EQ(d.reason, c.reason) << what;
  }
}

// The setting read through GSettings (here its memory store) and followed as it changes,
// each change said once.
TEST(GnomeSetting, IsReadAndFollowed) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema || !g_settings_schema_has_key(schema, "color-scheme")) {
    if (schema) g_settings_schema_unref(schema);
    GTEST_SKIP() << "the schema org.gnome.desktop.interface with color-scheme is not installed "
                    "(gsettings-desktop-schemas)";
  }
  g_settings_schema_unref(schema);
  GSettings* other = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_enum(other, "color-scheme", 1);  // prefer-dark
  int told = 0;
  platform::GnomeScheme scheme([&told] { ++told; });
  EXPECT_EQ(scheme.value(), 1u);
  auto settle = [] {
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  };
  for (auto [set, want] : {std::pair{2, 1}, std::pair{0, 2}, std::pair{1, 3}}) {
    g_settings_set_enum(other, "color-scheme", set);
    settle();
    EXPECT_EQ(scheme.value(), static_cast<uint32_t>(set));
    EXPECT_EQ(told, want);
  }
  // The same value again is no change.
  g_settings_set_enum(other, "color-scheme", 1);
  settle();
  EXPECT_EQ(told, 3);
  g_object_unref(other);
}

TEST(Look, ThemeNamesThatSayDark) {
  for (const char* dark : {"Adwaita-dark", "Adwaita:dark", "HighContrast:Dark", "Arc-Dark",
                           "Materia-dark-compact", "Yaru-prussiangreen-dark", "Pop-DARK"}) {
    EXPECT_TRUE(platform::darkThemeName(dark)) << dark;
  }
  for (const char* light :
       {"", "Adwaita", "Adwaita:light", "Darkness", "Mint-Y", "Breeze", "Darkroom-blue"}) {
    EXPECT_FALSE(platform::darkThemeName(light)) << light;
  }
}

TEST(Look, TheSchemeInsideAPortalValue) {
  struct Case {
    GVariant* value;
    std::optional<uint32_t> scheme;
  };
  const Case cases[] = {
      {g_variant_new_uint32(1), 1u},
      // Read's answer: one variant too many.
      {g_variant_new_variant(g_variant_new_uint32(2)), 2u},
      {g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(0))), 0u},
      // Anything but an unsigned 32-bit number says nothing.
      {g_variant_new_int32(1), std::nullopt},
      {g_variant_new_string("prefer-dark"), std::nullopt},
      {g_variant_new_variant(g_variant_new_boolean(TRUE)), std::nullopt},
      {g_variant_new_uint64(1), std::nullopt},
  };
  for (const Case& c : cases) {
    g_variant_ref_sink(c.value);
    gchar* text = g_variant_print(c.value, TRUE);
    EXPECT_EQ(platform::schemeOf(c.value), c.scheme) << text;
    g_free(text);
    g_variant_unref(c.value);
  }
  EXPECT_EQ(platform::schemeOf(nullptr), std::nullopt);
}

// ---- the portal on a real bus ------------------------------------------------------------

class PortalOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start a private bus";
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  }
  void TearDown() override {
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  // Runs this thread's main context until `holds`, at most ten seconds.
  template <class F>
  bool turnUntil(F holds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holds()) {
      if (std::chrono::steady_clock::now() > end) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs the main context for a while, for what should not come.
  void turnFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  testing::PrivateBus bus;
  GDBusConnection* connection = nullptr;
  int changes = 0;
};

TEST_F(PortalOnBus, TheValueIsReadAtOnceAndFollowedThroughItsSignal) {
  testing::TestPortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ready());
  platform::PortalScheme scheme(connection, [this] { ++changes; });
  // Read before the constructor returns: the first page needs it.
  EXPECT_EQ(scheme.value(), 1u);
  turnFor(200);
  EXPECT_EQ(changes, 0) << "the value did not change, yet a change was reported";

  portal.set(2);
  EXPECT_TRUE(turnUntil([&] { return scheme.value() == 2u; })) << "waited for SettingChanged";
  EXPECT_EQ(changes, 1);
  portal.set(0);
  EXPECT_TRUE(turnUntil([&] { return scheme.value() == 0u; })) << "waited for SettingChanged";
  EXPECT_EQ(changes, 2);
}

TEST_F(PortalOnBus, AnOlderPortalIsReadThroughRead) {
  testing::TestPortal portal(bus.address(), 1, {.readOne = false});
  ASSERT_TRUE(portal.ready());
  platform::PortalScheme scheme(connection, [this] { ++changes; });
  EXPECT_EQ(scheme.value(), 1u);
  portal.set(2);
  EXPECT_TRUE(turnUntil([&] { return scheme.value() == 2u; })) << "waited for SettingChanged";
}

TEST_F(PortalOnBus, APortalWithoutTheSettingSaysNothing) {
  testing::TestPortal portal(bus.address(), 1, {.appearance = false});
  ASSERT_TRUE(portal.ready());
  platform::PortalScheme scheme(connection, [this] { ++changes; });
  EXPECT_EQ(scheme.value(), std::nullopt);
  turnFor(300);
  EXPECT_EQ(scheme.value(), std::nullopt);
}

TEST_F(PortalOnBus, APortalThatComesLaterIsReadThenAndOneThatGoesSaysNothingMore) {
  platform::PortalScheme scheme(connection, [this] { ++changes; });
  // Nobody owns the name, and nothing is started for it.
  EXPECT_EQ(scheme.value(), std::nullopt);
  {
    testing::TestPortal portal(bus.address(), 1);
    ASSERT_TRUE(portal.ready());
    EXPECT_TRUE(turnUntil([&] { return scheme.value() == 1u; }))
        << "waited for the portal to be read";
    EXPECT_EQ(changes, 1);
  }
  EXPECT_TRUE(turnUntil([&] { return !scheme.value().has_value(); }))
      << "waited for the portal's going to be seen";
  EXPECT_EQ(changes, 2);
}

// The program reads the portal ahead, on a thread of its own, while GTK starts; the first
// scheme made on the session bus takes that value. The read came before the scheme
// subscribed, so a change in between must still arrive. (Once per process: the session
// bus and the read ahead are both made once.)
TEST_F(PortalOnBus, AReadAheadIsTakenAndAChangeBeforeTheSchemeIsNotLost) {
  testing::TestPortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  platform::readSchemeAhead();
  // The read ahead has long answered (a portal on a private bus answers in milliseconds)
  // when the desktop changes its preference, before the window makes its scheme.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  portal.set(2);
  platform::PortalScheme scheme(platform::sessionBus(), [this] { ++changes; });
  ASSERT_TRUE(scheme.value() == 1u || scheme.value() == 2u);
  EXPECT_TRUE(turnUntil([&] { return scheme.value() == 2u; }))
      << "the change made between the read ahead and the scheme was lost";
  portal.set(1);
  EXPECT_TRUE(turnUntil([&] { return scheme.value() == 1u; })) << "waited for SettingChanged";
}

TEST(PortalAbsent, WithoutABusThereIsNoValue) {
  int changes = 0;
  platform::PortalScheme scheme(nullptr, [&] { ++changes; });
  EXPECT_EQ(scheme.value(), std::nullopt);
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace hv
