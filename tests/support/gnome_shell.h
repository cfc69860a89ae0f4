// GNOME Shell for end-to-end tests: the shell itself (`gnome-shell --headless --wayland
// --virtual-monitor`, with its XWayland) on a private session bus and a private, empty
// system bus, with a HOME of its own, started here and ended with everything it started
// by the destructor. It keeps its settings in GSettings' keyfile store under that HOME, so
// a program run with environment() changes the very settings the shell reads, and no
// real desktop's. A tiny extension from tests/support turns on the shell's unsafe mode,
// so that eval() can ask the shell what it sees.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace hv::testing {

class GnomeShell {
 public:
  // `home`: the shell's HOME, made when missing; its data folder is home/.local/share and
  // its settings home/.config. `favorites`: the favourite apps the shell starts with.
  explicit GnomeShell(const std::string& home,
                      const std::string& favorites = "['org.gnome.Nautilus.desktop']");
  ~GnomeShell();
  GnomeShell(const GnomeShell&) = delete;
  GnomeShell& operator=(const GnomeShell&) = delete;

  // The shell runs and answers eval(); otherwise why() says what did not come up (a test
  // skips with it where gnome-shell is not installed).
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // What a program started on this desktop finds: the private buses, the shell's Wayland
  // socket and XWayland display (with the cookie that lets a client in), its HOME and
  // settings store.
  std::map<std::string, std::optional<std::string>> environment() const;

  // The value of the JavaScript `code` as the shell evaluates it in its own context
  // (Main is imports.ui.main, Shell is imports.gi.Shell); absent when it threw, with the
  // shell's words in `error`. Strings come back as JSON text ("\"text\"").
  std::optional<std::string> eval(const std::string& code, std::string* error = nullptr) const;
  // Asks `code` again every 100 ms until it answers `want`, at most `seconds`: the last
  // answer (or "error: " and the shell's words).
  std::string evalUntil(const std::string& code, const std::string& want, double seconds) const;

  // What the shell has written to its standard output and error so far.
  std::string log() const;

 private:
  bool start(const std::string& favorites);

  std::string home_, runtime_, sessionBus_, systemBus_, socket_, display_, xauthority_, why_;
  pid_t system_ = -1, session_ = -1, shell_ = -1;
};

// A JavaScript string literal holding `text`.
std::string jsString(const std::string& text);

}  // namespace hv::testing
