/*
 * Runs a test body in a forked child where every getdents64 call is handed to a seccomp
 * user-notification listener, and fails some of those reads on purpose. The child installs the
 * filter, passes the listener's descriptor to the parent over a Unix socket pair, closes its own
 * copy and runs the body. The parent answers each intercepted read, letting the first good_reads
 * run for real and failing later ones with EIO while counting both. It then reaps the child within
 * 20 seconds, or kills it, and turns the exit status into the outcome.
 */
#include "support/failing_listings.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tessil::test {
namespace {

#if defined(__x86_64__)
// The filter's first test compares against this value, so calls made through any other
// architecture's calling convention are allowed untouched.
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// The child's codes for what went wrong before or around `body`.
constexpr int kNoFilter = 120;
// These share the range of the body's own exit codes: the parent turns 120 into no exit code and
// 121 into threw.
constexpr int kThrew = 121;

// Hands the reads of directory entries to a listener; every other call passes.
int install_listing_filter() {
  // Trace: load the arch and, when it matches, skip the allow; load the syscall number, and for
  // getdents64 fall through to USER_NOTIF, otherwise jump one instruction to ALLOW.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  // Without no_new_privs the kernel refuses a seccomp filter from a process that lacks
  // CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  // With NEW_LISTENER the call returns the listener's descriptor rather than 0, or -1 on failure.
  return static_cast<int>(
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// A descriptor travels as SCM_RIGHTS ancillary data, and that needs at least one ordinary byte
// alongside it on a stream socket.
bool send_descriptor(int socket, int fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

int receive_descriptor(int socket) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // recvmsg returns 0 when the child closed its end without sending, so this yields -1 rather than
  // blocking.
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

[[noreturn]] void run_child(int socket, const std::function<int()>& body) {
  int listener = install_listing_filter();
  // The listener must reach the parent before the body runs: the body's first directory read waits
  // until someone answers it.
  if (listener < 0 || !send_descriptor(socket, listener)) ::_exit(kNoFilter);
  ::close(listener);
  ::close(socket);
  int code = kThrew;
  try {
    code = body();
  } catch (...) {
    code = kThrew;
  }
  // No exit handlers, no flushing of the parent's buffers.
  ::_exit(code);
}

}  // namespace

FailingListingsOutcome run_with_failing_listings(int good_reads, const std::function<int()>& body) {
  FailingListingsOutcome outcome;
  int sockets[2];
  // On failure the outcome keeps its defaults: no exit code and zero reads.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return outcome;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sockets[0]);
    run_child(sockets[1], body);
  }
  ::close(sockets[1]);
  if (child < 0) {
    ::close(sockets[0]);
    return outcome;
  }
  int listener = receive_descriptor(sockets[0]);
  ::close(sockets[0]);

  // Answers each read until the child has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{listener, POLLIN, 0};
    // Notifications come first: while reads are queued the loop keeps answering them and does not
    // check on the child.
    if (::poll(&watch, 1, 50) > 0 && (watch.revents & POLLIN)) {
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0) {
        seccomp_notif_resp response{};
        response.id = request.id;
        // With good_reads 2, reads 1 and 2 run for real and read 3 gets EIO, with failed_reads
        // then 1.
        if (++outcome.reads <= good_reads) {
          response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
          response.error = -EIO;
          ++outcome.failed_reads;
        }
        // Fails only when the child went away meanwhile; nothing to answer then.
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
      }
      continue;
    }
    // Checked only after a quiet 50 ms poll; WNOHANG keeps the loop from blocking here.
    reaped = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (listener >= 0) ::close(listener);
  // The deadline passed with the child still running: kill it and wait, so no zombie is left
  // behind.
  if (!reaped) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // A killed child has no exit code; 120 leaves exit_code empty, and 121 sets threw instead.
  if (WIFEXITED(status)) {
    outcome.threw = WEXITSTATUS(status) == kThrew;
    if (WEXITSTATUS(status) != kNoFilter && !outcome.threw) outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace tessil::test
