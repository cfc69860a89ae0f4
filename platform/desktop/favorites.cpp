/*
 * Edits the string list kept under one GSettings key: each edit opens the settings, reads the
 * whole list, changes the copy and stores it whole only if something changed. The lookup in
 * shellSettings comes first, and its null result becomes a "skipped" sentence or an absent list.
 * No list is kept between calls, so each call works from the value as it is then stored.
 */
#include "platform/desktop/favorites.h"

#include <gio/gio.h>

#include <algorithm>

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

// The array only borrows the strings' characters, so `list` must stay unchanged until the set call
// returns; the closing null marks its end. False means the key is not writable, for instance
// locked by an administrator.
bool write(GSettings* settings, const std::vector<std::string>& list) {
  std::vector<const gchar*> items;
  for (const std::string& item : list) items.push_back(item.c_str());
  items.push_back(nullptr);
  const bool ok = g_settings_set_strv(settings, kKey, items.data());
  // The value must be on its way to the store before the program may end.
  g_settings_sync();
  return ok;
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

std::string addFavorite(const std::string& entry) {
  GSettings* settings = shellSettings();
  if (!settings) return kSkipped;
  std::vector<std::string> list = read(settings);
  std::string said;
  if (std::find(list.begin(), list.end(), entry) != list.end()) {
    said = "favourites already hold " + entry;
  } else {
    list.push_back(entry);
    said = write(settings, list) ? "favourites: added " + entry
                                 : "favourites could not be changed";
  }
  g_object_unref(settings);
  return said;
}

std::string removeFavorite(const std::string& entry) {
  GSettings* settings = shellSettings();
  if (!settings) return kSkipped;
  std::vector<std::string> list = read(settings);
  const size_t before = list.size();
  // Takes out duplicates too, so the size comparison below tells whether anything matched; without
  // a match nothing is written.
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
  std::string said;
  if (list.size() == before) {
    said = "favourites hold no " + entry;
  } else {
    said = write(settings, list) ? "favourites: removed " + entry
                                 : "favourites could not be changed";
  }
  g_object_unref(settings);
  return said;
}

}  // namespace hv::platform
