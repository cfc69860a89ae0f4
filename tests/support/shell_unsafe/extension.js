// GNOME Shell 41 and later answer org.gnome.Shell.Eval only in unsafe mode, which a
// session started for tests turns on here, once the shell has loaded its extensions.
class Extension {
  enable() {
    global.context.unsafe_mode = true;
  }

  disable() {}
}

function init() {
  return new Extension();
}
