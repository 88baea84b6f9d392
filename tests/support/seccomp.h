#pragma once

// A seccomp filter that makes one system call fail with an error, as a container runtime's
// profile does to io_uring_setup. Linux only.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cstddef>

namespace vrx::test {

/// The filter program: `syscall` fails with `error`, every other call goes through. Made before
/// a fork, so that the child only installs it.
class RefuseSyscall {
 public:
  RefuseSyscall(long syscall, int error)
      : code_{{
            // Another architecture's numbers mean other calls: let them all through.
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall), 0, 1),
            BPF_STMT(BPF_RET | BPF_K,
                     SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        }},
        program_{.len = static_cast<unsigned short>(code_.size()), .filter = code_.data()} {}
  RefuseSyscall(const RefuseSyscall&) = delete;
  RefuseSyscall& operator=(const RefuseSyscall&) = delete;

  /// Installs the filter on the calling thread (and what it starts or executes from then on).
  /// Only system calls: safe between fork and exec.
  [[nodiscard]] bool Install() const {
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program_) == 0;
  }

 private:
  std::array<sock_filter, 6> code_;
  sock_fprog program_;
};

}  // namespace vrx::test
