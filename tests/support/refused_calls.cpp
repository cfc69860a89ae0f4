/*
 * Forks a child, sets a seccomp filter on it, runs the check there and turns the way the child
 * ended into a number. The filter cannot be taken off again, so the test process itself never gets
 * one.
 */
#include "support/refused_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"

namespace hv::testing {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks an architecture with no filter here; refuse() then fails and the caller gets nullopt.
constexpr unsigned kArch = 0;
#endif

// The exit status of a child that could not set the filter.
constexpr int kNoFilter = 77;

bool refuse(const std::vector<long>& calls, int error) {
  if (kArch == 0) return false;
  // The architecture is tested first because call numbers differ between architectures; a foreign
  // one is allowed through.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long call : calls) {
    // A match falls through to the errno return; anything else skips it. Two calls make 4 + 2 * 2
    // + 1 = 9 instructions.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
  // Without no_new_privs, an unprivileged process may not set a filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace

std::optional<int> withCallsRefused(const std::vector<long>& calls, int error,
                                    const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // The child leaves by _exit, so the parent's exit handlers and copied stdio buffers do not run
  // twice.
  if (pid == 0) {
    if (!refuse(calls, error)) ::_exit(kNoFilter);
    ::_exit(check() ? 0 : 1);
  }
  std::optional<int> ended = waitForChild(pid, 60, "a check with system calls refused");
  if (!ended) return std::nullopt;
  int status = *ended;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == kNoFilter) return std::nullopt;
    return WEXITSTATUS(status);
  }
  // A child ended by SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace hv::testing
