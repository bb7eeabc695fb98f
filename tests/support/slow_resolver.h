#pragma once

// A system resolver that a test can slow down. The test executable carries its
// own getaddrinfo, which holds every lookup of a name in the domain below until
// the hold has passed or the test releases it, then answers it for 127.0.0.1;
// every other name goes to the real resolver at once.
//
//   SlowResolver slow(4s);                       // lookups of *.slow.test take 4 s
//   ... connect to slow_host("orbits") ...
//   ASSERT_TRUE(slow.wait_for_begun(1));         // the lookup is under way
//   EXPECT_EQ(slow.held(), 1u);                  // and still held
//
// One SlowResolver at a time. Its destructor releases the lookups still held and
// waits until they have left the resolver.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessil::test {

inline constexpr std::string_view kSlowDomain = ".slow.test";

// A name in the slow domain: "orbits" gives "orbits.slow.test".
inline std::string slow_host(std::string_view label) { return std::string(label) + std::string(kSlowDomain); }

class SlowResolver {
 public:
  explicit SlowResolver(std::chrono::milliseconds hold);
  ~SlowResolver();
  SlowResolver(const SlowResolver&) = delete;
  SlowResolver& operator=(const SlowResolver&) = delete;

  // Lookups of slow names begun since this resolver was made, and those held now.
  std::size_t begun() const;
  std::size_t held() const;
  // Waits until at least `count` lookups have begun; false when `limit` passed first.
  bool wait_for_begun(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Lets every held lookup answer now, and waits until none is held; false when `limit` passed first.
  bool release(std::chrono::milliseconds limit = std::chrono::seconds(30));
};

}  // namespace tessil::test
