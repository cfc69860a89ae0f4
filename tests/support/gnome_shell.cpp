/*
 * Brings up a headless GNOME Shell on two D-Bus daemons of its own and lets a test run JavaScript
 * inside it over the session bus. Construction makes a runtime folder under /tmp for the sockets,
 * the bus configuration and the log. Then start() keeps a fixed order: extension and settings on
 * disk, buses, shell, and last the questions that yield the XWayland display and cookie. An empty
 * why_ means success; a step that fails there fills it and returns false. The readiness probe goes
 * through the same eval() that tests use later.
 */
#include "support/gnome_shell.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/child.h"
#include "support/desktop_session.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace hv::testing {
namespace {

// Serves both as the extension's folder name and as its entry in enabled-extensions. The two must
// agree, and GNOME Shell also expects the uuid in the extension's metadata to equal the folder
// name.
const char kExtension[] = "unsafe@halvik.test";

// False for a path that does not exist yet, so it can be polled while a daemon starts.
bool isSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A system bus with no services at all: what the shell asks of it (logind, accounts,
// network) goes unanswered, as on a machine without them, and nothing of the real
// machine's system bus is touched.
std::string systemBusConfig(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Sets one key of the keyfile store the shell and the programs share.
bool setSetting(const std::string& store, const char* group, const char* key,
                const std::string& value) {
  // Loading first keeps the keys already in the store, since saving rewrites the whole file. A
  // failed load is ignored because the first call may find no file and then starts from an empty
  // one. The value goes in as raw GVariant text, so a string needs its own quotes, as in '999'
  // with the quotes included.
  GKeyFile* file = g_key_file_new();
  (void)g_key_file_load_from_file(file, store.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_value(file, group, key, value.c_str());
  const bool saved = g_key_file_save_to_file(file, store.c_str(), nullptr);
  g_key_file_free(file);
  return saved;
}

// Inside single quotes a POSIX shell treats everything literally except the closing quote. Each
// one in the text therefore closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quotedShell(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string jsString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

GnomeShell::GnomeShell(const std::string& home, const std::string& favorites) : home_(home) {
  char folder[] = "/tmp/hv-shell-XXXXXX";
  if (!::mkdtemp(folder)) {
    why_ = "no runtime folder for the shell";
    return;
  }
  runtime_ = folder;
  if (!start(favorites)) {
    // The log has to be read here, while the runtime folder still exists, because the destructor
    // deletes it.
    const std::string said = log();
    why_ += said.empty() ? "; the shell wrote nothing" : "; the shell's output:\n" + said;
  }
}

bool GnomeShell::start(const std::string& favorites) {
  gchar* found = g_find_program_in_path("gnome-shell");
  if (!found) {
    why_ = "gnome-shell is not installed (./x deps installs it)";
    return false;
  }
  g_free(found);
  // One error code serves three calls, and only the copy's result is checked. If the extensions
  // folder could not be made, the copy into it fails and reports that; a missing settings folder
  // shows up when the store is saved.
  std::error_code ec;
  fs::create_directories(home_ + "/.config/glib-2.0/settings", ec);
  fs::create_directories(home_ + "/.local/share/gnome-shell/extensions", ec);
  fs::copy(std::string(HV_SOURCE_DIR) + "/tests/support/shell_unsafe",
           home_ + "/.local/share/gnome-shell/extensions/" + kExtension,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    why_ = "the test extension could not be copied: " + ec.message();
    return false;
  }
  const std::string store = home_ + "/.config/glib-2.0/settings/keyfile";
  if (!setSetting(store, "org/gnome/shell", "enabled-extensions",
                  std::string("['") + kExtension + "']") ||
      !setSetting(store, "org/gnome/shell", "favorite-apps", favorites) ||
      // No welcome tour over the overview.
      !setSetting(store, "org/gnome/shell", "welcome-dialog-last-shown-version", "'999'")) {
    why_ = "the shell's settings could not be written in " + store;
    return false;
  }

  systemBus_ = runtime_ + "/system_bus";
  sessionBus_ = runtime_ + "/bus";
  writeFile(runtime_ + "/system.conf", systemBusConfig(systemBus_));
  system_ = startDetached({"dbus-daemon", "--nofork", "--config-file=" + runtime_ + "/system.conf"});
  // The session bus starts the services the shell asks for (the accessibility bus,
  // dconf's...) with its own environment: the shell's HOME and store.
  std::vector<std::string> common = {"env",
                                     "-u", "DISPLAY",
                                     "-u", "WAYLAND_DISPLAY",
                                     "-u", "XDG_DATA_HOME",
                                     "-u", "DBUS_SESSION_BUS_ADDRESS",
                                     "HOME=" + home_,
                                     "XDG_CONFIG_HOME=" + home_ + "/.config",
                                     "XDG_RUNTIME_DIR=" + runtime_,
                                     "GSETTINGS_BACKEND=keyfile",
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + systemBus_,
                                     "NO_AT_BRIDGE=1"};
  // The session bus gets the common environment without DBUS_SESSION_BUS_ADDRESS, since this
  // daemon is what creates that address.
  std::vector<std::string> bus = common;
  for (const char* a : {"dbus-daemon", "--session", "--nofork"}) bus.push_back(a);
  bus.push_back("--address=unix:path=" + sessionBus_);
  session_ = startDetached(bus);
  // A valid pid only says that a daemon was launched. Waiting for both socket files keeps the
  // shell from starting before there is anything to connect to.
  if (system_ <= 0 || session_ <= 0 ||
      !waitUntil([&] { return isSocket(systemBus_) && isSocket(sessionBus_); }, 20)) {
    why_ = "the private buses did not come up within 20 s";
    return false;
  }
  // A bare Wayland socket name is resolved below XDG_RUNTIME_DIR, so programs need both variables
  // from environment() to find it.
  socket_ = "hv-shell-" + std::to_string(::getpid());
  std::string command;
  // The first word is env, so the list unrolls to one env command whose assignments go on with the
  // session bus address and end at gnome-shell. The words are quoted because HOME may hold spaces
  // or quotes.
  for (const std::string& word : common) command += quotedShell(word) + " ";
  command += "DBUS_SESSION_BUS_ADDRESS=" + quotedShell("unix:path=" + sessionBus_) +
             " gnome-shell --headless --wayland --virtual-monitor 1280x800 --wayland-display=" +
             socket_ + " >" + quotedShell(runtime_ + "/shell.log") + " 2>&1";
  // A shell is needed for the redirection into the log, as startDetached puts output on /dev/null.
  // With exec, no sh stays behind as a parent and shell_ is the pid of gnome-shell itself.
  shell_ = startDetached({"sh", "-c", "exec " + command});
  if (shell_ <= 0) {
    why_ = "gnome-shell could not be started";
    return false;
  }
  // The extension turns unsafe mode on once the shell has started: until then Eval
  // refuses, and the shell's startup takes some seconds on a busy machine.
  std::string last;
  const bool answers = waitUntil(
      [&] {
        std::string error;
        std::optional<std::string> two = eval("1 + 1", &error);
        last = two ? *two : error;
        // An absent answer never equals "2", so a refused or failed call just leads to another
        // try.
        return two == "2";
      },
      90);
  if (!answers) {
    why_ = "the shell did not answer Eval within 90 s (last: " + last + ")";
    return false;
  }
  std::optional<std::string> display = eval("imports.gi.GLib.getenv('DISPLAY')");
  if (!display || display->size() < 3) {
    why_ = "the shell has no XWayland display";
    return false;
  }
  // Eval returns JSON text, so the quotes at both ends are cut off: the four characters ":0" with
  // their quotes give the two characters :0.
  display_ = display->substr(1, display->size() - 2);
  // XWayland lets in only clients with the cookie the shell keeps for its own children.
  std::optional<std::string> cookie = eval("imports.gi.GLib.getenv('XAUTHORITY') || ''");
  // With no cookie the script's fallback yields just two quotes, so xauthority_ stays empty and
  // environment() removes XAUTHORITY instead of setting it to nothing.
  if (cookie && cookie->size() > 2) xauthority_ = cookie->substr(1, cookie->size() - 2);
  return true;
}

// The shell ends before the buses it is connected to, and the folder with their sockets goes last.
GnomeShell::~GnomeShell() {
  endDetached(shell_, "gnome-shell");
  endDetached(session_, "the shell's session bus");
  endDetached(system_, "the shell's system bus");
  if (!runtime_.empty()) {
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }
}

// Entries without a value tell the run to remove the variable. Dropping XDG_DATA_HOME makes
// programs fall back to .local/share below this HOME, where the shell looks too.
std::map<std::string, std::optional<std::string>> GnomeShell::environment() const {
  return {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sessionBus_},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + systemBus_},
      {"WAYLAND_DISPLAY", socket_},
      {"XDG_RUNTIME_DIR", runtime_},
      {"XDG_SESSION_TYPE", "wayland"},
      {"DISPLAY", display_},
      {"XAUTHORITY", xauthority_.empty() ? std::nullopt : std::optional<std::string>(xauthority_)},
      {"HOME", home_},
      {"XDG_CONFIG_HOME", home_ + "/.config"},
      {"XDG_DATA_HOME", std::nullopt},
      {"GSETTINGS_BACKEND", "keyfile"}};
}

std::optional<std::string> GnomeShell::eval(const std::string& code, std::string* error) const {
  GError* failure = nullptr;
  // Connects by address, not through GLib's shared session bus, which would be the one of the test
  // process. The message bus flag makes GLib send the Hello call, without which the daemon would
  // not route a call to a name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      ("unix:path=" + sessionBus_).c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!bus) {
    if (error) *error = failure ? failure->message : "no session bus";
    g_clear_error(&failure);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
      g_variant_new("(s)", code.c_str()), G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NONE, 20000,
      nullptr, &failure);
  std::optional<std::string> value;
  if (!reply) {
    if (error) *error = failure ? failure->message : "no answer";
    g_clear_error(&failure);
  } else {
    gboolean ok = FALSE;
    const gchar* text = nullptr;
    // The &s form borrows the text from the reply, so it has to be copied out before the reply is
    // released below.
    g_variant_get(reply, "(b&s)", &ok, &text);
    if (ok) {
      value = text;
    } else if (error) {
      *error = text;
    }
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return value;
}

// On a timeout the last answer comes back, so the caller compares it with `want` and a failed
// check shows what the shell really said. A wanted string must include its JSON quotes.
std::string GnomeShell::evalUntil(const std::string& code, const std::string& want,
                                  double seconds) const {
  std::string last;
  (void)waitUntil(
      [&] {
        std::string error;
        std::optional<std::string> got = eval(code, &error);
        last = got ? *got : "error: " + error;
        if (last == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(90));
        return false;
      },
      seconds);
  return last;
}

std::string GnomeShell::log() const {
  const std::string file = runtime_ + "/shell.log";
  // The file is missing when start() gave up before launching the shell, and that counts as no
  // output.
  return fs::exists(file) ? readFile(file) : "";
}

}  // namespace hv::testing
