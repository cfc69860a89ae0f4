#include "platform/desktop/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/processes/child.h"

namespace hv::platform {
namespace {

// A value as an entry carries it: a backslash doubled, line breaks and tabs as their
// escapes, and every other control character left out, since no escape carries one
// and a launcher would only show it as a box. Text that is not UTF-8 (entries are UTF-8)
// has each bad byte replaced by U+FFFD.
std::string escapeValue(const std::string& text) {
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (*p == '\0') {  // a control character like the others, dropped
      ++p;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += "\xef\xbf\xbd";
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // C0, DEL and C1: dropped. A zero byte counts as one.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) break;
        out.append(p, next);
    }
    p = next;
  }
  // A reader takes the spaces that open a value for layout: the first one is escaped.
  if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
  return out;
}

// A path a launcher can be given in an entry: valid UTF-8 (entries are UTF-8 text) and
// no control character, which no quoting of an Exec line can carry.
bool writable(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return text.find('\0') == std::string::npos;
}

struct KeyFileDeleter {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

KeyFile keyFileOf(const std::string& text) {
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
    return nullptr;
  return file;
}

std::optional<std::string> mainValue(GKeyFile* file, const char* key) {
  gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  if (!value) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

// The program an Exec value starts, as a launcher reads it: field codes expanded away
// ("%%" is a "%"), then the arguments split as the quoting rules say.
std::optional<std::string> execProgram(const std::string& exec) {
  std::string expanded;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '%' && i + 1 < exec.size()) {
      if (exec[++i] == '%') expanded += '%';
      continue;
    }
    expanded += exec[i];
  }
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::string program = argv[0];
  g_strfreev(argv);
  return program;
}

// The components of an absolute path; absent when it is not absolute or holds "." or
// "..", which a path this program writes never does.
std::optional<std::vector<std::string>> componentsOf(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

// Whole or not at all, also across a power cut (replaceFile).
bool writeFileAtomically(const std::string& path, const std::string& text) {
  return replaceFile(path, text);
}

// The entry as it stands, never waiting on something put in its place.
std::string readText(const std::string& path) { return readRegular(path, 1 << 20).value_or(""); }

// Whether update-desktop-database could change anything for the entry `name` of
// `folder`, whose text is (or was) `text`: its cache maps file types to the entries that
// open them, so an entry naming no type, which the cache does not list either, leaves it
// as it is and the tool's run is saved.
bool typesCacheConcerned(const std::string& folder, const std::string& name,
                         const std::string& text) {
  if (text.find("\nMimeType") != std::string::npos || text.rfind("MimeType", 0) == 0) return true;
  const std::string path = folder + "/mimeinfo.cache";
  // A cache that is there but can't be read whole may list it: the tool runs then.
  std::optional<std::string> cache = readRegular(path, 64 << 20);
  if (!cache) return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
  return cache->find(name) != std::string::npos;
}

std::string typesCacheSkipped() {
  return "skipped update-desktop-database: the entry names no file types";
}

}  // namespace

std::string execArgument(const std::string& arg) {
  // Quoted always, so spaces and every reserved character are plain text; inside the
  // quotes the four characters the shell-like reading would take are escaped.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // A "%" would start a field code.
  std::string out;
  for (char c : quoted) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::optional<std::string> desktopEntryText(const LauncherApp& app, bool withIcon) {
  // The program's path is the one thing that must come through unchanged.
  if (!writable(app.program)) return std::nullopt;
  std::string name = escapeValue(app.name);
  if (name.empty()) name = escapeValue(app.id);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  text += "Name=" + name + "\n";
  text += "Exec=" + escapeValue(execArgument(app.program)) + "\n";
  text += "TryExec=" + escapeValue(app.program) + "\n";
  if (withIcon) text += "Icon=" + escapeValue(app.id) + "\n";
  if (std::string wmClass = escapeValue(app.wmClass); !wmClass.empty())
    text += "StartupWMClass=" + wmClass + "\n";
  text += "Terminal=false\nCategories=Utility;\n";
  return text;
}

std::optional<std::string> entryTryExec(const std::string& text) {
  KeyFile file = keyFileOf(text);
  if (!file) return std::nullopt;
  return mainValue(file.get(), G_KEY_FILE_DESKTOP_KEY_TRY_EXEC);
}

std::optional<std::string> entryExecProgram(const std::string& text) {
  KeyFile file = keyFileOf(text);
  if (!file) return std::nullopt;
  std::optional<std::string> exec = mainValue(file.get(), G_KEY_FILE_DESKTOP_KEY_EXEC);
  if (!exec) return std::nullopt;
  return execProgram(*exec);
}

bool insideFolder(const std::string& path, const std::string& folder) {
  std::optional<std::vector<std::string>> item = componentsOf(path);
  std::optional<std::vector<std::string>> top = componentsOf(folder);
  if (!item || !top || item->size() <= top->size()) return false;
  return std::equal(top->begin(), top->end(), item->begin());
}

bool entryStartsInside(const std::string& text, const std::string& bundle) {
  KeyFile file = keyFileOf(text);
  if (!file) return false;
  std::optional<std::string> tryExec = mainValue(file.get(), G_KEY_FILE_DESKTOP_KEY_TRY_EXEC);
  std::optional<std::string> exec = mainValue(file.get(), G_KEY_FILE_DESKTOP_KEY_EXEC);
  if (!tryExec || !exec) return false;
  std::optional<std::string> program = execProgram(*exec);
  return program && insideFolder(*tryExec, bundle) && insideFolder(*program, bundle);
}

std::string entryLoadTrouble(const std::string& text, const LauncherApp& app) {
  KeyFile file = keyFileOf(text);
  if (!file) return "it is not a valid entry";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file.get());
  if (!info) {
    // The desktop looks for the program as Exec spells it, before it undoes "%%".
    if (app.program.find('%') != std::string::npos)
      return "the desktop can\u2019t start a program whose path holds \u201c%\u201d (" +
             app.program + ")";
    return "the desktop won\u2019t list it: " + app.program + " is not a program it can start";
  }
  g_object_unref(info);
  if (mainValue(file.get(), G_KEY_FILE_DESKTOP_KEY_TRY_EXEC) != app.program ||
      execProgram(mainValue(file.get(), G_KEY_FILE_DESKTOP_KEY_EXEC).value_or("")) != app.program)
    return "the desktop would read another program from it";
  return {};
}

std::string entryPathFor(const std::string& dataHome, const std::string& id) {
  return dataHome + "/applications/" + id + ".desktop";
}

Said runDesktopTools(const std::vector<DesktopTool>& tools, double seconds) {
  Said said(tools.size());
  std::vector<std::shared_ptr<Child>> children(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const std::string& tool = tools[i].name;
    gchar* found = g_find_program_in_path(tool.c_str());
    if (!found) {
      said[i] = "skipped " + tool + ": not installed";
      continue;
    }
    children[i] = Child::start(found, tools[i].args);
    g_free(found);
    if (!children[i]) said[i] = "skipped " + tool + ": it could not be started";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (size_t i = 0; i < tools.size(); ++i) {
    if (!children[i]) continue;
    const std::string& tool = tools[i].name;
    bool late = false;
    while (children[i]->running() && !late) {
      late = std::chrono::steady_clock::now() > deadline;
      if (!late) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (late) {
      children[i]->terminate();
      said[i] = "stopped " + tool + ": it took longer than " +
                std::to_string(std::lround(seconds)) + " s";
      continue;
    }
    std::optional<int> status = children[i]->exitStatus();
    said[i] = status && *status == 0
                  ? "ran " + tool
                  : tool + " ended with status " + (status ? std::to_string(*status) : "unknown");
  }
  return said;
}

std::string runDesktopTool(const std::string& tool, const std::vector<std::string>& args,
                           double seconds) {
  return runDesktopTools({{tool, args}}, seconds).front();
}

Said addLauncherEntry(const std::string& dataHome, const LauncherApp& app,
                      std::string* notListed) {
  Said said;
  const std::string folder = dataHome + "/applications";
  const std::string entry = entryPathFor(dataHome, app.id);
  const std::string hicolor = dataHome + "/icons/hicolor";
  std::vector<DesktopTool> tools;
  std::vector<std::string> icons;
  // The entry is judged before anything is written: icons without an entry that shows
  // them would only be left lying in the theme.
  std::string trouble;
  if (std::optional<std::string> probe = desktopEntryText(app, true); !probe) {
    trouble =
        "the app\u2019s path holds a control character or text that isn\u2019t UTF-8";
  } else {
    trouble = entryLoadTrouble(*probe, app);
  }
  if (!trouble.empty()) {
    said.push_back("launcher entry skipped: " + trouble);
    said.push_back("icon skipped: there is no launcher entry to show it");
    if (notListed) *notListed = trouble;
    return said;
  }
  if (!app.iconFile.empty()) {
    std::string why;
    icons = writeIcons(dataHome, app.id, app.bundle, app.iconFile, &why);
    said.push_back(icons.empty() ? "icon skipped: " + app.iconFile + " " + why
                                 : "icon written: " + std::to_string(icons.size()) +
                                       " sizes under " + hicolor);
  } else {
    said.push_back("icon skipped: the app names none");
  }
  std::optional<std::string> text = desktopEntryText(app, !icons.empty());
  if (!text || !entryLoadTrouble(*text, app).empty()) {
    // Only the Icon key differs from the entry judged above.
    said.push_back("launcher entry skipped: the desktop can\u2019t load it");
    if (notListed) *notListed = "the desktop can\u2019t load its launcher entry";
  } else {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const bool had = g_file_test(entry.c_str(), G_FILE_TEST_EXISTS);
    if (!writeFileAtomically(entry, *text)) {
      said.push_back("launcher entry skipped: " + folder + " can\u2019t be written");
      if (notListed) *notListed = folder + " can\u2019t be written";
    } else if (GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str()); !info) {
      // What is on disk is not what the desktop can list: it goes rather than linger.
      (void)::unlink(entry.c_str());
      said.push_back("launcher entry skipped: the desktop can\u2019t load " + entry);
      if (notListed) *notListed = "the desktop can\u2019t load its launcher entry";
    } else {
      g_object_unref(info);
      said.push_back(std::string(had ? "launcher entry rewritten: " : "launcher entry written: ") +
                     entry);
      if (typesCacheConcerned(folder, app.id + ".desktop", *text)) {
        tools.push_back({"update-desktop-database", {"-q", folder}});
      } else {
        said.push_back(typesCacheSkipped());
      }
    }
  }
  if (!icons.empty()) tools.push_back({"gtk-update-icon-cache", {"-q", "-f", "-t", hicolor}});
  // The two caches are separate files: brought up to date side by side.
  for (std::string& line : runDesktopTools(tools)) said.push_back(std::move(line));
  return said;
}

Said removeLauncherEntry(const std::string& dataHome, const std::string& id,
                         const std::string& bundle, bool* gone) {
  Said said;
  const std::string entry = entryPathFor(dataHome, id);
  std::vector<DesktopTool> tools;
  bool left = false;
  const std::string text = readText(entry);
  if (!g_file_test(entry.c_str(), G_FILE_TEST_EXISTS)) {
    said.push_back("no launcher entry to remove");
  } else if (!entryStartsInside(text, bundle)) {
    // Only an entry that starts this very copy goes: one of another copy, or one with
    // this id that starts something else altogether, stays.
    std::optional<std::string> program = entryTryExec(text);
    said.push_back(program ? "launcher entry kept: it starts another copy (" + *program + ")"
                           : "launcher entry kept: it doesn\u2019t start " + bundle);
    left = true;
  } else if (::unlink(entry.c_str()) == 0) {
    said.push_back("launcher entry removed: " + entry);
    const std::string folder = dataHome + "/applications";
    if (typesCacheConcerned(folder, id + ".desktop", text)) {
      tools.push_back({"update-desktop-database", {"-q", folder}});
    } else {
      said.push_back(typesCacheSkipped());
    }
  } else {
    said.push_back("launcher entry could not be removed: " + entry);
    left = true;
  }
  if (!left) {
    std::vector<std::string> removed = removeIcons(dataHome, id);
    if (!removed.empty()) {
      said.push_back("icons removed: " + std::to_string(removed.size()));
      tools.push_back({"gtk-update-icon-cache", {"-q", "-f", "-t", dataHome + "/icons/hicolor"}});
    }
  }
  // The two caches are separate files: brought up to date side by side, as on an install.
  for (std::string& line : runDesktopTools(tools)) said.push_back(std::move(line));
  if (gone) *gone = !left;
  return said;
}

}  // namespace hv::platform
