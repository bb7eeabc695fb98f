/*
 * Starts helper processes and builds a throwaway desktop for tests. spawn_process forks a child
 * and wires its standard streams and an optional descriptor 3. It wraps the child in a
 * ChildProcess, whose reader thread collects both output streams and whose wait_exit reaps it once
 * and keeps the exit code. DesktopSession::start creates the temporary folders, then starts Xvfb,
 * dbus-daemon and gnome-keyring-daemon in that order. Each later step needs the display and bus
 * values read from the steps before it. On any failure the partly built session is dropped, and
 * its destructor stops what was started and removes the folder.
 */
#include "support/desktop_session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, clamped at 0 so poll never receives a negative (infinite)
// timeout.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads from `fd` until a newline arrives or `bound` passes.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The pointers point into `texts`, which must outlive the result. The trailing null ends the array
// as execve expects, and the cast only fits its char* parameters.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int output_fd) : pid_(pid) {
  // If pidfd_open fails, pidfd_ is -1 and wait_exit falls back to sleeping between checks.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  reader_ = std::thread([this, output_fd] { read_output(output_fd); });
}

ChildProcess::~ChildProcess() {
  stop();
  if (reader_.joinable()) reader_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Runs on the reader thread until end of output, which comes only when every holder of the pipe's
// write end has closed it. It then marks the output closed, so waiters stop waiting for text that
// can no longer arrive.
void ChildProcess::read_output(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds bound) {
  // The cached code is needed because waitpid can reap a child only once; a second call for the
  // same pid would fail.
  if (exit_code_) return exit_code_;
  auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // For example, a process killed by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    int left = remaining_ms(deadline);
    if (left == 0) return std::nullopt;
    // The pidfd becomes readable when the process exits, so poll wakes as soon as that happens;
    // otherwise the loop checks every 10 ms.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::min(10ms, std::chrono::milliseconds(left)));
    }
  }
}

// This makes a single non-blocking waitpid check, which also reaps and records an exit that has
// already happened.
bool ChildProcess::running() { return !wait_exit(0ms).has_value(); }

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The wait also ends on closed output, and the second check turns that case into false when the
  // text never appeared.
  return changed_.wait_for(lock, bound, [&] { return output_.find(text) != std::string::npos || output_closed_; }) &&
         output_.find(text) != std::string::npos;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void ChildProcess::stop(std::chrono::milliseconds bound) {
  // A process already reaped is not signalled again. After SIGKILL it allows up to 5 s more, and
  // the result is not checked.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(bound)) return;
  ::kill(pid_, SIGKILL);
  wait_exit(5s);
}

std::unique_ptr<ChildProcess> spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            const std::filesystem::path& working_dir, int pass_fd, int stdin_fd,
                                            std::optional<SessionUser> user) {
  // Everything the child needs (argument and environment arrays, the directory string) is built
  // before fork, so the child only makes system calls.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  std::string dir = working_dir.string();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (pass_fd >= 0) ::dup2(pass_fd, 3);
    // Groups are dropped first and the uid last, because after giving up root the process can no
    // longer change its groups. Exit codes 125, 126 and 127 tell a failed identity change,
    // directory change and exec apart.
    if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                 ::setresuid(user->uid, user->uid, user->uid) != 0)) {
      ::_exit(125);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setpgid(0, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closes its write end first, so the reader sees end of output once the child and its
  // descendants close theirs.
  return std::make_unique<ChildProcess>(pid, out[0]);
}

std::optional<SessionUser> unprivileged_user() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing account, or an entry too large for the 16384-byte buffer, gives none.
  if (::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return SessionUser{found->pw_uid, found->pw_gid};
}

std::unique_ptr<DesktopSession> DesktopSession::start(std::string& error, std::optional<SessionUser> user) {
  std::unique_ptr<DesktopSession> session(new DesktopSession());
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created path. If it fails,
  // root_ stays empty and the destructor removes nothing.
  char pattern[] = "/tmp/tessil-desktop-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = "cannot create the session directory";
    return nullptr;
  }
  session->root_ = pattern;
  session->user_ = user;
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "tmp"}) {
    std::filesystem::create_directories(session->root_ / sub);
  }
  ::chmod((session->root_ / "runtime").c_str(), 0700);
  ::chmod((session->root_ / "tmp").c_str(), 0700);
  const auto& root = session->root_;
  if (user) {
    for (const auto& dir :
         {root, root / "home", root / "data", root / "config", root / "cache", root / "runtime", root / "tmp"}) {
      if (::chown(dir.c_str(), user->uid, user->gid) != 0) {
        error = "cannot hand the session directory to its user";
        return nullptr;
      }
    }
  }

  // The display: Xvfb picks a free number and tells it on descriptor 3.
  int display_pipe[2];
  if (::pipe2(display_pipe, O_CLOEXEC) != 0) {
    error = "pipe";
    return nullptr;
  }
  session->xvfb_ = spawn_process({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                                 {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string()}, root, display_pipe[1], -1, user);
  ::close(display_pipe[1]);
  auto number = session->xvfb_ ? read_line(display_pipe[0], 15s) : std::nullopt;
  ::close(display_pipe[0]);
  if (!number || number->empty()) {
    error = "Xvfb did not start";
    return nullptr;
  }
  // For example, a reported "99" gives the display ":99".
  session->display_ = ":" + *number;

  // A private session bus; its address arrives on descriptor 3.
  int bus_pipe[2];
  if (::pipe2(bus_pipe, O_CLOEXEC) != 0) {
    error = "pipe";
    return nullptr;
  }
  // The bus gets the session's environment, which by now includes DISPLAY but not yet a bus
  // address.
  session->bus_ = spawn_process({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                                session->environment(), root, bus_pipe[1], -1, user);
  ::close(bus_pipe[1]);
  auto address = session->bus_ ? read_line(bus_pipe[0], 15s) : std::nullopt;
  ::close(bus_pipe[0]);
  if (!address || address->empty()) {
    error = "dbus-daemon did not start";
    return nullptr;
  }
  session->bus_address_ = *address;

  // An unlocked login keyring, its password read from standard input. An empty
  // password leaves no login collection, and the program could not protect a token.
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) {
    error = "pipe";
    return nullptr;
  }
  session->keyring_ = spawn_process(
      {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, session->environment(),
      root, -1, password[0], user);
  ::close(password[0]);
  // The password is written after the daemon is started, and closing the pipe gives the daemon end
  // of input after it.
  static constexpr std::string_view kPassword = "tessil-test-keyring";
  const bool written = ::write(password[1], kPassword.data(), kPassword.size()) == ssize_t(kPassword.size());
  ::close(password[1]);
  if (!written) {
    error = "could not hand the keyring its password";
    return nullptr;
  }
  // Ready once it serves the secrets on the bus.
  auto wait = spawn_process({"/usr/bin/gdbus", "wait", "--session", "--timeout", "15", "org.freedesktop.secrets"},
                            session->environment(), root, -1, -1, user);
  // gdbus gives up after its own 15 s, within the 20 s allowed here. Any exit code other than 0,
  // or no exit in time, is a failure, and the keyring's output is added to the error.
  if (!session->keyring_ || !wait || wait->wait_exit(20s) != std::optional(0)) {
    error = "gnome-keyring-daemon did not start: " + (session->keyring_ ? session->keyring_->output() : "");
    return nullptr;
  }
  return session;
}

// Processes stop in the reverse of their start order; remove_all takes an error code so the
// destructor never throws.
DesktopSession::~DesktopSession() {
  if (keyring_) keyring_->stop();
  if (bus_) bus_->stop();
  if (xvfb_) xvfb_->stop();
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> DesktopSession::environment(const std::map<std::string, std::string>& overrides,
                                                     const std::vector<std::string>& unset) const {
  // A map keeps one value per name and yields the variables sorted by name.
  std::map<std::string, std::string> vars{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"TMPDIR", temp_dir().string()},
      {"LANG", "C.UTF-8"},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  if (!display_.empty()) vars["DISPLAY"] = display_;
  if (!bus_address_.empty()) vars["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  // Overrides are applied after DISPLAY and the bus address, so they can replace those too.
  // `unset` is applied last and wins over an override, so overriding and unsetting LANG leaves no
  // LANG at all.
  for (const auto& [name, value] : overrides) vars[name] = value;
  for (const auto& name : unset) vars.erase(name);
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The copy goes to root/programs under the same file name, replacing an earlier copy, with mode
// 0755. Any failing step returns none.
std::optional<std::filesystem::path> DesktopSession::install_program(const std::filesystem::path& program) const {
  const auto folder = root_ / "programs";
  const auto copy = folder / program.filename();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(copy.c_str(), 0755) != 0) return std::nullopt;
  if (user_) {
    for (const auto& path : {folder, copy}) {
      if (::chown(path.c_str(), user_->uid, user_->gid) != 0) return std::nullopt;
    }
  }
  return copy;
}

std::unique_ptr<ChildProcess> DesktopSession::launch(const std::string& program, const std::vector<std::string>& arguments,
                                                     const std::map<std::string, std::string>& overrides,
                                                     const std::vector<std::string>& unset) const {
  // The program name is passed to execve as both path and argv[0], so it needs to be a path; the
  // PATH variable is not searched.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return spawn_process(argv, environment(overrides, unset), home(), -1, -1, user_);
}

}  // namespace tessil::test
