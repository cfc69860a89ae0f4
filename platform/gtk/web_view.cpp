#include "platform/gtk/web_view.h"

#include <libsoup/soup.h>

#include <memory>

#include "platform/desktop/page_json.h"

namespace hv::platform {
namespace {

// Cairo hands over the PNG in successive pieces, so each is appended to the vector behind
// `closure`; a status other than success would stop the writing.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// Carries the callback through the engine's untyped user-data pointer: allocated in `snapshot`,
// freed in `snapshotReady`.
struct SnapshotCall {
  std::function<void(std::optional<std::vector<uint8_t>>)> done;
};

void snapshotReady(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership back, so the call is freed on every way out of this function.
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  // The engine gives no surface when the snapshot fails; the caller still gets its answer, as an
  // empty optional.
  if (!surface) {
    call->done(std::nullopt);
    return;
  }
  std::vector<uint8_t> png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, appendBytes, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS || png.empty()) {
    call->done(std::nullopt);
  } else {
    call->done(std::move(png));
  }
}

// The view's own accessible (the engine's socket that the page's objects hang from)
// reports no state at all, and a screen reader takes an object that is neither enabled
// nor sensitive for a disabled one: it said "grayed" each time the window came forward.
// The view is as usable as its window, and now says so; whatever the engine reports
// (defunct, once the view is gone) is kept.
AtkStateSet* (*engineStates)(AtkObject*) = nullptr;

AtkStateSet* viewStates(AtkObject* accessible) {
  AtkStateSet* set = engineStates ? engineStates(accessible) : atk_state_set_new();
  if (!atk_state_set_contains_state(set, ATK_STATE_DEFUNCT)) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    atk_state_set_add_state(set, ATK_STATE_SHOWING);
  }
  return set;
}

void sayUsable(GtkWidget* view) {
  AtkObject* accessible = gtk_widget_get_accessible(view);
  if (!accessible) return;
  // The class is the engine's, shared by every view of this process: patched once.
  AtkObjectClass* klass = ATK_OBJECT_GET_CLASS(accessible);
  if (klass->ref_state_set == viewStates) return;
  engineStates = klass->ref_state_set;
  klass->ref_state_set = viewStates;
}

}  // namespace

// Undefined is sorted out first because JSON has no form for it. Returning `nullptr` here builds a
// JSON null, so callers get a value to read in each failing case too.
nlohmann::json jsonOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return nullptr;
  // The engine's own JSON writer does the walk; integral numbers come out without a
  // fraction, so they read back as integers.
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  nlohmann::json body = pageJson(text);
  g_free(text);
  // A discarded value is the library's mark for text that did not parse, not a JSON value, so it
  // is turned into null before it can reach a caller.
  if (body.is_discarded()) return nullptr;
  return body;
}

WebPageView::WebPageView(const std::string& scheme, const std::string& userScript,
                         PageEvents events)
    : scheme_(scheme), events_(std::move(events)) {
  // Nothing the page stores outlives the process.
  context_ = webkit_web_context_new_ephemeral();
  // A handful of local pages in one view: no back-forward cache and the smallest memory
  // caches, which is what the engine keeps for a viewer of documents.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, scheme_.c_str(), onScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_.c_str());

  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-received::hv", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler(content_, "hv");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Drawn by the processor: the pages are a few flat panels and one bar, and a GL context
  // in the web process costs some 90 MB, a third of everything the program holds.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  sayUsable(GTK_WIDGET(view_));

  // The page's clear areas show the black panel behind the view.
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoad), this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
                     static_cast<WebPageView*>(self)->failed_ = true;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onPress), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(onScroll), this);
  g_signal_connect(view_, "event", G_CALLBACK(onGesture), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(onZoom), this);
}

WebPageView::~WebPageView() {
  // Handlers go first: destroying the widget can emit signals, which must not reach an object that
  // is being torn down.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  if (lookScript_) webkit_user_script_unref(lookScript_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void WebPageView::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void WebPageView::copy() {
  webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
}

void WebPageView::selectAll() {
  webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

std::string WebPageView::uri() const {
  // The engine has no URI before the first load; an empty text stands for that, and `privatePage`
  // then answers false.
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

void WebPageView::runScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebPageView::snapshot(std::function<void(std::optional<std::vector<uint8_t>>)> done) {
  // Returns at once; `done` runs later from `snapshotReady`, with the PNG of the visible part of
  // the page.
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, snapshotReady, new SnapshotCall{std::move(done)});
}

void WebPageView::setLook(Look look) {
  const std::string set = std::string("document.documentElement.dataset.look = '") +
                          lookName(look) + "';";
  // The earlier script is removed first, or every new look would add one more script to run in
  // each document. The reference kept in `lookScript_` is what allows this removal.
  if (lookScript_) {
    webkit_user_content_manager_remove_script(content_, lookScript_);
    webkit_user_script_unref(lookScript_);
  }
  lookScript_ = webkit_user_script_new(set.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr);
  webkit_user_content_manager_add_script(content_, lookScript_);
  // The document already shown is past its start, so it is set directly. The final semicolon is
  // cut off to fit the assignment in parentheses: for dark, `document.documentElement &&
  // (document.documentElement.dataset.look = 'dark')`. The guard covers a document that has no
  // root element yet.
  runScript("document.documentElement && (" + set.substr(0, set.size() - 1) + ")");
}

bool WebPageView::privatePage() const { return uri().rfind(scheme_ + ":", 0) == 0; }

void WebPageView::onScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* me = static_cast<WebPageView*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<SchemeAnswer> answer;
  if (me->events_.scheme) {
    answer = me->events_.scheme(uri ? std::optional<std::string>(uri) : std::nullopt);
  }
  if (!answer) {
    GError* error =
        g_error_new_literal(g_quark_from_static_string("NSURLErrorDomain"), -1000, "bad URL");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // `g_bytes_new` copies the body, so the engine can go on reading the stream after `answer` is
  // gone.
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response holds its content type apart from the headers, so it is set as well. Header
    // names are compared without regard to case.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  // The response takes over `headers`, which is why they are not freed below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void WebPageView::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
  auto* me = static_cast<WebPageView*>(self);
  if (!me->events_.message) return;
  // The engine does not say which frame posted: a message counts as the page's only
  // while the page shown is one of ours.
  me->events_.message(jsonOf(webkit_javascript_result_get_js_value(result)), me->privatePage());
}

gboolean WebPageView::onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer self) {
  auto* me = static_cast<WebPageView*>(self);
  // Other decisions, such as those on a response, are left to the engine's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // FALSE leaves the decision to the engine, which goes ahead. Without a URL or a policy callback
  // the navigation is refused, as it is when the callback says no.
  if (uri && me->events_.policy && me->events_.policy(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WebPageView::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // With no view returned, nothing opens, even for a new-window action that `onPolicy` let
  // through.
  return nullptr;
}

void WebPageView::onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<WebPageView*>(self);
  // Each load starts afresh, so an earlier failure does not silence a later success.
  if (event == WEBKIT_LOAD_STARTED) me->failed_ = false;
  // A load that failed did not finish: the window then appears by its fallback.
  if (event == WEBKIT_LOAD_FINISHED && !me->failed_ && me->events_.finished) {
    me->events_.finished();
  }
}

void WebPageView::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* me = static_cast<WebPageView*>(self);
  if (me->events_.terminated) me->events_.terminated();
}

gboolean WebPageView::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
  return TRUE;  // no context menu, ever
}

gboolean WebPageView::onPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<WebPageView*>(self);
  // The side buttons of a mouse mean back and forward: the page has no history to walk.
  if (event->button == 8 || event->button == 9) return TRUE;
  // A double click also sends its own event type, which is not recorded. Root coordinates and the
  // event's time are kept because a window move started from this press needs them. FALSE passes
  // the press on to the page.
  if (event->type == GDK_BUTTON_PRESS) {
    me->lastDown =
        MouseDown{static_cast<int>(event->button), event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

gboolean WebPageView::onScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  // Ctrl with the wheel would zoom; the page keeps its size.
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

// The general "event" signal comes before the specific ones, so TRUE stops a pinch from zooming
// and a swipe from navigating.
gboolean WebPageView::onGesture(GtkWidget*, GdkEvent* event, gpointer) {
  GdkEventType t = gdk_event_get_event_type(event);
  return (t == GDK_TOUCHPAD_PINCH || t == GDK_TOUCHPAD_SWIPE) ? TRUE : FALSE;
}

void WebPageView::onZoom(GObject* object, GParamSpec*, gpointer) {
  WebKitWebView* view = WEBKIT_WEB_VIEW(object);
  // Setting the level notifies again, and the comparison ends the round: 1.2 is set to 1.0, and
  // the second call finds 1.0 and does nothing.
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

}  // namespace hv::platform
