/*
 * Decides the first instance with an exclusive flock on "<identifier>.lock" in the guard
 * directory. The holder binds "<identifier>.sock", and LinuxGuard's thread accepts one peer at a
 * time, checks its uid, reads its encoded start to the end of the stream, passes it to the
 * callback and answers a single byte 1. A later start connects, retrying while the holder is not
 * yet listening, sends its own start, half-closes and reports forwarded only on that byte.
 * Dropping the guard stops the thread through a wake pipe, removes the socket and then frees the
 * lock.
 */
#include "desktop/single_instance.h"

#include "desktop/data_dir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessil {
namespace {

using namespace std::chrono_literals;

// How long either side waits for the other; a stuck peer never holds a start up longer.
constexpr auto kPeerTimeout = 2s;
// A first instance may hold the lock a moment before its socket listens.
constexpr int kConnectAttempts = 20;
constexpr auto kConnectRetryDelay = 50ms;

// Move-only owner of a descriptor, with -1 meaning none; declaring the move constructor removes
// copying, so no descriptor is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads errno when called, so it must follow the failing call before anything else can change
// errno.
TessilError errno_error(std::string_view what) {
  return TessilError::io(ExternalError::wrap(std::string(what), ExternalError::from(std::error_code(errno, std::generic_category()))));
}

// The fallback folder must be ours alone: another user could otherwise plant the
// socket or hold the lock. One of ours with a wider mode is narrowed.
Status make_private_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("could not create the instance directory");
  // O_NOFOLLOW makes a symbolic link in place of the folder fail to open, which ends as "not
  // private" rather than being followed.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid()) {
    return TessilError::configuration("the instance directory is not private");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return errno_error("could not make the instance directory private");
  return {};
}

Result<std::filesystem::path> guard_directory(const SingleInstanceOptions& options) {
  if (options.directory) return *options.directory;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime);
  // Without a session runtime directory, a folder inside the program's own data
  // directory: nobody else can make it first, as anyone could a name in /tmp.
  auto data_dir = resolve_data_dir();
  if (!data_dir) return data_dir.error();
  std::filesystem::path fallback = *data_dir / "instance";
  if (auto made = make_private_directory(fallback); !made) return made.error();
  return fallback;
}

// The address of the socket at `path`. A path too long for an address is reached
// through an open descriptor of its folder instead, which the caller keeps open
// while it binds or connects.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, Fd& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.native();
  // sun_path must also hold the terminating NUL, so a path exactly its size is too long as well.
  if (text.size() >= sizeof(address.sun_path)) {
    folder = Fd(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno_error("could not open the instance directory");
    // The kernel resolves this /proc entry to the open folder, so the short name reaches the same
    // socket only while folder stays open.
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().native();
    if (text.size() >= sizeof(address.sun_path)) return TessilError::configuration("the instance socket path is too long");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd) {
  timeval tv{};
  // 2s becomes tv_sec = 2; a send or recv blocked for longer fails, which every caller treats as a
  // failed exchange.
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPeerTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads to the end of the stream, refusing more than `cap` bytes.
std::optional<std::string> read_capped(int fd, std::size_t cap) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // Example with cap 65536: 63000 bytes held plus a 4096-byte read make 67096, so the whole
    // stream is refused rather than cut.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

class LinuxGuard final : public SingleInstanceGuard {
 public:
  LinuxGuard(Fd lock, Fd listener, std::filesystem::path socket_path, std::function<void(ForwardedStart)> callback)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)),
        callback_(std::move(callback)) {}

  Status start() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno_error("could not create the instance wake pipe");
    wake_read_ = Fd(pipe_fds[0]);
    wake_write_ = Fd(pipe_fds[1]);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  ~LinuxGuard() override {
    // The wake byte makes serve's poll return; joining before the listener is closed keeps the
    // thread from polling a closed descriptor.
    if (thread_.joinable()) {
      char byte = 1;
      while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    listener_.reset();
    // The socket goes before the lock, so a later first instance never finds ours.
    std::error_code ignored;
    // lock_ is declared first, so it is destroyed after every other member and after this body.
    std::filesystem::remove(socket_path_, ignored);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      // Waits without a timeout for a peer or the wake byte; an interrupted poll is retried, and
      // any other failure ends serving.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked first, so no further connection is taken once shutdown has been
      // asked.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (fds[0].revents & POLLIN) take_one();
    }
  }

  void take_one() {
    Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Any peer turned away here or below is closed without the answer byte, so its forward reports
    // false.
    if (!peer || !peer_is_same_user(peer.get())) return;
    set_timeouts(peer.get());
    auto bytes = read_capped(peer.get(), kForwardedStartMaxBytes);
    if (!bytes) return;
    auto start = decode_forwarded_start(*bytes);
    if (!start) return;
    // The callback runs before the answer is sent; if it takes longer than the sender's 2-second
    // receive timeout, the sender reports false.
    if (callback_) callback_(std::move(*start));
    send_all(peer.get(), std::string_view("\1", 1));
  }

  Fd lock_;
  Fd listener_;
  std::filesystem::path socket_path_;
  std::function<void(ForwardedStart)> callback_;
  Fd wake_read_;
  Fd wake_write_;
  std::thread thread_;
};

Result<Fd> listen_at(const std::filesystem::path& path) {
  Fd folder;
  auto address = socket_address(path, folder);
  if (!address) return address.error();
  // A socket left by an instance that crashed; we hold the lock, so it is not live.
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_error("could not create the instance socket");
  // A umask of 0177 makes the socket file that bind creates 0600 at most; the umask is
  // process-wide, so it is put back right after.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
  ::umask(old_mask);
  if (bound != 0) return errno_error("could not bind the instance socket");
  if (::listen(fd.get(), 8) != 0) return errno_error("could not listen on the instance socket");
  return fd;
}

bool forward(const std::filesystem::path& path, const ForwardedStart& self) {
  Fd folder;
  auto address = socket_address(path, folder);
  if (!address) return false;
  // 20 attempts, with a 50 ms pause before each one after the first, give the holder about 950 ms
  // to start listening.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kConnectRetryDelay);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
      // No socket file yet, nothing listening, or a full backlog are retried; any other connect
      // error ends the forward.
      if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) continue;
      return false;
    }
    // Only the same user's instance may receive our command line.
    if (!peer_is_same_user(fd.get())) return false;
    set_timeouts(fd.get());
    if (!send_all(fd.get(), encode_forwarded_start(self))) return false;
    ::shutdown(fd.get(), SHUT_WR);
    char ack = 0;
    // True only when exactly one byte of value 1 arrives; a close or the receive timeout gives
    // false.
    return ::recv(fd.get(), &ack, 1, 0) == 1 && ack == 1;
  }
  return false;
}

}  // namespace

Result<SingleInstanceOutcome> acquire_single_instance(SingleInstanceOptions options) {
  auto dir = guard_directory(options);
  if (!dir) return dir.error();
  std::filesystem::path lock_path = *dir / (options.identifier + ".lock");
  std::filesystem::path socket_path = *dir / (options.identifier + ".sock");

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return errno_error("could not open the instance lock");
  int locked;
  // Non-blocking: a lock held elsewhere fails at once with EWOULDBLOCK, and an interrupted call is
  // retried.
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);

  SingleInstanceOutcome outcome;
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return errno_error("could not take the instance lock");
    outcome.forwarded = forward(socket_path, options.self);
    // A later start gets no guard, whether or not the forward was taken.
    return outcome;
  }

  auto listener = listen_at(socket_path);
  if (!listener) return listener.error();
  auto guard = std::make_unique<LinuxGuard>(std::move(lock), std::move(*listener), socket_path,
                                            std::move(options.on_forwarded));
  // A failed start destroys the guard on return, which removes the socket and frees the lock.
  if (auto started = guard->start(); !started) return started.error();
  outcome.guard = std::move(guard);
  return outcome;
}

}  // namespace tessil
