// The values a test build installs once at start-up. Installing them changes
// the whole process, so every case that installs runs in a child process of
// its own and reports through its exit code.

#include "update/startup_overrides.h"

#include "update/helper.h"
#include "update/release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

// Ends the child with 0 when every check held, else prints the first that did not.
#define OVERRIDE_CHECK(condition)                                   \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "failed: %s\n", #condition);             \
      std::_Exit(1);                                                \
    }                                                               \
  } while (false)

class StartupOverridesTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StartupOverridesTest, WithoutOverridesTheReleaseValuesHold) {
  EXPECT_FALSE(update_overrides_installed());
  EXPECT_EQ(updater_public_key(), compiled_updater_public_key());
  EXPECT_EQ(scaled_update_time(15s), 15s);
  RecoveryTimings standard = RecoveryTimings::standard();
  EXPECT_EQ(standard.ready_streak, 30s);
  EXPECT_EQ(standard.readiness_limit, 90s);
  EXPECT_EQ(standard.installer_limit, 180s);
}

TEST_F(StartupOverridesTest, InstalledOnceShortenEveryWaitAndReplaceTheKey) {
  EXPECT_EXIT(
      {
        OVERRIDE_CHECK(install_update_overrides({.updater_public_key = "test-key", .time_divisor = 5}));
        OVERRIDE_CHECK(update_overrides_installed());
        OVERRIDE_CHECK(updater_public_key() == "test-key");
        OVERRIDE_CHECK(updates_enabled());
        OVERRIDE_CHECK(scaled_update_time(15s) == 3s);
        // Never down to nothing: a zero wait would turn a cadence into a spin.
        OVERRIDE_CHECK(scaled_update_time(std::chrono::milliseconds(2)) == std::chrono::milliseconds(1));
        RecoveryTimings t = RecoveryTimings::standard();
        OVERRIDE_CHECK(t.ready_streak == 6s && t.readiness_limit == 18s && t.readiness_poll == 400ms);
        OVERRIDE_CHECK(t.serial_stall == 2s && t.previous_exit == 12s && t.lock_wait == 9s);
        OVERRIDE_CHECK(t.installer_limit == 36s && t.installer_poll == 40ms && t.lock_retry == 40ms);
        OVERRIDE_CHECK(HelperContext{}.public_key == "test-key");
        // Set once: a second install changes nothing.
        OVERRIDE_CHECK(!install_update_overrides({.updater_public_key = "other", .time_divisor = 2}));
        OVERRIDE_CHECK(updater_public_key() == "test-key" && scaled_update_time(15s) == 3s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StartupOverridesTest, ADivisorOutOfRangeIsRefusedAndLeavesTheSlotFree) {
  EXPECT_EXIT(
      {
        OVERRIDE_CHECK(!install_update_overrides({.updater_public_key = "k", .time_divisor = 0}));
        OVERRIDE_CHECK(!install_update_overrides({.updater_public_key = "k", .time_divisor = kMaxTimeDivisor + 1}));
        OVERRIDE_CHECK(!update_overrides_installed());
        OVERRIDE_CHECK(scaled_update_time(15s) == 15s);
        OVERRIDE_CHECK(install_update_overrides({.time_divisor = kMaxTimeDivisor}));
        OVERRIDE_CHECK(scaled_update_time(15s) == 150ms);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StartupOverridesTest, AnEmptyKeyKeepsTheCompiledOne) {
  EXPECT_EXIT(
      {
        OVERRIDE_CHECK(install_update_overrides({.updater_public_key = "", .time_divisor = 3}));
        OVERRIDE_CHECK(updater_public_key() == compiled_updater_public_key());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessil::test
