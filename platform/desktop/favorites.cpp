#include "platform/desktop/favorites.h"

#include <gio/gio.h>

#include <algorithm>

#include "platform/processes/session_bus.h"

namespace hv::platform {
namespace {

const char kSchema[] = "org.gnome.shell";
const char kKey[] = "favorite-apps";

// The shell's settings, or nothing when the schema (or its key) is not installed: asking
// GSettings for a schema it does not know ends the process, so it is looked up first.
GSettings* shellSettings() {
  // The default source is borrowed and must not be released; it is null when the system has no
  // compiled schemas. The schema found in it is owned here and is released on both outcomes of the
  // key test.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return nullptr;
  const bool hasKey = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  return hasKey ? g_settings_new(kSchema) : nullptr;
}

std::vector<std::string> read(GSettings* settings) {
  std::vector<std::string> out;
  gchar** list = g_settings_get_strv(settings, kKey);
  for (gchar** item = list; item && *item; ++item) out.emplace_back(*item);
  g_strfreev(list);
  return out;
}

// Stores the list and reads it back. GSettings takes a value at once and hands it to its
// store later: dconf without a session bus drops it (saying so only on standard error),
// and the list read after the sync is the old one again. Only what is read back counts.
bool write(GSettings* settings, const std::vector<std::string>& list) {
  std::vector<const gchar*> items;
  for (const std::string& item : list) items.push_back(item.c_str());
  items.push_back(nullptr);
  const bool taken = g_settings_set_strv(settings, kKey, items.data());
  // The value must be on its way to the store before the program may end.
  g_settings_sync();
  return taken && read(settings) == list;
}

// Why a change did not stay: the usual cause is a run outside a desktop session (another
// account through sudo, a remote login), where the store's service can't be reached.
std::string whyNotStored() {
  return sessionBus() ? "the desktop\u2019s settings refused the change"
                      : "no desktop session was found";
}

FavoritesChange notStored() {
  const std::string why = whyNotStored();
  return {"favourites not changed: " + why, why};
}

const std::string kSkipped = "favourites skipped: this desktop has no GNOME Shell favourites";

}  // namespace

std::optional<std::vector<std::string>> favorites() {
  GSettings* settings = shellSettings();
  if (!settings) return std::nullopt;
  std::vector<std::string> list = read(settings);
  g_object_unref(settings);
  return list;
}

FavoritesChange addFavorite(const std::string& entry) {
  GSettings* settings = shellSettings();
  if (!settings) return {kSkipped, std::nullopt};
  std::vector<std::string> list = read(settings);
  FavoritesChange change;
  if (std::find(list.begin(), list.end(), entry) != list.end()) {
    change.said = "favourites already hold " + entry;
  } else {
    list.push_back(entry);
    change = write(settings, list) ? FavoritesChange{"favourites: added " + entry, std::nullopt}
                                   : notStored();
  }
  g_object_unref(settings);
  return change;
}

FavoritesChange removeFavorite(const std::string& entry) {
  GSettings* settings = shellSettings();
  if (!settings) return {kSkipped, std::nullopt};
  std::vector<std::string> list = read(settings);
  const size_t before = list.size();
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
  FavoritesChange change;
  if (list.size() == before) {
    change.said = "favourites hold no " + entry;
  } else {
    change = write(settings, list) ? FavoritesChange{"favourites: removed " + entry, std::nullopt}
                                   : notStored();
  }
  g_object_unref(settings);
  return change;
}

}  // namespace hv::platform
