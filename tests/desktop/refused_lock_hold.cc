// Loaded into the program under test with LD_PRELOAD. A start that finds
// "application.lock" held by someone else is kept at that step for as long as
// TESSIL_TEST_REFUSED_LOCK_HOLD_MS says before it hears so, and tells it on its
// standard error: whatever such a start does beside its refusal then has time
// to show. Every other lock goes through untouched.

#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

using FlockFunction = int (*)(int, int);

long g_hold_ms = 0;

__attribute__((constructor)) void read_hold() {
  if (const char* text = std::getenv("TESSIL_TEST_REFUSED_LOCK_HOLD_MS")) g_hold_ms = std::strtol(text, nullptr, 10);
  // The processes the program starts (the web view's) run as they always do.
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("TESSIL_TEST_REFUSED_LOCK_HOLD_MS");
}

bool is_application_lock(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
  return std::string_view(target, static_cast<std::size_t>(length)).ends_with("/application.lock");
}

void hold() {
  std::fprintf(stderr, "refused-lock-hold: holding the refused start for %ld ms\n", g_hold_ms);
  std::fflush(stderr);
  timespec left{g_hold_ms / 1000, (g_hold_ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  static const auto real = reinterpret_cast<FlockFunction>(::dlsym(RTLD_NEXT, "flock"));
  const int result = real(fd, operation);
  if (result != 0 && errno == EWOULDBLOCK && g_hold_ms > 0 && is_application_lock(fd)) {
    hold();
    errno = EWOULDBLOCK;
  }
  return result;
}
