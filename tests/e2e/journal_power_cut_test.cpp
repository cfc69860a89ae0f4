// A power cut on the file systems users have. An image file on a loop device holds an
// ext4 (and, where mkfs.xfs is at hand, an XFS) file system with an older copy of the app
// installed and made durable; the command line updates it and, at a chosen moment (one of
// the program's crash points, or a random time into the run), the file system is stopped
// as xfstests' godown stops it: EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_NOLOGFLUSH (the
// same request XFS knows as XFS_IOC_GOINGDOWN), so that everything not yet durable is
// lost. Mounted again (the journal replayed), it must hold one whole copy: the old or the
// new one byte for byte, or the old one whole under its set-aside name for the next start
// to put back; the new one whenever the run said "replaced". A later run then ends with
// the new copy in place. Runs as root; skips, saying why, where no loop device can be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/types.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/scene.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;
// The shutdown request of ext4 and XFS (xfstests' godown), and its flag that drops the
// journal's tail rather than writing it: what a power cut does.
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
constexpr __u32 kNoLogFlush = 0x2;  // EXT4_GOING_FLAGS_NOLOGFLUSH, XFS_FSOP_GOING_FLAGS_NOLOGFLUSH

// A shell command's exit status, its output kept in `out`.
int shell(const std::string& command, std::string* out = nullptr) {
  std::string text;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file system of `type` in an image file, mounted through a loop device (detached again
// when unmounted).
class Volume {
 public:
  Volume(const std::string& type, const std::string& under) : type_(type) {
    image_ = under + "/disk.img";
    mount_ = under + "/mnt";
    fs::create_directories(mount_);
    // XFS wants 300 MB at least; the image is sparse either way. Room for three copies and
    // more: after a cut the next run's staged copy is made while the one the cut left
    // beside the app is still being swept away in the background.
    const std::string size = type == "xfs" ? "320M" : "256M";
    std::string said;
    if (shell("truncate -s " + size + " '" + image_ + "'", &said) != 0 ||
        shell("mkfs." + type + " -q " + (type == "xfs" ? "-f " : "-F ") + "'" + image_ + "'",
              &said) != 0) {
      why_ = "mkfs." + type + " failed: " + said;
      return;
    }
    if (!mount()) return;
    ok_ = true;
  }
  ~Volume() {
    if (mounted_) (void)::umount2(mount_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& top() const { return mount_; }

  bool mount() {
    std::string said;
    if (shell("mount -o loop -t " + type_ + " '" + image_ + "' '" + mount_ + "'", &said) != 0) {
      why_ = "no loop device could be mounted here: " + said;
      return false;
    }
    mounted_ = true;
    return true;
  }
  // Everything written from now on, and everything not yet durable, is lost.
  bool shutDown() {
    int fd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    __u32 flags = kNoLogFlush;
    const bool done = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0;
    if (!done) why_ = std::string("the shutdown request failed: ") + std::strerror(errno);
    ::close(fd);
    return done;
  }
  // Unmounted (whatever was open in it must be closed) and mounted again: the journal
  // is replayed as at the next boot.
  bool remount() {
    if (::umount(mount_.c_str()) != 0) {
      why_ = std::string("unmounting failed: ") + std::strerror(errno);
      return false;
    }
    mounted_ = false;
    return mount();
  }

 private:
  std::string type_, image_, mount_, why_;
  bool ok_ = false, mounted_ = false;
};

// Why this machine can't run the test, or "".
std::string whyNot(const std::string& type) {
  if (::geteuid() != 0) return "mounting a loop device needs root";
  std::string said;
  if (shell("command -v mkfs." + type, &said) != 0) return "mkfs." + type + " is not installed";
  if (shell("losetup -f", &said) != 0) return "no free loop device: " + said;
  return "";
}

struct Moment {
  std::string name;
  std::string die;   // the crash point the run ends at; empty: a time into the run
  double at = 0;     // with no crash point: seconds after the start, or 0 for the end
};

// The result object of a --json run's output, or null.
nlohmann::json resultOf(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("event", "") == "result") return j;
  }
  return nullptr;
}

class JournalPowerCut : public ::testing::TestWithParam<std::string> {};

TEST_P(JournalPowerCut, EachMomentLeavesOneWholeCopyAndTheNewOneOnceSaid) {
  const std::string type = GetParam();
  if (std::string why = whyNot(type); !why.empty()) GTEST_SKIP() << why;
  // The mounts are this test's own: they go with it, however it ends.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
  const std::string program = Scene::setupBundle() + "/Contents/MacOS/halvik-setup";

  // The whole run first, which says how long a run takes; then the crash points of an
  // update, then random times into a run as long as that one.
  std::vector<Moment> moments = {
      {"the run's end", ""},
      {"inside the copy", "copy"},
      {"copy checked", "staged"},
      {"between the renames", "swap-aside"},
      {"new copy just in", "swap-placed"},
      {"old copy not yet removed", "swap-done"},
  };
  std::mt19937 random(std::random_device{}());
  double runSeconds = 4;
  for (size_t i = 0; i < moments.size(); ++i) {
    if (i == 1) {
      std::uniform_real_distribution<double> into(0.1, runSeconds);
      for (int k = 0; k < 3; ++k) {
        const double at = into(random);
        char name[64];
        std::snprintf(name, sizeof name, "%.2f s into the run", at);
        moments.push_back({name, "", at});
      }
    }
    const Moment m = moments[i];
    SCOPED_TRACE(type + ", " + m.name);
    TempDir scratch;
    Volume volume(type, scratch.path());
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    std::optional<std::string> said;
    std::string walk;
    {
      Scene scene("", volume.top());
      // The older copy is installed and durable before the update begins.
      ::sync();
      RunOptions o;
      o.program = program;
      o.apps = scene.apps;
      o.home = scene.homeDir;
      o.env["HV_SETUP_TEST_DIR"] = scene.apps;
      o.args = {"install", "--json"};
      if (!m.die.empty()) o.env["HV_SETUP_TEST_DIE"] = m.die;
      const auto start = std::chrono::steady_clock::now();
      auto run = std::make_unique<SetupRun>(o);
      ASSERT_TRUE(run->started());
      if (m.at > 0) {
        run->read(m.at);
      } else {
        ASSERT_TRUE(run->wait(kRun)) << "the run did not end";
        if (m.die.empty()) {
          runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          // The files both versions share came from the installed copy: the cuts judge
          // an update that reused them.
          bool reused = false;
          for (const std::string& l : run->lines())
            reused = reused || l.find("taken from the installed copy") != std::string::npos;
          EXPECT_TRUE(reused) << "the update copied every file, none taken from the installed copy";
        }
        if (!m.die.empty()) {
          bool ended = false;
          for (const std::string& l : run->lines()) {
            nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
            ended = ended || (j.is_object() && j.value("event", "") == "walk" &&
                              j.value("text", "").rfind("ended here", 0) == 0);
          }
          ASSERT_TRUE(ended) << "the crash point was never reached: " << run->err();
        }
      }
      ASSERT_TRUE(volume.shutDown()) << volume.why();
      // Read what it said before the power went; then nothing runs any more.
      run->read(0.05);
      if (nlohmann::json r = resultOf(run->lines()); !r.is_null()) said = r.value("action", "");
      for (const std::string& l : run->lines())
        if (l.find("\"progress\"") == std::string::npos) walk += "\n  " + l;
      run.reset();
      scene.endProcesses();
    }
    ASSERT_TRUE(volume.remount()) << volume.why();

    const std::string apps = volume.top() + "/Applications", dest = apps + "/Halvik.app";
    const Tree there = treeOf(dest);
    const bool old = there == Scene::oldTree(), fresh = there == Scene::newTree();
    bool asideWhole = false;
    for (const std::string& name : workingNames(apps))
      if (name.rfind(".halvik-old-", 0) == 0 && treeOf(apps + "/" + name) == Scene::oldTree())
        asideWhole = true;
    EXPECT_TRUE(fresh || old || (there.empty() && asideWhole))
        << "no whole copy: " << there.size() << " items at the app's name; beside it:"
        << [&] {
             std::string s;
             for (const std::string& n : workingNames(apps)) s += " " + n;
             return s;
           }()
        << "\nthe run said:" << walk;
    if (said == "replaced" || said == "installed") {
      EXPECT_TRUE(fresh) << "the run said " << *said << ", yet the new copy is not there";
    }

    // The next run finds what the cut left and ends with the new copy in place.
    {
      RunOptions o;
      o.program = program;
      o.apps = apps;
      o.home = volume.top() + "/home";
      o.env["HV_SETUP_TEST_DIR"] = apps;
      o.args = {"install", "--if-needed", "--json"};
      SetupRun next(o);
      ASSERT_TRUE(next.started());
      EXPECT_EQ(next.wait(kRun), 0) << next.err();
    }
    EXPECT_EQ(treeOf(dest), Scene::newTree());
    EXPECT_TRUE(workingNames(apps).empty());
    std::printf("%-5s %-28s said %-16s → app %s\n", type.c_str(), m.name.c_str(),
                said.value_or("nothing").c_str(),
                fresh ? "new" : old ? "old" : there.empty() ? "set aside, whole" : "a mix");
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, JournalPowerCut, ::testing::Values("ext4", "xfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
