/*
 * Checks that a second start with the same identifier hands its arguments and working folder to
 * the first instead of taking the guard returned by acquire_single_instance. Each case gets a
 * fresh mkdtemp folder as the options' directory. The on_forwarded callback appends each arrival
 * to received_ under mutex_ and wakes arrived_, and wait_received blocks on that. The fallback
 * fixture clears XDG_RUNTIME_DIR, points XDG_DATA_HOME and TMPDIR inside the scratch folder so the
 * code picks its own folder, and restores the environment afterwards. The wire case checks that
 * encoding round-trips and that decoding refuses malformed or oversized input.
 */
#include "desktop/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessil {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so pattern holds the created path afterwards; root_
    // keeps it so TearDown removes everything even after a case moves dir_ deeper.
    char pattern[] = "/tmp/tessil-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = dir_ = pattern;
  }
  // A case may move dir_ deeper; the whole scratch folder goes.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // self is what this start sends if another instance already holds the guard; an empty default
  // suits starts expected to become first.
  SingleInstanceOptions options(ForwardedStart self = {}) {
    SingleInstanceOptions o;
    o.identifier = "com.example.instance-test";
    o.directory = dir_;
    o.self = std::move(self);
    // Forwards can arrive after acquire returns, so the append is locked and waiters are woken.
    o.on_forwarded = [this](ForwardedStart start) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(start));
      arrived_.notify_all();
    };
    return o;
  }

  // Returns false if fewer than count starts arrived within five seconds, so a lost forward fails
  // the case instead of hanging it.
  bool wait_received(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 5s, [&] { return received_.size() >= count; });
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ForwardedStart> received_;
};

TEST_F(SingleInstanceTest, LaterStartForwardsItsCommandLineToTheFirst) {
  auto first = acquire_single_instance(options());
  ASSERT_TRUE(first);
  ASSERT_NE(first->guard, nullptr);

  // An empty argument and one with a space must survive the trip as separate, whole arguments.
  ForwardedStart self{{"/opt/quenda-tessil", "--flag", "", "two words"}, "/home/operator"};
  auto second = acquire_single_instance(options(self));
  ASSERT_TRUE(second);
  // A null guard means this start did not become first; forwarded says its command line reached
  // the first.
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
  // first's guard was destroyed at the end of the block above, so this start must get a guard of
  // its own.
  auto next = acquire_single_instance(options());
  ASSERT_TRUE(next);
  EXPECT_NE(next->guard, nullptr);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceDoesNotBlockAStart) {
  // A socket file left behind by an instance that never removed it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The socket name this case expects the code to use: the identifier plus ".sock" in the options'
  // directory.
  std::string path = (dir_ / "com.example.instance-test.sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Binding creates the socket file; closing it without listening leaves a path nobody accepts on.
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
  // The guard stays held but nothing is left to connect to.
  std::filesystem::remove(dir_ / "com.example.instance-test.sock");
  auto began = std::chrono::steady_clock::now();
  auto second = acquire_single_instance(options({{"x"}, "/"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->guard, nullptr);
  // Neither first nor delivered: the start reports failure to forward rather than waiting.
  EXPECT_FALSE(second->forwarded);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // its own bound, not a hang
}

TEST_F(SingleInstanceTest, FolderPathTooLongForASocketAddressStillWorks) {
  // Socket addresses hold about a hundred bytes; a data folder deep in a home need not fit.
  dir_ /= std::string(120, 'd');
  std::filesystem::create_directories(dir_);
  auto first = acquire_single_instance(options());
  // The streamed message is built only when the assertion fails, so error() is called only on a
  // failed result.
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_NE(first->guard, nullptr);
  ForwardedStart self{{"/opt/quenda-tessil"}, "/"};
  auto second = acquire_single_instance(options(self));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->forwarded);
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received_.front(), self);
}

// Without a session runtime directory the guard needs a folder of its own. One
// at a name any user can make first (in /tmp) lets another user stop every start.
class SingleInstanceFallbackTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    // Only variables that are set are saved, so TearDown can tell unset from empty.
    for (const char* name : kEnvironment) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    // A temporary folder of this run's own, so that what it plants there meets
    // no other run of the suite on this computer.
    std::filesystem::create_directories(temp_folder());
    ::chmod(temp_folder().c_str(), 01777);
    ::setenv("TMPDIR", temp_folder().c_str(), 1);
  }
  // Variables absent at SetUp are unset again rather than left at the test's values; planted
  // folders go before the base fixture removes the scratch folder.
  void TearDown() override {
    for (const char* name : kEnvironment) {
      auto it = saved_.find(name);
      if (it == saved_.end()) ::unsetenv(name);
      else ::setenv(name, it->second.c_str(), 1);
    }
    for (const auto& planted : planted_) std::filesystem::remove_all(planted);
    SingleInstanceTest::TearDown();
  }

  // Clearing directory makes acquire_single_instance choose its folder from the environment; the
  // distinct identifier keeps it apart from the other fixture.
  SingleInstanceOptions fallback_options(ForwardedStart self = {}) {
    SingleInstanceOptions o = options(std::move(self));
    o.identifier = "com.example.instance-fallback-test";
    o.directory.reset();
    return o;
  }
  // A folder made first by another user, where the guard may look.
  void plant_foreign_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    // Changing the owner needs root; without it the case fails with this message instead of
    // testing nothing.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "the test needs to act as another user (run as root)";
    ::chmod(path.c_str(), 0700);
    planted_.push_back(path);
  }
  // The folder the fallback is expected to use under XDG_DATA_HOME.
  std::filesystem::path instance_folder() const { return dir_ / "data" / "com.talvex.quenda-tessil" / "instance"; }
  std::filesystem::path temp_folder() const { return dir_ / "tmp"; }

  // The variables SetUp changes and TearDown restores.
  static constexpr const char* kEnvironment[] = {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "TMPDIR"};

  std::map<std::string, std::string> saved_;
  std::vector<std::filesystem::path> planted_;
};

TEST_F(SingleInstanceFallbackTest, AFolderAnotherUserMadeInTmpDoesNotStopAStart) {
  // The name is the identifier plus this uid, put under TMPDIR with another owner before the
  // start.
  plant_foreign_folder(temp_folder() / ("com.example.instance-fallback-test-" + std::to_string(::getuid())));
  auto first = acquire_single_instance(fallback_options());
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_NE(first->guard, nullptr);

  struct stat st{};
  // lstat does not follow links, so a symlink at this path fails the S_ISDIR check.
  ASSERT_EQ(::lstat(instance_folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared; the type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  ForwardedStart self{{"/opt/quenda-tessil", "--flag"}, "/home/operator"};
  auto second = acquire_single_instance(fallback_options(self));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->forwarded);
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received_.front(), self);
}

// An existing own folder at 0755 must end at 0700; the same path with another owner must make
// acquisition fail.
TEST_F(SingleInstanceFallbackTest, OwnFolderIsNarrowedAndAForeignOneRefused) {
  std::filesystem::create_directories(instance_folder());
  ::chmod(instance_folder().c_str(), 0755);
  {
    auto first = acquire_single_instance(fallback_options());
    ASSERT_TRUE(first) << first.error().display();
    struct stat st{};
    ASSERT_EQ(::stat(instance_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  std::filesystem::remove_all(instance_folder());
  plant_foreign_folder(instance_folder());
  EXPECT_FALSE(acquire_single_instance(fallback_options()));
}

TEST(ForwardedStartWire, RoundTripsAndRefusesWhatIsOutOfBounds) {
  // An empty argument and a non-ASCII one must both come back unchanged.
  ForwardedStart start{{"a", "", "ü"}, "/work"};
  EXPECT_EQ(decode_forwarded_start(encode_forwarded_start(start)), start);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The explicit length keeps the embedded NUL in the unterminated case; the size cases are built
  // from the limits, so they track any change to them.
  const Case refused[] = {
      {"empty", ""},
      {"unterminated", std::string("/work\0a", 7)},
      {"too large", std::string(kForwardedStartMaxBytes + 1, '\0')},
      {"too many arguments", std::string(kForwardedStartMaxArguments + 2, '\0')},
  };
  // The case name is printed only for the case that was wrongly accepted.
  for (const auto& c : refused) EXPECT_FALSE(decode_forwarded_start(c.bytes)) << c.name;
}

}  // namespace
}  // namespace tessil
