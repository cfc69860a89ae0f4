// Running applications and the window list, from the X server.
//
// The top-level client windows are found the way window managers and pagers find them:
// each child of the root window, front to back, is either a client itself (it carries
// WM_STATE, or no window manager runs and nothing carries it) or a frame that a window
// manager put around a client, which is then the descendant carrying WM_STATE. This
// works the same under a bare X server without a window manager.
//
// The connection is our own, through XCB: every question about every window of one
// stage goes out before the first answer is read, so a survey of the whole screen costs
// a handful of round trips however many windows there are (the window list is read five
// times a second while the app is closing). A window that vanishes between two requests
// just answers with an error, which leaves it out; nothing here can end the program.
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/paths.h"
#include "platform/data/plist.h"
#include "platform/linux_world.h"

namespace hv::platform {

struct LinuxWorld::X11 {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t wmState = 0, wmProtocols = 0, wmDelete = 0, netWmPid = 0, netWmState = 0,
             netWmStateModal = 0, netOpacity = 0, netActive = 0, netWmCheck = 0,
             gtkFrameExtents = 0, netRestack = 0, stampProp = 0;
  // A window of our own, never mapped, whose property changes tell the server's time.
  xcb_window_t stamp = 0;
  ~X11() {
    if (c) xcb_disconnect(c);
  }
};

namespace {

using X11 = LinuxWorld::X11;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Every reply is fetched, so none is left queued on the connection; an error (a window
// gone by now) is an empty reply.
#define HV_REPLY(kind, x, cookie) \
  Reply<xcb_##kind##_reply_t>(xcb_##kind##_reply((x).c, (cookie), nullptr))

std::vector<uint32_t> values32(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 32 || r->type == XCB_NONE) return {};
  auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
  int n = xcb_get_property_value_length(r) / 4;
  return std::vector<uint32_t>(v, v + std::max(n, 0));
}

bool present(const xcb_get_property_reply_t* r) { return r && r->type != XCB_NONE; }

xcb_get_property_cookie_t askProp(const X11& x, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                  uint32_t words) {
  return xcb_get_property(x.c, 0, w, prop, type, 0, words);
}

std::vector<xcb_window_t> childrenOf(const xcb_query_tree_reply_t* r) {
  if (!r) return {};
  auto* kids = xcb_query_tree_children(r);
  return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(r));
}

// A round trip: everything sent before it has been carried out when it returns.
void sync(const X11& x) {
  std::free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
}

struct Client {
  xcb_window_t w = 0;    // the client window
  xcb_window_t top = 0;  // the root's child that holds it (itself, or its frame)
  bool popup = false;    // override-redirect: a menu, a tooltip
  bool viewable = false;
  uint16_t width = 0, height = 0;
  int32_t pid = 0;  // _NET_WM_PID, 0 when it has none
};

// Every top-level client window, front to back.
std::vector<Client> clients(const X11& x) {
  auto tree = HV_REPLY(query_tree, x, xcb_query_tree(x.c, x.root));
  std::vector<xcb_window_t> tops = childrenOf(tree.get());
  std::reverse(tops.begin(), tops.end());  // the server lists them bottom to top

  // Stage 1: each top-level window's attributes, whether it is a client, and its children.
  size_t n = tops.size();
  std::vector<xcb_get_window_attributes_cookie_t> attrAsk(n);
  std::vector<xcb_get_property_cookie_t> stateAsk(n);
  std::vector<xcb_query_tree_cookie_t> treeAsk(n);
  for (size_t i = 0; i < n; ++i) {
    attrAsk[i] = xcb_get_window_attributes(x.c, tops[i]);
    stateAsk[i] = askProp(x, tops[i], x.wmState, XCB_ATOM_ANY, 0);
    treeAsk[i] = xcb_query_tree(x.c, tops[i]);
  }
  std::vector<Client> found;
  std::vector<std::vector<xcb_window_t>> search;  // per found entry: where to look for a client
  for (size_t i = 0; i < n; ++i) {
    auto attrs = HV_REPLY(get_window_attributes, x, attrAsk[i]);
    auto state = HV_REPLY(get_property, x, stateAsk[i]);
    auto kids = HV_REPLY(query_tree, x, treeAsk[i]);
    if (!attrs || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    Client c;
    c.top = c.w = tops[i];
    c.popup = attrs->override_redirect != 0;
    found.push_back(c);
    search.push_back(present(state.get()) ? std::vector<xcb_window_t>{} : childrenOf(kids.get()));
  }

  // Stage 2: a frame's client is the nearest descendant with WM_STATE, level by level.
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::pair<size_t, xcb_window_t>> look;
    for (size_t i = 0; i < found.size(); ++i)
      for (xcb_window_t w : search[i]) look.emplace_back(i, w);
    if (look.empty()) break;
    std::vector<xcb_get_property_cookie_t> props(look.size());
    std::vector<xcb_query_tree_cookie_t> trees(look.size());
    for (size_t k = 0; k < look.size(); ++k) {
      props[k] = askProp(x, look[k].second, x.wmState, XCB_ATOM_ANY, 0);
      trees[k] = xcb_query_tree(x.c, look[k].second);
    }
    std::vector<bool> resolved(found.size(), false);
    std::vector<std::vector<xcb_window_t>> next(found.size());
    for (size_t k = 0; k < look.size(); ++k) {
      auto prop = HV_REPLY(get_property, x, props[k]);
      auto kids = HV_REPLY(query_tree, x, trees[k]);
      size_t i = look[k].first;
      if (resolved[i]) continue;
      if (present(prop.get())) {
        found[i].w = look[k].second;
        resolved[i] = true;
        next[i].clear();
      } else {
        auto more = childrenOf(kids.get());
        next[i].insert(next[i].end(), more.begin(), more.end());
      }
    }
    search.swap(next);
  }

  // Stage 3: each client's map state, size and owner.
  n = found.size();
  std::vector<xcb_get_window_attributes_cookie_t> mapAsk(n);
  std::vector<xcb_get_geometry_cookie_t> geoAsk(n);
  std::vector<xcb_get_property_cookie_t> pidAsk(n);
  for (size_t i = 0; i < n; ++i) {
    mapAsk[i] = xcb_get_window_attributes(x.c, found[i].w);
    geoAsk[i] = xcb_get_geometry(x.c, found[i].w);
    pidAsk[i] = askProp(x, found[i].w, x.netWmPid, XCB_ATOM_CARDINAL, 1);
  }
  std::vector<Client> out;
  for (size_t i = 0; i < n; ++i) {
    auto attrs = HV_REPLY(get_window_attributes, x, mapAsk[i]);
    auto geo = HV_REPLY(get_geometry, x, geoAsk[i]);
    auto pid = values32(HV_REPLY(get_property, x, pidAsk[i]).get());
    if (!attrs || !geo) continue;  // gone by now
    Client c = found[i];
    c.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    c.width = geo->width;
    c.height = geo->height;
    if (!pid.empty() && pid[0] > 0 && pid[0] <= 0x7fffffff) c.pid = static_cast<int32_t>(pid[0]);
    out.push_back(c);
  }
  return out;
}

// The top-level client windows of one process, front to back.
std::vector<Client> clientsOf(const X11& x, pid_t pid) {
  std::vector<Client> mine = clients(x);
  std::erase_if(mine, [pid](const Client& c) { return c.pid != pid; });
  return mine;
}

bool transientForWindow(const X11& x, const xcb_get_property_reply_t* r) {
  auto owner = values32(r);
  return !owner.empty() && owner[0] != 0 && owner[0] != x.root;
}

bool wmRunning(const X11& x) {
  auto check = values32(
      HV_REPLY(get_property, x, askProp(x, x.root, x.netWmCheck, XCB_ATOM_WINDOW, 1)).get());
  if (check.empty() || check[0] == 0) return false;
  return HV_REPLY(get_window_attributes, x, xcb_get_window_attributes(x.c, check[0])) != nullptr;
}

// The processes that own the input focus or the window manager's active window.
std::vector<int32_t> activePids(const X11& x, const std::vector<Client>& all) {
  std::vector<int32_t> out;
  auto focusAsk = xcb_get_input_focus(x.c);
  auto activeAsk = askProp(x, x.root, x.netActive, XCB_ATOM_WINDOW, 1);
  auto focus = HV_REPLY(get_input_focus, x, focusAsk);
  auto active = values32(HV_REPLY(get_property, x, activeAsk).get());
  xcb_window_t f = focus ? focus->focus : XCB_NONE;
  if (f != XCB_NONE && f != XCB_INPUT_FOCUS_POINTER_ROOT) {
    auto known = [&all](xcb_window_t w) {
      return std::any_of(all.begin(), all.end(),
                         [w](const Client& c) { return c.w == w || c.top == w; });
    };
    // Walk up to the root's child that holds the focus window. A client window or its
    // frame ends the walk early: each belongs to one root child, whose client it names.
    for (int guard = 0; guard < 64 && f != x.root && !known(f); ++guard) {
      auto tree = HV_REPLY(query_tree, x, xcb_query_tree(x.c, f));
      if (!tree || tree->parent == x.root || tree->parent == XCB_NONE) break;
      f = tree->parent;
    }
    for (const Client& c : all)
      if ((c.top == f || c.w == f) && c.pid) out.push_back(c.pid);
  }
  if (!active.empty() && active[0] != 0)
    for (const Client& c : all)
      if ((c.w == active[0] || c.top == active[0]) && c.pid) out.push_back(c.pid);
  return out;
}

xcb_client_message_event_t message(xcb_window_t w, xcb_atom_t type, uint32_t a, uint32_t b,
                                   uint32_t c = 0) {
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = type;
  ev.data.data32[0] = a;
  ev.data.data32[1] = b;
  ev.data.data32[2] = c;
  return ev;
}

// The server's time now: an empty append to a property of a window of our own comes
// back as a property notification stamped by the server.
xcb_timestamp_t serverTime(X11& x) {
  if (!x.stamp) {
    x.stamp = xcb_generate_id(x.c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(x.c, 0, x.stamp, x.root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  }
  xcb_change_property(x.c, XCB_PROP_MODE_APPEND, x.stamp, x.stampProp, XCB_ATOM_STRING, 8, 0,
                      nullptr);
  xcb_flush(x.c);
  // Nothing else is asked to be sent events on this connection, so the wait is short;
  // a broken connection ends it.
  while (xcb_generic_event_t* e = xcb_wait_for_event(x.c)) {
    Reply<xcb_generic_event_t> owned(e);
    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
    if (p->window == x.stamp) return p->time;
  }
  return XCB_CURRENT_TIME;
}

}  // namespace

// Here, where the display state is a complete type.
LinuxWorld::LinuxWorld() : procFd_(openProc()) { limitComms(); }

LinuxWorld::~LinuxWorld() {
  for (const auto& [pid, comm] : comms_) ::close(comm.fd);
  if (procFd_ >= 0) ::close(procFd_);
}

LinuxWorld::X11* LinuxWorld::display() {
  if (!x_) {
    x_ = std::make_unique<X11>();
    const char* name = ::getenv("DISPLAY");
    int screen = 0;
    xcb_connection_t* c = name && *name ? xcb_connect(name, &screen) : nullptr;
    if (c && xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
    }
    if (c) {
      auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
      for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
      x_->c = c;
      x_->root = it.rem ? it.data->root : 0;
      const char* names[] = {"WM_STATE",
                             "WM_PROTOCOLS",
                             "WM_DELETE_WINDOW",
                             "_NET_WM_PID",
                             "_NET_WM_STATE",
                             "_NET_WM_STATE_MODAL",
                             "_NET_WM_WINDOW_OPACITY",
                             "_NET_ACTIVE_WINDOW",
                             "_NET_SUPPORTING_WM_CHECK",
                             "_GTK_FRAME_EXTENTS",
                             "_NET_RESTACK_WINDOW",
                             "_HV_SETUP_TIME"};
      xcb_atom_t* slots[] = {&x_->wmState,         &x_->wmProtocols, &x_->wmDelete,
                             &x_->netWmPid,        &x_->netWmState,  &x_->netWmStateModal,
                             &x_->netOpacity,      &x_->netActive,   &x_->netWmCheck,
                             &x_->gtkFrameExtents, &x_->netRestack,  &x_->stampProp};
      constexpr int kAtoms = sizeof names / sizeof names[0];
      xcb_intern_atom_cookie_t asks[kAtoms];
      for (int i = 0; i < kAtoms; ++i)
        asks[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
      for (int i = 0; i < kAtoms; ++i) {
        auto r = HV_REPLY(intern_atom, *x_, asks[i]);
        *slots[i] = r ? r->atom : XCB_NONE;
      }
    }
  }
  if (!x_->c) return nullptr;
  // A server that went away leaves no display rather than an error.
  if (xcb_connection_has_error(x_->c)) {
    xcb_disconnect(x_->c);
    x_->c = nullptr;
    return nullptr;
  }
  // Nothing is asked to be sent events; what may arrive is the error of a request whose
  // window had gone, which nobody needs.
  while (xcb_generic_event_t* e = xcb_poll_for_event(x_->c)) std::free(e);
  return x_.get();
}

RunningApp LinuxWorld::bundleOf(pid_t pid) {
  RunningApp app;
  app.pid = pid;
  char path[4096];
  if (procPath(pid, path, sizeof path) <= 0) return app;
  std::string exe(path);
  std::string bundle = bundleOfProgram(exe);
  if (bundle.empty()) return app;
  // A helper that merely lies beside the main executable is not the application.
  Plist info = Plist::readFile(join(bundle, "Contents/Info.plist"), plistLimit::bundleInfo);
  if (info.textAt("CFBundleExecutable") != lastComponent(exe)) return app;
  app.bundlePath = bundle;
  app.bundleId = info.textAt("CFBundleIdentifier");
  return app;
}

RunningApp LinuxWorld::withState(RunningApp app, bool anyViewable, bool active) {
  app.terminated = gone(app.pid);
  app.active = active;
  app.hidden = !anyViewable;
  return app;
}

std::vector<RunningApp> LinuxWorld::appsWithBundleId(const std::string& bundleId) {
  std::vector<RunningApp> out;
  std::vector<Client> all;
  {
    std::lock_guard<std::mutex> hold(xLock_);
    X11* x = display();
    if (!x) return out;
    all = clients(*x);
  }
  std::map<int32_t, bool> viewable;  // by pid, ascending
  for (const Client& c : all)
    if (c.pid > 0) viewable[c.pid] = viewable[c.pid] || c.viewable;
  std::vector<std::pair<RunningApp, bool>> mine;  // with whether a window of it is viewable
  for (const auto& [pid, shown] : viewable) {
    // The bundle first: most windows belong to other applications.
    RunningApp app = bundleOf(pid);
    if (app.bundleId && *app.bundleId == bundleId) mine.emplace_back(std::move(app), shown);
  }
  // Asked five times a second while the app closes, and usually about an app that does
  // not run: the focus is looked at only when some window is the app's.
  if (mine.empty()) return out;
  std::vector<int32_t> active;
  {
    std::lock_guard<std::mutex> hold(xLock_);
    if (X11* x = display()) active = activePids(*x, all);
  }
  for (auto& [app, shown] : mine) {
    bool isActive = std::find(active.begin(), active.end(), app.pid) != active.end();
    out.push_back(withState(std::move(app), shown, isActive));
  }
  return out;
}

std::optional<RunningApp> LinuxWorld::appWithPid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  bool found = false, shown = false;
  std::vector<int32_t> active;
  {
    std::lock_guard<std::mutex> hold(xLock_);
    X11* x = display();
    if (!x) return std::nullopt;
    std::vector<Client> all = clients(*x);
    for (const Client& c : all) {
      if (c.pid != pid) continue;
      found = true;
      shown = shown || c.viewable;
    }
    if (found) active = activePids(*x, all);
  }
  if (!found) return std::nullopt;
  return withState(bundleOf(pid), shown,
                   std::find(active.begin(), active.end(), pid) != active.end());
}

bool LinuxWorld::terminate(pid_t pid) {
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> hold(xLock_);
  X11* x = display();
  if (!x) return false;
  std::vector<Client> mine = clientsOf(*x, pid);
  std::vector<xcb_get_property_cookie_t> protoAsk(mine.size()), transientAsk(mine.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    protoAsk[i] = askProp(*x, mine[i].w, x->wmProtocols, XCB_ATOM_ATOM, 64);
    transientAsk[i] = askProp(*x, mine[i].w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
  }
  int sent = 0;
  for (size_t i = 0; i < mine.size(); ++i) {
    auto protocols = values32(HV_REPLY(get_property, *x, protoAsk[i]).get());
    auto transient = HV_REPLY(get_property, *x, transientAsk[i]);
    // A dialog belongs to the window it is transient for: the close request goes to that
    // window, and closing the dialog itself would answer the app's own question for it.
    if (transientForWindow(*x, transient.get())) continue;
    if (std::find(protocols.begin(), protocols.end(), x->wmDelete) == protocols.end()) continue;
    auto ev = message(mine[i].w, x->wmProtocols, x->wmDelete, XCB_CURRENT_TIME);
    xcb_send_event(x->c, 0, mine[i].w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    ++sent;
  }
  if (sent) sync(*x);
  return sent > 0;
}

bool LinuxWorld::activate(pid_t pid) {
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> hold(xLock_);
  X11* x = display();
  if (!x) return false;
  std::vector<Client> mine = clientsOf(*x, pid);
  std::erase_if(mine, [](const Client& c) { return c.popup || !c.viewable; });
  if (mine.empty()) return false;
  // The app's dialogs (its question among them) go last, so that they end up in front of
  // the windows they belong to, and the focus with them.
  std::vector<xcb_get_property_cookie_t> transientAsk(mine.size());
  for (size_t i = 0; i < mine.size(); ++i)
    transientAsk[i] = askProp(*x, mine[i].w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
  std::vector<Client> order;  // back to front
  std::vector<Client> dialogs;
  for (size_t i = mine.size(); i-- > 0;) {
    auto transient = HV_REPLY(get_property, *x, transientAsk[i]);
    (transientForWindow(*x, transient.get()) ? dialogs : order).push_back(mine[i]);
  }
  order.insert(order.end(), dialogs.begin(), dialogs.end());

  if (!wmRunning(*x)) {
    for (const Client& c : order) {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(x->c, c.top, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_set_input_focus(x->c, XCB_INPUT_FOCUS_POINTER_ROOT, order.back().w, XCB_CURRENT_TIME);
    sync(*x);
    return true;
  }
  // Window managers that prevent focus stealing weigh the request's time against the
  // user's last action: a real server time passes where "now" (0) is often refused. The
  // request says it comes from a pager-like tool (source 2), which acts for the user, and
  // names the window that has the focus now.
  const xcb_timestamp_t when = serverTime(*x);
  auto active = values32(
      HV_REPLY(get_property, *x, askProp(*x, x->root, x->netActive, XCB_ATOM_WINDOW, 1)).get());
  const uint32_t current = active.empty() ? 0 : active[0];
  const uint32_t toRoot = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  for (const Client& c : order) {
    auto activateAsk = message(c.w, x->netActive, 2, when, current);
    xcb_send_event(x->c, 0, x->root, toRoot, reinterpret_cast<const char*>(&activateAsk));
    // Raised on its own as well, for managers that activate without raising: through
    // the manager (source 2, no sibling, Above), and as a plain request to restack,
    // which a reparenting manager receives as a configure request.
    auto restack = message(c.w, x->netRestack, 2, XCB_NONE, XCB_STACK_MODE_ABOVE);
    xcb_send_event(x->c, 0, x->root, toRoot, reinterpret_cast<const char*>(&restack));
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x->c, c.w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  sync(*x);
  return true;
}

bool LinuxWorld::giveFocus(pid_t pid) {
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> hold(xLock_);
  X11* x = display();
  if (!x) return false;
  std::vector<Client> mine = clientsOf(*x, pid);
  std::erase_if(mine, [](const Client& c) { return c.popup || !c.viewable; });
  if (mine.empty()) return false;
  std::vector<xcb_get_property_cookie_t> transientAsk(mine.size());
  for (size_t i = 0; i < mine.size(); ++i)
    transientAsk[i] = askProp(*x, mine[i].w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
  // Front to back: the first dialog is the question; without one, the frontmost window.
  const Client* target = nullptr;
  for (size_t i = 0; i < mine.size(); ++i) {
    auto transient = HV_REPLY(get_property, *x, transientAsk[i]);
    if (!target && transientForWindow(*x, transient.get())) target = &mine[i];
  }
  if (!target) target = &mine.front();
  // Raised, as a plain request to restack (a reparenting manager receives it as one), and
  // given the focus by the program that holds it, with the server's time: the X server
  // takes that from the focus holder whatever the manager's rules for activation, and
  // the manager follows the focus where it goes.
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(x->c, target->w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_set_input_focus(x->c, XCB_INPUT_FOCUS_PARENT, target->w, serverTime(*x));
  sync(*x);
  return true;
}

bool LinuxWorld::unhide(pid_t pid) {
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> hold(xLock_);
  X11* x = display();
  if (!x) return false;
  std::vector<Client> mine = clientsOf(*x, pid);
  std::vector<xcb_get_property_cookie_t> stateAsk(mine.size());
  for (size_t i = 0; i < mine.size(); ++i)
    stateAsk[i] = askProp(*x, mine[i].w, x->wmState, x->wmState, 2);
  for (size_t i = 0; i < mine.size(); ++i) {
    auto state = values32(HV_REPLY(get_property, *x, stateAsk[i]).get());
    // Only iconified windows (ICCCM IconicState, 3) come back; a window the app itself
    // withdrew stays withdrawn.
    if (!state.empty() && state[0] == 3) xcb_map_window(x->c, mine[i].w);
  }
  sync(*x);
  return !mine.empty();
}

std::optional<nlohmann::json> LinuxWorld::windowList() {
  std::lock_guard<std::mutex> hold(xLock_);
  X11* x = display();
  if (!x) return std::nullopt;
  std::vector<Client> all = clients(*x);
  size_t n = all.size();
  std::vector<xcb_translate_coordinates_cookie_t> whereAsk(n);
  std::vector<xcb_get_property_cookie_t> stateAsk(n), transientAsk(n), alphaAsk(n),
      frameAlphaAsk(n), extentsAsk(n);
  for (size_t i = 0; i < n; ++i) {
    const Client& c = all[i];
    whereAsk[i] = xcb_translate_coordinates(x->c, c.w, x->root, 0, 0);
    stateAsk[i] = askProp(*x, c.w, x->netWmState, XCB_ATOM_ATOM, 64);
    transientAsk[i] = askProp(*x, c.w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
    alphaAsk[i] = askProp(*x, c.w, x->netOpacity, XCB_ATOM_CARDINAL, 1);
    extentsAsk[i] = askProp(*x, c.w, x->gtkFrameExtents, XCB_ATOM_CARDINAL, 4);
    // A compositing window manager may keep the opacity on the frame (when there is one).
    if (c.top != c.w) frameAlphaAsk[i] = askProp(*x, c.top, x->netOpacity, XCB_ATOM_CARDINAL, 1);
  }
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) {
    const Client& c = all[i];
    auto where = HV_REPLY(translate_coordinates, *x, whereAsk[i]);
    auto states = values32(HV_REPLY(get_property, *x, stateAsk[i]).get());
    auto transient = HV_REPLY(get_property, *x, transientAsk[i]);
    auto alphaOwn = values32(HV_REPLY(get_property, *x, alphaAsk[i]).get());
    auto alphaFrame = c.top != c.w ? values32(HV_REPLY(get_property, *x, frameAlphaAsk[i]).get())
                                   : std::vector<uint32_t>{};
    auto extents = values32(HV_REPLY(get_property, *x, extentsAsk[i]).get());
    if (!where) continue;  // gone by now
    // A window that draws its own shadow says how far it reaches beyond the window a
    // person sees (left, right, top, bottom); the bounds are that window's.
    int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (extents.size() == 4 && int64_t{extents[0]} + extents[1] < c.width &&
        int64_t{extents[2]} + extents[3] < c.height) {
      left = extents[0], right = extents[1], top = extents[2], bottom = extents[3];
    }
    int64_t layer = 0;
    if (c.popup) {
      layer = 101;
    } else {
      bool modal = std::find(states.begin(), states.end(), x->netWmStateModal) != states.end();
      // A modal dialog of the whole app, not of one window, floats at the modal-panel level.
      if (modal && !transientForWindow(*x, transient.get())) layer = 8;
    }
    double alpha = 1.0;
    if (!alphaOwn.empty()) {
      alpha = alphaOwn[0] / 4294967295.0;
    } else if (!alphaFrame.empty()) {
      alpha = alphaFrame[0] / 4294967295.0;
    }
    nlohmann::json w = {
        {"kCGWindowNumber", static_cast<int64_t>(c.w)},
        {"kCGWindowLayer", layer},
        {"kCGWindowBounds",
         {{"X", static_cast<double>(where->dst_x + left)},
          {"Y", static_cast<double>(where->dst_y + top)},
          {"Width", static_cast<double>(c.width - left - right)},
          {"Height", static_cast<double>(c.height - top - bottom)}}},
        {"kCGWindowAlpha", alpha},
        {"kCGWindowIsOnscreen", c.viewable},
    };
    if (c.pid > 0) w["kCGWindowOwnerPID"] = c.pid;
    list.push_back(std::move(w));
  }
  return list;
}

}  // namespace hv::platform
