// The page view on WebKitGTK: one web view in its own ephemeral context, with the
// private scheme served by the program, the bridge script at the start of every
// main-frame document, and the message handler "hv".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/look.h"
#include "platform/desktop/page_view.h"

namespace hv::platform {

// The answer to one request of the private scheme.
struct SchemeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the view hands back to its owner; every callback runs on the main thread.
struct PageEvents {
  // One request of the private scheme: an answer, or nothing for a bad-URL failure.
  std::function<std::optional<SchemeAnswer>(const std::optional<std::string>& url)> scheme;
  // A message posted to the handler "hv", and whether the page is of the private scheme.
  std::function<void(const nlohmann::json& body, bool privatePage)> message;
  // May the view go to this URL? Asked for every navigation, in every frame.
  std::function<bool(const std::string& url)> policy;
  // A navigation has finished loading.
  std::function<void()> finished;
  // The page's content process has ended.
  std::function<void()> terminated;
};

// The body of a script message as JSON: objects, arrays, texts, numbers (integral
// values stay integers), Booleans and null. Undefined and unconvertible values are null.
nlohmann::json jsonOf(JSCValue* value);

class WebPageView : public PageView {
 public:
  // `scheme`: the private scheme; `userScript`: run at document start in the main frame.
  WebPageView(const std::string& scheme, const std::string& userScript, PageEvents events);
  ~WebPageView() override;
  WebPageView(const WebPageView&) = delete;
  WebPageView& operator=(const WebPageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  void load(const std::string& url);
  void copy();
  void selectAll();
  std::string uri() const;
  // The look the pages are drawn in, as the document element's data-look attribute
  // ("light" or "dark"): set at the start of every document from now on, before anything
  // is drawn, and at once in the document shown.
  void setLook(Look look);

  void runScript(const std::string& script) override;
  void snapshot(std::function<void(std::optional<std::vector<uint8_t>>)> done) override;
  bool privatePage() const override;

 private:
  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer);
  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer);
  static gboolean onGesture(GtkWidget*, GdkEvent* event, gpointer);
  static void onZoom(GObject*, GParamSpec*, gpointer);

  std::string scheme_;
  PageEvents events_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitUserScript* lookScript_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool failed_ = false;  // the current load failed
};

}  // namespace hv::platform
