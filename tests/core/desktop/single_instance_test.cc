#include "desktop/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessil {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessil-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SingleInstanceOptions options(ForwardedStart self = {}) {
    SingleInstanceOptions o;
    o.identifier = "com.example.instance-test";
    o.directory = dir_;
    o.self = std::move(self);
    o.on_forwarded = [this](ForwardedStart start) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(start));
      arrived_.notify_all();
    };
    return o;
  }

  bool wait_received(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 5s, [&] { return received_.size() >= count; });
  }

  std::filesystem::path dir_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ForwardedStart> received_;
};

TEST_F(SingleInstanceTest, LaterStartForwardsItsCommandLineToTheFirst) {
  auto first = acquire_single_instance(options());
  ASSERT_TRUE(first);
  ASSERT_NE(first->guard, nullptr);

  ForwardedStart self{{"/opt/quenda-tessil", "--flag", "", "two words"}, "/home/operator"};
  auto second = acquire_single_instance(options(self));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->guard, nullptr);
  EXPECT_TRUE(second->forwarded);
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received_.front(), self);
}

TEST_F(SingleInstanceTest, ReleasedGuardLetsTheNextStartBeFirst) {
  {
    auto first = acquire_single_instance(options());
    ASSERT_TRUE(first);
    ASSERT_NE(first->guard, nullptr);
  }
  auto next = acquire_single_instance(options());
  ASSERT_TRUE(next);
  EXPECT_NE(next->guard, nullptr);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceDoesNotBlockAStart) {
  // A socket file left behind by an instance that never removed it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir_ / "com.example.instance-test.sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  auto first = acquire_single_instance(options());
  ASSERT_TRUE(first);
  ASSERT_NE(first->guard, nullptr);
  auto second = acquire_single_instance(options({{"x"}, "/"}));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->forwarded);
}

TEST_F(SingleInstanceTest, LaterStartEndsInBoundedTimeWhenNobodyListens) {
  // Someone holds the lock but never listens: the start gives up instead of hanging.
  auto first = acquire_single_instance(options());
  ASSERT_TRUE(first);
  std::filesystem::remove(dir_ / "com.example.instance-test.sock");
  auto began = std::chrono::steady_clock::now();
  auto second = acquire_single_instance(options({{"x"}, "/"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->guard, nullptr);
  EXPECT_FALSE(second->forwarded);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(ForwardedStartWire, RoundTripsAndRefusesWhatIsOutOfBounds) {
  ForwardedStart start{{"a", "", "ü"}, "/work"};
  EXPECT_EQ(decode_forwarded_start(encode_forwarded_start(start)), start);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"empty", ""},
      {"unterminated", std::string("/work\0a", 7)},
      {"too large", std::string(kForwardedStartMaxBytes + 1, '\0')},
      {"too many arguments", std::string(kForwardedStartMaxArguments + 2, '\0')},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_forwarded_start(c.bytes)) << c.name;
}

}  // namespace
}  // namespace tessil
