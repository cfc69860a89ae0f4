// The launcher entry's text, from an app's name, its program's path and the icon's name:
// what comes out is a desktop entry GLib reads back with the same values, one group
// only, and no raw control character anywhere.
#include "platform/desktop/desktop_entry.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "fuzz/scratch.h"
#include "platform/data/text.h"

namespace {

// The input is the name, the path and the icon's name, separated by zero bytes.
std::string_view field(std::string_view& rest) {
  size_t end = rest.find('\0');
  std::string_view out = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return out;
}

bool clean(const std::string& text, bool breaksAllowed) {
  if (!hv::platform::isUtf8(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (breaksAllowed && (c == '\n' || c == '\t' || c == '\r')) continue;
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

std::string value(GKeyFile* file, const char* key) {
  gchar* v = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  HV_FUZZ_CHECK(v != nullptr);
  std::string out(v);
  g_free(v);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = hv::fuzz::asText(data, size);
  hv::platform::LauncherApp app;
  app.name = std::string(field(rest));
  app.program = std::string(field(rest));
  app.id = std::string(field(rest));
  app.wmClass = std::string(field(rest));
  std::optional<std::string> text = hv::platform::desktopEntryText(app, true);
  // Only a path that can't come through unchanged is refused.
  if (!text) {
    HV_FUZZ_CHECK(!clean(app.program, false));
    return 0;
  }
  HV_FUZZ_CHECK(clean(app.program, false));
  // Line feeds end the lines; nothing else below a space, and no C1 control.
  for (size_t i = 0; i < text->size(); ++i) {
    auto c = static_cast<unsigned char>((*text)[i]);
    HV_FUZZ_CHECK(c == '\n' || (c >= 0x20 && c != 0x7f));
  }
  HV_FUZZ_CHECK(clean(*text, true));

  GKeyFile* file = g_key_file_new();
  HV_FUZZ_CHECK(
      g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr));
  gsize groups = 0;
  gchar** names = g_key_file_get_groups(file, &groups);
  HV_FUZZ_CHECK(groups == 1 && std::string(names[0]) == G_KEY_FILE_DESKTOP_GROUP);
  g_strfreev(names);
  // The program comes back whole, both as TryExec and as what Exec starts.
  HV_FUZZ_CHECK(value(file, "TryExec") == app.program);
  HV_FUZZ_CHECK(hv::platform::entryExecProgram(*text) == app.program);
  // A name that needs no escaping comes back as it was; any other still comes back as
  // clean text, line breaks and tabs kept.
  const std::string name = value(file, "Name");
  HV_FUZZ_CHECK(clean(name, true));
  if (clean(app.name, true) && !app.name.empty()) HV_FUZZ_CHECK(name == app.name);
  const std::string icon = value(file, "Icon");
  HV_FUZZ_CHECK(clean(icon, true));
  if (clean(app.id, true)) HV_FUZZ_CHECK(icon == app.id);
  g_key_file_free(file);
  return 0;
}
