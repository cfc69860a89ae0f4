// One setup window per user: an exclusive advisory lock on a file in the caches folder.
// A later setup finds it taken, asks the holder to come forward and ends.
#include "main/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "main/apps/discovery.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/desktop/setup_window.h"
#include "platform/files/files.h"
#include "platform/processes/notify.h"
#include "platform/world.h"

namespace hv {
namespace {

// Decodes UTF-8 into code points; a byte that does not start or continue a valid
// sequence becomes U+FFFD, as the text decoding of the lock file asks.
std::u32string decodeUtf8(std::string_view in) {
  std::u32string out;
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The lead byte says how many continuation bytes follow and the least value the
    // sequence may stand for (anything below is an overlong form).
    int extra = 0;
    char32_t cp = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= in.size() || (static_cast<unsigned char>(in[j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i = ok ? j : std::max(j, i + 1);
      continue;
    }
    out.push_back(cp);
    i = j;
  }
  return out;
}

// White space and line breaks in the Unicode sense (what a text trim takes away).
bool isSpaceOrBreak(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// This program's bundle identifier, to find other running copies of it.
std::string ownBundleId() {
  const std::string& root = bundle().root;
  if (!root.empty()) {
    if (auto id = bundleId(root); id && !id->empty()) return *id;
  }
  return "ai.halvik.setup";
}

}  // namespace

int32_t lockHolderOf(std::string_view bytes) {
  std::u32string text = decodeUtf8(bytes);
  size_t begin = 0, end = text.size();
  while (begin < end && isSpaceOrBreak(text[begin])) ++begin;
  while (end > begin && isSpaceOrBreak(text[end - 1])) --end;
  if (begin == end) return 0;
  bool negative = false;
  if (text[begin] == U'+' || text[begin] == U'-') {
    negative = text[begin] == U'-';
    ++begin;
  }
  if (begin == end) return 0;
  // Accumulate towards the negative side, which holds the one extra value.
  int64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    char32_t c = text[i];
    if (c < U'0' || c > U'9') return 0;
    value = value * 10 + static_cast<int64_t>(c - U'0');
    if (value > int64_t{2147483648}) return 0;
  }
  if (negative) return static_cast<int32_t>(-value);
  if (value > int64_t{2147483647}) return 0;
  return static_cast<int32_t>(value);
}

namespace {

std::string lockRefusal(const std::string& path, const std::string& why) {
  return "Halvik Setup can\u2019t make sure it is the only one running: its lock file " + path +
         " " + why + ".";
}

}  // namespace

std::optional<std::string> Setup::lockTroubleAhead() const {
  const std::string path = lockPath();
  // In the words takeWindow() would use, for what stands at the lock's name.
  auto cannotOpen = [&](int error) {
    std::string why = std::string("can\u2019t be opened (") + std::strerror(error) + ")";
    if (error == EACCES || error == EPERM) why += "; remove it and try again";
    return lockRefusal(path, why);
  };
  struct stat there;
  if (::lstat(path.c_str(), &there) != 0) {
    // Missing: the run makes it. Anything else that keeps it from being looked at keeps
    // it from being opened too.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return cannotOpen(errno);
  }
  if (S_ISLNK(there.st_mode)) return lockRefusal(path, "is a link; remove it and try again");
  if (S_ISDIR(there.st_mode)) return lockRefusal(path, "is a folder; remove it and try again");
  if (S_ISFIFO(there.st_mode)) return lockRefusal(path, "is a pipe; remove it and try again");
  if (S_ISSOCK(there.st_mode)) return lockRefusal(path, "is a socket; remove it and try again");
  if (!S_ISREG(there.st_mode))
    return lockRefusal(path, "is not a plain file; remove it and try again");
  if (::access(path.c_str(), R_OK | W_OK) != 0) return cannotOpen(errno);
  return std::nullopt;
}

bool Setup::takeWindow(int tries) {
  std::error_code ec;
  std::filesystem::create_directories(caches, ec);
  const std::string path = lockPath();
  // The lock fails closed: a setup that can't be sure it is the only one refuses to run,
  // with a sentence saying why, rather than run beside another.
  auto refuse = [&](const std::string& why) {
    lockTrouble = lockRefusal(path, why);
    return false;
  };
  // Close-on-exec: the copy tool and other children must not carry the lock along.
  // Never through a link (the truncation below would empty whatever it points to, and a
  // dangling one would be made where it points), and never waiting on a pipe or a device
  // put there: only a regular file serves as the lock.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return refuse("is a link; remove it and try again");
    if (error == EISDIR) return refuse("is a folder; remove it and try again");
    // A file this account may not open is in the way as much as a link is; a folder
    // above it that is missing or not a folder is another matter, which removing
    // nothing at the lock's name would mend.
    if (error == EACCES || error == EPERM)
      return refuse(std::string("can\u2019t be opened (") + std::strerror(error) +
                    "); remove it and try again");
    return refuse(std::string("can\u2019t be opened (") + std::strerror(error) + ")");
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    const bool pipe = S_ISFIFO(opened.st_mode), socket = S_ISSOCK(opened.st_mode);
    ::close(fd);
    if (pipe) return refuse("is a pipe; remove it and try again");
    if (socket) return refuse("is a socket; remove it and try again");
    return refuse("is not a plain file; remove it and try again");
  }
  if (lockTesting::betweenOpenAndLock) lockTesting::betweenOpenAndLock(tries);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // A lock on a file that is no longer the one at lockPath (deleted or replaced in
    // between, say by an uninstalling window that quits) keeps nobody out.
    struct stat there;
    bool same = ::lstat(path.c_str(), &there) == 0 && opened.st_dev == there.st_dev &&
                opened.st_ino == there.st_ino;
    if (!same) {
      ::close(fd);
      if (tries <= 2) return takeWindow(tries + 1);
      return refuse("keeps being replaced; try again in a moment");
    }
    // The lock is this very file, so the record can't be renamed into place: it is
    // written over the old one in one write, never emptied first, then cut to its length
    // and flushed, so that a power cut leaves the old record or the new one.
    const std::string record = std::to_string(::getpid()) + "\n";
    ssize_t n;
    do {
      n = ::pwrite(fd, record.data(), record.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(record.size()) &&
        ::ftruncate(fd, static_cast<off_t>(record.size())) == 0)
      (void)platform::flushOpen(fd);
    windowLock = fd;
    return true;
  }
  const int error = errno;
  if (error == EWOULDBLOCK) {
    char buf[23];
    ssize_t n;
    do {
      n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) lockHolder = lockHolderOf(std::string_view(buf, static_cast<size_t>(n)));
    ::close(fd);
    return false;
  }
  ::close(fd);
  return refuse(std::string("can\u2019t be locked (") + std::strerror(error) +
                "); remove it and try again");
}

void Setup::listenFrontNote() {
  // The Setup object lives as long as the process, and so do these subscriptions.
  platform::listen(frontNote(),
                   [this](const std::optional<std::string>& object) { frontAsked(object); });
  // Being opened again while running: the launcher activates the name this program owns.
  platform::serveReopen(Test::on() ? "ai.halvik.setup.test" : "ai.halvik.setup",
                        [this] { applicationShouldHandleReopen(); });
}

Task<void> Setup::otherForward() {
  const pid_t self = ::getpid();
  int32_t target = lockHolder > 0 && isSetup(lockHolder) ? lockHolder : 0;
  platform::post(frontNote(),
                 target >= 1 ? std::optional<std::string>(std::to_string(target)) : std::nullopt);
  if (Test::on()) {
    walk("another Setup window is open: it is asked to come forward, this one ends");
    terminate();
    co_return;
  }

  platform::World& w = platform::world();
  std::optional<platform::RunningApp> other;
  if (target >= 1) other = w.appWithPid(target);
  if (!other) {
    for (const auto& app : w.appsWithBundleId(ownBundleId())) {
      if (app.pid != self) {
        other = app;
        break;
      }
    }
  }
  if (!other || other->terminated) {
    terminate();
    co_return;
  }

  if (other->hidden) w.unhide(other->pid);
  w.activate(other->pid);
  for (int round = 0; round < 20; ++round) {
    auto state = w.appWithPid(other->pid);
    if (!state || state->terminated || state->active) break;
    co_await pause(0.05);
  }
  terminate();
}

void Setup::frontAsked(const std::optional<std::string>& object) {
  // A named target that is not this window: it is meant for another setup window.
  if (object && *object != std::to_string(::getpid())) return;
  comeForward("a second window");
}

void Setup::comeForward(const std::string& reason) {
  if (!win) return;
  if (Test::on()) {
    walk("asked to come forward (" + reason + ")");
    if (!Test::seen()) return;
  }
  if (win->isMiniaturized()) win->deminiaturize();
  // present() maps a hidden window again, makes it key and activates the program.
  if (shown) {
    win->present();
  } else {
    reveal();
  }
}

}  // namespace hv
