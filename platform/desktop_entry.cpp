#include "platform/desktop_entry.h"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/child.h"
#include "platform/files.h"

namespace hv::platform {
namespace {

// The string escapes every value of an entry takes: a backslash doubled, and the
// characters that would end or bend a line written as escapes.
std::string escapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += c;
    }
  }
  return out;
}

// A path a launcher can be given in an entry: valid UTF-8 (entries are UTF-8 text) and
// no control character, which no quoting of an Exec line can carry.
bool writable(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whole or not at all, also across a power cut (replaceFile).
bool writeFileAtomically(const std::string& path, const std::string& text) {
  return replaceFile(path, text);
}

std::string readText(const std::string& path) {
  gchar* data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) return {};
  std::string text(data, length);
  g_free(data);
  return text;
}

bool inside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string top = folder.back() == '/' ? folder : folder + "/";
  return path.compare(0, top.size(), top) == 0;
}

// Whether update-desktop-database could change anything for the entry `name` of
// `folder`, whose text is (or was) `text`: its cache maps file types to the entries that
// open them, so an entry naming no type, which the cache does not list either, leaves it
// as it is and the tool's run is saved.
bool typesCacheConcerned(const std::string& folder, const std::string& name,
                         const std::string& text) {
  if (text.find("\nMimeType") != std::string::npos || text.rfind("MimeType", 0) == 0) return true;
  const std::string cache = readText(folder + "/mimeinfo.cache");
  return cache.find(name) != std::string::npos;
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
  if (!writable(app.program) || !writable(app.name) || !writable(app.wmClass)) return std::nullopt;
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  text += "Name=" + escapeValue(app.name) + "\n";
  text += "Exec=" + escapeValue(execArgument(app.program)) + "\n";
  text += "TryExec=" + escapeValue(app.program) + "\n";
  if (withIcon) text += "Icon=" + escapeValue(app.id) + "\n";
  if (!app.wmClass.empty()) text += "StartupWMClass=" + escapeValue(app.wmClass) + "\n";
  text += "Terminal=false\nCategories=Utility;\n";
  return text;
}

std::optional<std::string> entryTryExec(const std::string& text) {
  bool inMain = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    static const std::string key = "TryExec";
    if (!inMain || line.compare(0, key.size(), key) != 0) continue;
    size_t eq = line.find('=', key.size());
    if (eq == std::string::npos || line.find_first_not_of(' ', key.size()) != eq) continue;
    size_t value = line.find_first_not_of(' ', eq + 1);
    return unescapeValue(value == std::string::npos ? "" : line.substr(value));
  }
  return std::nullopt;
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
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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

Said addLauncherEntry(const std::string& dataHome, const LauncherApp& app) {
  Said said;
  const std::string folder = dataHome + "/applications";
  const std::string entry = entryPathFor(dataHome, app.id);
  const std::string hicolor = dataHome + "/icons/hicolor";
  std::vector<DesktopTool> tools;
  std::vector<std::string> icons;
  if (!app.iconFile.empty()) {
    icons = writeIcons(dataHome, app.id, app.iconFile);
    said.push_back(icons.empty() ? "icon skipped: " + app.iconFile + " could not be read"
                                 : "icon written: " + std::to_string(icons.size()) +
                                       " sizes under " + hicolor);
  } else {
    said.push_back("icon skipped: the app names none");
  }
  std::optional<std::string> text = desktopEntryText(app, !icons.empty());
  if (!text) {
    said.push_back("launcher entry skipped: the app's path can't be written into an entry");
  } else {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const bool had = g_file_test(entry.c_str(), G_FILE_TEST_EXISTS);
    if (writeFileAtomically(entry, *text)) {
      said.push_back(std::string(had ? "launcher entry rewritten: " : "launcher entry written: ") +
                     entry);
      if (typesCacheConcerned(folder, app.id + ".desktop", *text)) {
        tools.push_back({"update-desktop-database", {"-q", folder}});
      } else {
        said.push_back(typesCacheSkipped());
      }
    } else {
      said.push_back("launcher entry skipped: " + folder + " can't be written");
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
  } else if (std::optional<std::string> program = entryTryExec(text);
             program && !inside(*program, bundle)) {
    said.push_back("launcher entry kept: it starts another copy (" + *program + ")");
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
