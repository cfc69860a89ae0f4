/*
 * Runs a throwaway dbus-daemon and serves a Settings portal on it from a thread with its own GLib
 * context and main loop. The TestPortal constructor starts serve(), which connects, registers the
 * object and requests the name; settle() then reports the outcome and wakes the constructor.
 * Calls, property reads and scheme changes run on that one thread, so the scheme needs no lock,
 * and the mutex covers only the settled and owned flags. set() hands its change over to the same
 * context and waits for it. The bus has to be up first, since its address is what the portal
 * connects to.
 */
#include "support/portal.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace hv::testing {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The two descriptions differ in ReadOne alone. GDBus turns away calls to methods the XML does not
// declare, so leaving ReadOne out is enough to act as an older portal; onCall needs no case for
// it.
const char* xmlFor(bool readOne) {
  static const char* const older =
      "<node><interface name='org.freedesktop.portal.Settings'>"
      "<method name='ReadAll'><arg type='as' direction='in'/>"
      "<arg type='a{sa{sv}}' direction='out'/></method>"
      "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method>"
      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";
  static const char* const current =
      "<node><interface name='org.freedesktop.portal.Settings'>"
      "<method name='ReadAll'><arg type='as' direction='in'/>"
      "<arg type='a{sa{sv}}' direction='out'/></method>"
      "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method>"
      "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method>"
      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";
  return readOne ? current : older;
}

}  // namespace

// ---- PrivateBus -------------------------------------------------------------------------

PrivateBus::PrivateBus() {
  int out[2];
  // Without a pipe the address stays empty and daemon_ stays -1, so ready() answers false and the
  // destructor has nothing to end.
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes descriptor 1, which --print-address=1 names. --nofork matters too: it
  // keeps daemon_ the pid of the real daemon, which the destructor signals and reaps.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--print-address=1", nullptr};
  if (::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv),
                     environ) != 0) {
    // After a failed spawn the pid's value is unspecified, so it is set back to the "no daemon"
    // mark.
    daemon_ = -1;
  }
  // The parent's write end is closed right after the spawn; otherwise a daemon that dies early
  // would never give end of file, and the loop below would run out its ten seconds.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The daemon prints its address once it listens; ten seconds is plenty on a busy machine.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (daemon_ > 0 && line.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    // select() changes both the set and, on Linux, the timeout, so they are built anew each round.
    // The 100 ms slices let the deadline be checked even when nothing arrives.
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(out[0], &fds);
    timeval tv{0, 100000};
    if (::select(out[0] + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The line may come in pieces, so it counts only once its newline is there; a partial address is
  // dropped and ready() stays false.
  if (size_t nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  // This guard is essential: kill() with -1 would signal every process the user may signal, and
  // with 0 the test's own process group.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With WNOHANG, 0 means still running; the pid (reaped) or -1 (error) ends the loop.
  while (::waitpid(daemon_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- TestPortal -------------------------------------------------------------------------

struct TestPortal::State {
  Options options;
  // Written before the thread starts, then read and changed on the portal's thread alone.
  uint32_t scheme = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Made and released by serve(); null when the connection failed.
  GDBusConnection* bus = nullptr;
  std::thread thread;
  // Guards settled and owned, which both threads use.
  std::mutex mutex;
  std::condition_variable cv;
  bool settled = false;  // the name was either acquired or lost
  bool owned = false;
};

namespace {

// Passing a builder for a container format ends and clears it, so neither is ended by hand. Scheme
// 1 gives ({'org.freedesktop.appearance': {'color-scheme': <uint32 1>}},).
GVariant* appearance(uint32_t scheme) {
  GVariantBuilder inner;
  g_variant_builder_init(&inner, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&inner, "{sv}", kKey, g_variant_new_uint32(scheme));
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&outer, "{sa{sv}}", kNamespace, &inner);
  return g_variant_new("(a{sa{sv}})", &outer);
}

// GDBus checks arguments against the XML before calling, so whatever is not ReadAll carries two
// strings. ReadAll ignores its list of namespaces and answers with all there is.
void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<TestPortal::State*>(data);
  const std::string name = method;
  if (name == "ReadAll") {
    // The empty answer spells out its type because a bare {} has none that the parser could infer.
    g_dbus_method_invocation_return_value(
        invocation, s->options.appearance ? appearance(s->scheme) : g_variant_new_parsed("(@a{sa{sv}} {},)"));
    return;
  }
  const gchar* space = "";
  const gchar* key = "";
  // The & in the format borrows the strings from parameters, so they are not freed here.
  g_variant_get(parameters, "(&s&s)", &space, &key);
  if (!s->options.appearance || g_strcmp0(space, kNamespace) != 0 || g_strcmp0(key, kKey) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(s->scheme);
  // Read has always answered with the value inside one variant more than it says.
  if (name == "Read") value = g_variant_new_variant(value);
  // For scheme 1, ReadOne answers (<uint32 1>,) and Read answers (<<uint32 1>>,).
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

// version is the one property declared, so its name is not checked; it is 2 with ReadOne and 1
// without.
GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GError**, gpointer data) {
  return g_variant_new_uint32(static_cast<TestPortal::State*>(data)->options.readOne ? 2 : 1);
}

const GDBusInterfaceVTable kVtable = {onCall, onProperty, nullptr, {nullptr}};

// Can run more than once: losing the name later clears owned again, and ready() follows.
void settle(TestPortal::State* s, bool owned) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->settled = true;
  s->owned = owned;
  s->cv.notify_all();
}

void serve(TestPortal::State* s, std::string address) {
  // Pushed before connecting and registering, because GDBus delivers calls and name callbacks to
  // the context that is the thread's default at that moment.
  g_main_context_push_thread_default(s->context);
  GError* error = nullptr;
  s->bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // The error text is not needed; a null bus already tells of the failure.
  g_clear_error(&error);
  guint owner = 0;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xmlFor(s->options.readOne), nullptr);
  if (s->bus && info) {
    // The object is registered before the name is requested, so a client that sees the name finds
    // the object behind it.
    g_dbus_connection_register_object(s->bus, kPath, info->interfaces[0], &kVtable, s, nullptr,
                                      nullptr);
    owner = g_bus_own_name_on_connection(
        s->bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) {
          settle(static_cast<TestPortal::State*>(d), true);
        },
        [](GDBusConnection*, const gchar*, gpointer d) {
          settle(static_cast<TestPortal::State*>(d), false);
        },
        s, nullptr);
    // Blocks until the destructor quits the loop; the name callbacks run from in here.
    g_main_loop_run(s->loop);
  } else {
    settle(s, false);
  }
  // Zero means the name was never requested. The name is given up first, then queued messages are
  // flushed, then the connection closes.
  if (owner) g_bus_unown_name(owner);
  if (s->bus) {
    g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
    g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
    g_object_unref(s->bus);
  }
  if (info) g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(s->context);
}

}  // namespace

TestPortal::TestPortal(const std::string& busAddress, uint32_t scheme, Options options)
    : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->scheme = scheme;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The thread gets a plain pointer, which holds because the destructor joins the thread before
  // state_ goes.
  state_->thread = std::thread(serve, state_.get(), busAddress);
  std::unique_lock<std::mutex> lock(state_->mutex);
  // A timeout raises no error; the caller finds out through ready().
  state_->cv.wait_for(lock, std::chrono::seconds(10), [this] { return state_->settled; });
}

TestPortal::~TestPortal() {
  // Quit, join, then unref: serve() uses the context up to its last line, so nothing may be
  // released before the join.
  g_main_loop_quit(state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool TestPortal::ready() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->owned;
}

void TestPortal::set(uint32_t scheme) {
  // Shared with the portal's thread: a change still queued there when the wait below gives
  // up stays valid until it has run.
  struct Change {
    std::shared_ptr<State> s;
    uint32_t scheme;
    std::promise<void> done;
  };
  auto* change = new Change{state_, scheme, {}};
  std::future<void> sent = change->done.get_future();
  // The change runs on the portal's thread between two calls, so onCall sees the old scheme or the
  // new one. The destroy function frees the Change after it has run, or when its source is dropped
  // unrun.
  g_main_context_invoke_full(
      state_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Change*>(data);
        c->s->scheme = c->scheme;
        if (c->s->bus) {
          g_dbus_connection_emit_signal(
              c->s->bus, nullptr, kPath, kSettings, "SettingChanged",
              g_variant_new("(ssv)", kNamespace, kKey, g_variant_new_uint32(c->scheme)), nullptr);
          // Flushed before done is set, so the signal has left this process when set() returns in
          // time.
          g_dbus_connection_flush_sync(c->s->bus, nullptr, nullptr);
        }
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      change, [](gpointer data) { delete static_cast<Change*>(data); });
  sent.wait_for(std::chrono::seconds(10));
}

}  // namespace hv::testing
