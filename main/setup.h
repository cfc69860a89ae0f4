// Setup: the one application object. It holds all of the program's state and performs
// its operations; its methods are defined across main/, one subsystem per folder.
// Every field is read and written on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/constants.h"
#include "platform/async/runtime.h"
#include "platform/desktop/favorites.h"

namespace hv {

class SetupWindow;
class PageView;
namespace platform {
class Stoppable;
}

// A bridge request as the native side reads it.
struct Request {
  int64_t id = 0;
  std::string op;
  nlohmann::json args = nlohmann::json::array();
  std::string text;                                   // first argument as text
  nlohmann::json options = nlohmann::json::object();  // first argument as options
};

// The options of an install request, each at its default when missing or of another type.
struct InstallOptions {
  std::optional<std::string> dir;  // absent: the default folder
  bool desktop = true;             // keep the app's tile in the Dock
  bool login = false;              // ask the app to open at login
  bool noLogin = false;            // ask the app not to open at login

  static InstallOptions read(const nlohmann::json& given);
};

// The front end the flows report to: each message they send (progress, replies, focus)
// goes to it. The window's page is the front end when none is set: post() runs the
// message in the web view. The command line sets its own.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual void post(const nlohmann::json& message) = 0;
};

class Setup {
 public:
  // The window program's command line, read from the process.
  Setup();
  explicit Setup(Args args);
  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // ---- state, in declaration order ------------------------------------------------------
  const Args A;                      // the command line
  const std::string payload;         // the app bundle to install
  std::unique_ptr<SetupWindow> win;  // the window
  std::unique_ptr<PageView> web;     // the web view
  std::unique_ptr<FrontEnd> frontEnd;  // another front end than the page, when set
  bool shown = false;
  bool busy = false;
  bool cancelAsked = false;
  std::shared_ptr<platform::Stoppable> inner;  // the copy an install waits on
  bool copied = false;
  // What the last install or uninstall left undone around the app itself (its launcher
  // entry, its favourite), each in a sentence the page and the command line show beside
  // the result: the app is in place, but the user should know.
  std::vector<std::string> notes;
  std::optional<std::string> installed;
  int64_t payloadBytes = 0;
  bool pageGone = false;
  int32_t windowLock = -1;
  int32_t lockHolder = 0;
  // Why the single-setup lock could not be taken at all (a link or a pipe at its name, a
  // folder that can't be written...): set when takeWindow answers false for that reason
  // rather than because another setup holds the lock.
  std::optional<std::string> lockTrouble;
  bool forgot = false;
  int32_t askPid = 0;
  // Ends the wait of a step back (front()) when this Setup goes first.
  PauseCancel frontLook;
  // The window stepped back for the app's question and waits for it to be answered.
  bool steppedBack = false;
  // This window handed the focus on to the app for its question: once the question is
  // gone it comes forward again, with what the answer led to.
  bool handedToQuestion = false;
  // How many times the window has become key: a step back is only for a window that has
  // kept the focus since the question was asked forward.
  int keyTurns = 0;
  // How long closing the app may wait for it to quit or for its question to be answered;
  // absent, as long as the watch goes on. Set by the command line's --wait.
  std::optional<double> waitLimit;
  // The last close ran out of that time, with the app still open.
  bool waitRanOut = false;
  const std::string caches;
  const std::string updateHelper;
  bool holding = false;
  std::vector<std::string> heldParts;
  int32_t frozen = 0;
  std::set<int32_t> heldFor;
  // Where the operation that holds will have put its work once its exchange has gone
  // through: the path, and the identity (device and inode) of the new copy that then
  // stands there, or no identity when nothing will. Kept in the hold mark, so that a
  // window that ends after the exchange leaves enough for a later one to see that the
  // held update belongs to a copy that is replaced or gone.
  std::optional<nlohmann::json> holdEnds;
  const std::string busyText =
      "Halvik is being installed or removed right now. Try again in a moment.";
  const std::string busyRemove =
      "Halvik is being installed or removed right now, so nothing was removed. Try again in a "
      "moment.";

  std::string lockPath() const;
  std::string holdMark() const;

  // ---- application shell ---------------------------------------------------------------
  void applicationDidFinishLaunching();
  // True: terminate now. False: the termination is cancelled (the page decides).
  bool applicationShouldTerminate();
  void applicationWillTerminate();
  bool applicationShouldHandleReopen();
  void windowDidBecomeKey();
  void windowDidResignKey();
  void closeKey();
  void menus();
  // Ends the program through the application's termination (applicationWillTerminate runs).
  void terminate();
  // What terminate() does after applicationWillTerminate; tests put a recorder here.
  std::function<void()> onTerminate;
  // The failure alert, then termination.
  // `advice`: the alert's second line, what the user can do (may be empty).
  void failureAlert(const std::string& message, const std::string& advice);

  // ---- window --------------------------------------------------------------------------
  void makeWindow();
  void reveal();

  // ---- bridge --------------------------------------------------------------------------
  void post(const nlohmann::json& message);
  void reply(int64_t id, const std::optional<nlohmann::json>& value);
  void progress(int64_t id, const std::string& phase, double percent, int64_t done,
                int64_t total, int64_t etaSec);
  static nlohmann::json fail(const std::string& message,
                             const std::optional<nlohmann::json>& code = std::nullopt);
  // A script message from the page; `privatePage` says whether the view's page is of
  // the private scheme at this moment.
  void receive(const nlohmann::json& body, bool privatePage);
  void dispatch(const Request& request);
  // The navigation policy: true allows.
  bool decidePolicy(const std::string& url) const;
  void contentProcessDidTerminate();
  void didFinishNavigation();

  // ---- bridge operations ---------------------------------------------------------------
  Task<void> info(int64_t id);
  void pick(int64_t id, const std::string& current);
  void snap(const std::string& name);
  void winOp(const std::string& op);
  void drag();
  void attention();
  void front();
  // Why the install would refuse `folder` before starting, in its own sentence.
  std::optional<std::string> installRefusal(const std::string& folder);
  Task<void> stepBackFor(int32_t pid, int keyTurn);
  void openExternal(const std::string& link);

  // ---- single-window lock --------------------------------------------------------------
  bool takeWindow(int tries);
  // What would keep takeWindow() from taking the lock, seen without taking it or making
  // anything: the refusal's sentence, or absent (a lock another setup holds is not
  // trouble; flockHolder() tells that).
  std::optional<std::string> lockTroubleAhead() const;
  // Start-up step 2: come-forward requests from other setup windows, and the program
  // being opened again.
  void listenFrontNote();
  Task<void> otherForward();
  void frontAsked(const std::optional<std::string>& object);
  void comeForward(const std::string& reason);

  // ---- installing ----------------------------------------------------------------------
  // The install operation, from the page's request to its reply. Arguments by value: the
  // operation outlives the request it was started for.
  Task<nlohmann::json> install(nlohmann::json options, int64_t id);
  // The install after its entry checks: absent on success, else the result it ends with.
  Task<std::optional<nlohmann::json>> installRun(std::string folder, std::string dest,
                                                 InstallOptions options, int64_t id);
  // The app's first-run settings file, asking it to open at login or not to.
  void writeSettings(bool openAtLogin = true);
  // The app's launcher entry and icon for the bundle at `path`, and its place among the
  // desktop's favourites when `keepInDock`, else none.
  Task<void> registerApp(std::string path, bool keepInDock);
  // The launcher entry, icons and favourite of the removed bundle at `path`.
  Task<void> unregisterApp(std::string path);
  // Walks the favourites' change and keeps a note when it didn't stay.
  void favoritesSaid(const platform::FavoritesChange& change);
  // The cancel rule behind "cancelInstall": whether the cancel was taken.
  bool cancel();
  // The staged copy and the swap by renames, inside an install: absent when the new copy
  // is in place, otherwise the result the install ends with (cancelled or refused).
  Task<std::optional<nlohmann::json>> stageAndSwap(std::string folder, std::string dest,
                                                   int64_t size, int64_t id);

  // ---- uninstalling --------------------------------------------------------------------
  Task<nlohmann::json> uninstall(nlohmann::json options, int64_t id);

  // ---- closing and launching the app ---------------------------------------------------
  // The answer of closeHalvik.
  enum class Closed { yes, open, busy };
  Task<Closed> closeHalvik(std::function<bool()> stopped = {},
                           std::function<void(bool)> asking = {},
                           std::function<void()> tick = {});
  Task<bool> stopHalvik(std::function<bool()> stopped, std::function<void(bool)> asking,
                        std::function<void()> tick);
  Task<bool> helperRested(std::function<bool()> stopped, std::function<void()> tick);
  bool bringForward(int32_t pid);
  // The app's question is no longer watched; `gone` when it went (answered, or its app
  // ended) rather than the watch ending with it still up.
  void questionEnded(bool gone);
  Task<bool> launch();

  // ---- leftovers and data --------------------------------------------------------------
  void sweepLeft();
  void sweep(const std::vector<std::string>& folders);
  // Waits until the deletions the sweeps started have ended: a leftover cut short by the
  // end of the program would only be taken up again by the next run.
  void sweepEnded();
  Task<void> clean(bool removeData);

  // The deletions of the sweeps: they go on while the window comes up and the flows run.
  std::vector<std::thread> sweepers;

  // ---- update-helper hold --------------------------------------------------------------
  std::optional<nlohmann::json> helperJob();
  int32_t helperPid();
  void dropHelper(int32_t pid);
  bool helperMayGoOn(const std::set<int32_t>& held);
  void markHold();
  // Records `holdEnds` just before an exchange: `arriving` is the item that will stand at
  // `path` afterwards (taken by its identity now), or nothing when nothing will.
  void markEnds(const std::string& path, const std::optional<std::string>& arriving);
  void recoverHold();
  // The two places the update helper keeps its work, in the order they are handled.
  std::vector<std::string> updateParts() const;
  Task<void> holdUpdate();
  Task<void> updateGone();
  void lostPlace();
  void updateBack();
  Task<int32_t> freezeHelper();
  Task<void> removeHelper(int32_t pid);
};

}  // namespace hv
