/*
 * Implements the update machinery's operating-system calls for Linux with POSIX and Linux system
 * calls. File writes follow one pattern: make a temporary file with a random name beside the
 * target, write it fully, fsync it, commit it with rename (which replaces) or link (which does
 * not), then flush the directory. Child processes start through posix_spawn. Its file actions
 * close our descriptors in the child before the exec. ChildProcess tracks each child and caches
 * its exit status once reaped. Waits on processes that are not our children use a pidfd when the
 * kernel provides one, and otherwise poll with kill.
 */
#include "update/platform.h"

#include "desktop/data_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

// The process environment, passed unchanged to every spawned child.
extern char** environ;

namespace tessil::os {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it when destroyed. take() hands the number out and leaves the
// object empty, so a descriptor that must outlive the function, such as a lock's, is not closed
// here.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int take() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes every byte, retrying after EINTR and after short writes. A write that returns zero counts
// as failure, so the loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Six characters from the 62-character alphabet, picked with OpenSSL random bytes. The process
// aborts when RAND_bytes fails.
std::string random_suffix() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  std::string out;
  for (unsigned char b : raw) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

// A new temporary file in `dir`, created exclusively; the path is returned in `path`.
int create_temporary(const fs::path& dir, mode_t mode, fs::path& path) {
  // Tries up to 16 random names. Only a name clash (EEXIST) moves on to the next name. Any other
  // open error returns -1 at once with errno set, and `path` holds the last name tried even on
  // failure.
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = dir / (".tmp" + random_suffix());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Flushes the directory itself, so a rename or link made in it survives a crash. Returns false
// when the directory cannot be opened or flushed.
bool sync_directory(const fs::path& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.ok() && ::fsync(fd.get()) == 0;
}

// Desktop Entry string values escape these characters; applied after quoting.
std::string escape_entry_string(std::string_view value) {
  // A backslash added by quote_exec_argument becomes two in the file, and a real newline becomes
  // the two characters \n, so the Exec value stays on one line.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Releases the lock this object holds before taking over the other's. Self-assignment is skipped,
// so the lock is not closed and then copied.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the last descriptor of the open file drops the flock, so any copy held elsewhere keeps
// the lock alive. spawn closes the child's copies for this reason.
void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Opens with mode 0600 and no O_TRUNC, so an existing lock file keeps its contents. LOCK_NB makes
// a lock held through another open file fail at once as Held instead of blocking, and on either
// failure the descriptor closes on return.
boost::system::result<FileLock, LockFailure> try_lock_file(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return LockFailure::Open;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return LockFailure::Held;
  return FileLock(fd.take());
}

// Succeeds when a directory exists afterwards, including when it was already there. A regular file
// at `dir` gives false.
bool create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec && fs::is_directory(dir, ec);
}

// O_NOFOLLOW refuses a symbolic link in the last component. The owner check and the chmod both go
// through the same descriptor, so they apply to one and the same directory.
bool make_directory_private(const std::filesystem::path& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  return ::fchmod(fd.get(), 0700) == 0;
}

// sysconf returns -1 when it has no suggestion, and the buffer then falls back to 16384 bytes. A
// missing entry (found is null) and an error both give nothing.
std::optional<std::string> current_account_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// A bare file name with no parent folder is refused, because the temporary file must sit in the
// target's folder for rename to stay on one file system. Once the rename has succeeded the result
// is true, even if the directory flush fails.
bool write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  fs::path dir = target.parent_path();
  if (dir.empty()) return false;
  fs::path temp;
  Descriptor fd(create_temporary(dir, 0600, temp));
  if (!fd.ok()) return false;
  bool ok = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  sync_directory(dir);
  return true;
}

// The temporary copy gets mode 0700 when it is created. Only a failed open of the source is
// reported as Read. A read error during the copy is reported as Write, and so are write and flush
// errors.
boost::system::result<void, CopyFailure> copy_file_no_replace(const std::filesystem::path& source,
                                                              const std::filesystem::path& target) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return CopyFailure::Read;
  fs::path temp;
  Descriptor out(create_temporary(target.parent_path(), 0700, temp));
  if (!out.ok()) return CopyFailure::Write;
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))) {
      ::unlink(temp.c_str());
      return CopyFailure::Write;
    }
    // End of file. It is tested after the write check, so a zero-byte read writes nothing and ends
    // the loop.
    if (n == 0) break;
  }
  if (::fsync(out.get()) != 0) {
    ::unlink(temp.c_str());
    return CopyFailure::Write;
  }
  // link() never replaces an existing name, unlike rename().
  bool committed = ::link(temp.c_str(), target.c_str()) == 0;
  ::unlink(temp.c_str());
  // The temporary name is removed whether or not link succeeded, and on success the target remains
  // as the only name of the data. An existing target makes link fail, which is reported as Commit.
  if (!committed) return CopyFailure::Commit;
  sync_directory(target.parent_path());
  return {};
}

// XDG_CONFIG_HOME counts only when it is absolute. Otherwise HOME/.config is used, and with HOME
// unset the result is the relative path .config/autostart/<identifier>.desktop.
std::filesystem::path autostart_entry_path() {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    config = fs::path(home != nullptr ? home : "") / ".config";
  }
  return config / "autostart" / (std::string(kApplicationIdentifier) + ".desktop");
}

// Quotes only an empty argument or one holding a reserved character. Inside quotes it
// backslash-escapes the double quote, backquote, dollar and backslash, and percent signs are
// doubled in every case. Examples: 50% gives 50%%, a b gives "a b", and an empty argument gives
// "".
std::string quote_exec_argument(std::string_view argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs_quotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (needs_quotes) out.push_back('"');
  for (char c : argument) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    // A lone percent sign would start a field code.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (needs_quotes) out.push_back('"');
  return out;
}

// Joins the quoted arguments with single spaces, then applies the string escapes to the whole Exec
// value once. For the arguments /opt/app and a b the Exec value is /opt/app "a b". Any backslash
// added by quoting is doubled again in the file.
std::string autostart_entry_text(const std::vector<std::string>& arguments) {
  std::string exec;
  for (const auto& argument : arguments) {
    if (!exec.empty()) exec.push_back(' ');
    exec += quote_exec_argument(argument);
  }
  return "[Desktop Entry]\nType=Application\nName=" TESSIL_PRODUCT_NAME "\nExec=" + escape_entry_string(exec) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// An empty command is refused before anything is written. The autostart folder is created with its
// parents, then the entry is replaced atomically.
bool write_autostart_entry(const std::filesystem::path& entry, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return false;
  return write_file_atomically(entry, autostart_entry_text(arguments));
}

// Reads the /proc/self/exe link. An error or an empty result gives nothing.
std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

// /proc/self/cmdline ends each argument with a NUL. The split keeps empty arguments and adds none
// for the final NUL, so a\0\0b\0 gives a, an empty string and b. An unopenable file gives an empty
// list, and a read error partway through keeps what was already read.
std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
  Descriptor fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return arguments;
  std::string bytes;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    arguments.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// Takes over the other's pid and any cached status, and leaves the other invalid. The process this
// object held before is neither waited for nor stopped.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

// A status cached by an earlier successful wait is returned again, because a reaped pid cannot be
// waited for twice. With WNOHANG, waitpid returns 0 while the child runs. For example exit(3)
// gives 3, death by SIGKILL (9) gives 137, and a status that is neither exited nor signalled gives
// 128.
boost::system::result<std::optional<int>, std::error_code> ChildProcess::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return std::make_error_code(std::errc::no_such_process);
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return std::error_code(errno, std::generic_category());
  if (done == 0) return std::optional<int>();
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return status_;
}

// Does nothing for an invalid object or one already reaped. The blocking waitpid reaps the child,
// and status_ becomes 137 only when that wait returns this pid.
void ChildProcess::kill_tree() {
  if (pid_ <= 0 || status_) return;
  // The group first (the child's descendants), then the child itself in case
  // it did not lead a group of its own.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) status_ = 128 + SIGKILL;
}

// The object gives up the pid, so valid() turns false. A detached thread blocks in waitpid until
// the process ends, so it does not linger as a zombie, and its status is discarded.
void ChildProcess::detach() {
  if (pid_ <= 0 || status_) return;
  int pid = pid_;
  pid_ = -1;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

namespace {

// The descriptor at which a child finds the program it runs from a descriptor.
// High, so that no script's own redirections meet it.
constexpr int kProgramDescriptor = 200;

// argv is the program path followed by `arguments`. Its pointers go into `storage`, which is
// complete before they are taken and lives until posix_spawn returns.
boost::system::result<ChildProcess, std::error_code> spawn(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments,
                                                           SpawnOptions options, int program_fd) {
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The child's standard input and output are replaced by /dev/null, and standard error (2) stays
  // ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The child closes every other descriptor itself, before its exec. Close-on-exec
  // is not enough: the kernel lets posix_spawn return once the exec has replaced
  // the child's memory and only then closes those descriptors, so for a moment the
  // child would still share our open files, and a lock we release right after the
  // spawn would stay held by it. The program's descriptor waits at 3 meanwhile;
  // dup2 onto another number leaves that copy open across the exec.
  if (program_fd >= 0) {
    // The order matters. The program descriptor is parked at 3, everything from 4 up is closed
    // (the original number included), then 3 is copied to 200 and closed. Only 0, 1, 2 and 200
    // remain, so a program open here as descriptor 17 is 200 in the child.
    posix_spawn_file_actions_adddup2(&actions, program_fd, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawn_file_actions_adddup2(&actions, 3, kProgramDescriptor);
    posix_spawn_file_actions_addclose(&actions, 3);
  } else {
    // With no program descriptor, every descriptor from 3 up is closed in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  // The child starts with an empty signal mask and default actions for the listed signals,
  // whatever we block or ignore.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // new_session takes precedence, and new_group is then not applied separately. setpgroup(0) gives
  // a group whose id is the child's pid, which is the group kill(-pid) in kill_tree reaches.
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. The attribute objects are
  // destroyed whether or not it succeeded.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::error_code(rc, std::generic_category());
  return ChildProcess(pid);
}

}  // namespace

boost::system::result<ChildProcess, std::error_code> spawn_process(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   SpawnOptions options) {
  // No program descriptor: the path is executed as given.
  return spawn(program, arguments, options, -1);
}

boost::system::result<ChildProcess, std::error_code> spawn_from_descriptor(int program,
                                                                          const std::vector<std::string>& arguments,
                                                                          SpawnOptions options) {
  // The child executes /proc/self/fd/200, its own copy of `program` placed there by the file
  // actions, not a path looked up afresh. A negative descriptor, or 200 itself, is refused with
  // bad_file_descriptor.
  if (program < 0 || program == kProgramDescriptor) return std::make_error_code(std::errc::bad_file_descriptor);
  return spawn("/proc/self/fd/" + std::to_string(kProgramDescriptor), arguments, options, program);
}

// Pid 0 and numbers beyond the range of pid_t are Unavailable without any system call. The
// deadline is fixed once, so retries do not extend the wait.
ProcessWait wait_for_process(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return ProcessWait::Unavailable;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // pidfd_open gives a descriptor that becomes readable when the process ends. ESRCH means there
  // is no such process.
  Descriptor fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!fd.ok()) {
    if (errno == ESRCH) return ProcessWait::Unavailable;
    // No process descriptor to be had (an old kernel, no descriptors left):
    // a process that may still run is not taken for gone; look now and then.
    auto alive = [pid] { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; };
    // alive counts EPERM as running, because the process exists but may not be signalled by us. A
    // process gone at the first look is Unavailable, and one gone at a later look, checked every
    // 100 ms, is Exited.
    if (!alive()) return ProcessWait::Unavailable;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!alive()) return ProcessWait::Exited;
    }
    return ProcessWait::TimedOut;
  }
  // Each pass recomputes the time left, and the poll timeout is capped at 1,000,000 ms so the cast
  // to int cannot overflow. A poll that times out before the deadline is retried and EINTR loops.
  // Any other poll error is reported as Exited.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return ProcessWait::TimedOut;
    struct pollfd entry {fd.get(), POLLIN, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (rc > 0) return ProcessWait::Exited;
    if (rc == 0 && std::chrono::steady_clock::now() >= deadline) return ProcessWait::TimedOut;
    if (rc < 0 && errno != EINTR) return ProcessWait::Exited;
  }
}

}  // namespace tessil::os
