// The message a later start sends to the running instance, as the first
// instance's real guard receives it on its socket: the input is the whole message.
// The guard must take exactly the messages that decode, hand each to its callback
// once, acknowledge only those, and keep serving the next start.

#include "desktop/single_instance.h"
#include "scratch_folder.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// The starts the first instance was handed, one at a time.
class Received {
 public:
  void put(tessil::ForwardedStart start) {
    std::lock_guard lock(mutex_);
    check(!start_.has_value());  // one message, one hand-over
    start_ = std::move(start);
  }
  std::optional<tessil::ForwardedStart> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(start_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<tessil::ForwardedStart> start_;
};

// The guard's directory outlives the guard, which is never torn down.
const std::filesystem::path& guard_directory() {
  static fuzz::ScratchFolder folder("tessil-instance-fuzz");
  return folder.path();
}

struct Fixture {
  Received received;
  std::unique_ptr<tessil::SingleInstanceGuard> guard;
  std::string socket_path;

  Fixture() {
    tessil::SingleInstanceOptions options;
    options.identifier = "fuzz";
    options.directory = guard_directory();
    options.on_forwarded = [this](tessil::ForwardedStart start) { received.put(std::move(start)); };
    auto outcome = tessil::acquire_single_instance(std::move(options));
    check(outcome && outcome->guard != nullptr);
    guard = std::move(outcome->guard);
    socket_path = (guard_directory() / "fuzz.sock").string();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Sends the message as a later start does, closes the sending side and returns
// what came back before the guard closed the connection.
std::string send_message(const std::string& socket_path, std::string_view message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  check(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  // The guard may stop reading early (a message over its cap); the rest is not sent.
  while (!message.empty()) {
    const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The guard answers at once; a long silence is a hang. (The fuzzer's own alarm
    // signal may interrupt the wait.)
    const int polled = ::poll(&ready, 1, 5000);
    if (polled < 0 && errno == EINTR) continue;
    check(polled == 1);
    char piece[16];
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string answer = send_message(f.socket_path, message);
  const std::optional<tessil::ForwardedStart> decoded = tessil::decode_forwarded_start(message);
  // The callback runs before the acknowledgement goes out.
  const std::optional<tessil::ForwardedStart> handed = f.received.take();

  check(handed == decoded);
  check(answer == (decoded ? std::string_view("\1", 1) : std::string_view()));
  if (decoded) {
    check(decoded->arguments.size() <= tessil::kForwardedStartMaxArguments);
    // What decodes is what a later start would have sent.
    check(tessil::encode_forwarded_start(*decoded) == message);
  }
  return 0;
}
