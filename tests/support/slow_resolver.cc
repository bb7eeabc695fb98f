#include "support/slow_resolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

namespace tessil::test {

namespace {

struct Holds {
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::milliseconds hold{0};
  std::uint64_t generation = 0;  // a release lets every lookup of earlier generations go
  std::size_t begun = 0;
  // Lookups waiting right now; release waits for this to reach zero.
  std::size_t held = 0;
};

Holds& holds() {
  static Holds* h = new Holds();  // never destroyed: lookups may still run while the process ends
  return *h;
}

bool slow_name(const char* node) {
  const std::string_view name(node);
  // The name must be longer than the domain, so the bare domain itself is not held.
  return name.size() > kSlowDomain.size() && name.ends_with(kSlowDomain);
}

void hold_lookup() {
  Holds& h = holds();
  std::unique_lock lock(h.mutex);
  const std::uint64_t generation = h.generation;
  // The deadline is fixed at entry, so changing h.hold later does not affect lookups already
  // waiting.
  const auto until = std::chrono::steady_clock::now() + h.hold;
  ++h.begun;
  ++h.held;
  h.changed.notify_all();
  // Ends at the deadline or when release bumps the generation, whichever comes first; with a zero
  // hold it returns at once.
  h.changed.wait_until(lock, until, [&] { return h.generation != generation; });
  --h.held;
  h.changed.notify_all();
}

}  // namespace

SlowResolver::SlowResolver(std::chrono::milliseconds hold) {
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  h.hold = hold;
  // Only `begun` restarts per resolver; generation keeps counting so a wait can only be ended by a
  // release after it began.
  h.begun = 0;
}

SlowResolver::~SlowResolver() {
  release();
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  h.hold = std::chrono::milliseconds(0);
}

std::size_t SlowResolver::begun() const {
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  return h.begun;
}

std::size_t SlowResolver::held() const {
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  return h.held;
}

bool SlowResolver::wait_for_begun(std::size_t count, std::chrono::milliseconds limit) const {
  Holds& h = holds();
  std::unique_lock lock(h.mutex);
  return h.changed.wait_for(lock, limit, [&] { return h.begun >= count; });
}

bool SlowResolver::release(std::chrono::milliseconds limit) {
  Holds& h = holds();
  std::unique_lock lock(h.mutex);
  ++h.generation;
  h.changed.notify_all();
  // Wakes every waiter, then waits up to `limit` for all held lookups to leave; false when some
  // are still inside.
  return h.changed.wait_for(lock, limit, [&] { return h.held == 0; });
}

}  // namespace tessil::test

// Every lookup of this executable comes here first: the core library is linked
// in statically, so its calls bind to this definition rather than the C library's.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Resolve = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT finds the next definition after this one, the C library's, looked up once on the
  // first call.
  static const auto next = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && tessil::test::slow_name(node)) {
    tessil::test::hold_lookup();
    // Swapping the node makes every held name resolve to loopback.
    node = "127.0.0.1";
  }
  return next(node, service, hints, result);
}
