// Opening the installed app when the page asks, after an install. The answer is one
// Boolean: whether the system reported the app running. The setup program stays.
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "main/location/location.h"
#include "main/setup.h"
#include "platform/desktop/workspace.h"

namespace hv {
namespace {

// How long the system has to report back on an open request.
constexpr double kOpenTimeout = 60.0;

// One launch's answer. Two events may answer it: the system's report and the timeout. The
// first sets `given` and resumes the operation; the later one finds it set and does
// nothing. Main thread only.
struct Answer {
  bool given = false;
  bool value = false;
  detail::SlotRef slot;
};

// Called from any thread: the answer is handed to the main loop, and given there.
void finish(const std::shared_ptr<Answer>& answer, bool value) {
  detail::onMain([answer, value] {
    if (answer->given) return;
    answer->given = true;
    answer->value = value;
    // A launch destroyed meanwhile has a dead slot, and is not resumed.
    detail::wake(answer->slot);
  });
}

Task<void> timeout(std::shared_ptr<Answer> answer) {
  co_await pause(kOpenTimeout);
  finish(answer, false);
}

// Suspends the launch until the open request is answered.
struct OpenAwaiter {
  explicit OpenAwaiter(std::string bundle) : path(std::move(bundle)) {}
  std::string path;
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  std::function<void()> resumeHook;

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    answer->slot = detail::park(h);
    detail::parked(h, [] {});
    resumeHook = [h] { detail::unparked(h); };
    platform::openApplication(path, [answer = answer](bool running) { finish(answer, running); });
    // The timer is not taken back when the system answers first: it finds the answer
    // given. It is not tied to this launch's lifetime either, so it holds the answer.
    spawn(timeout(answer));
  }
  bool await_resume() {
    if (resumeHook) resumeHook();
    return answer->value;
  }
};

}  // namespace

Task<bool> Setup::launch() {
  std::optional<std::string> path;
  if (installed) {
    path = installed;
  } else if (A.dir && exists(*A.dir)) {
    path = A.dir;
  }
  if (!path) co_return false;
  // Unattended runs never start the app.
  if (Test::on()) co_return true;
  bool running = co_await OpenAwaiter(*path);
  co_return running;
}

}  // namespace hv
