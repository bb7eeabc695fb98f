/*
 * Tests the pieces of a supervised start: a health loop that writes numbered health records while
 * an update transaction is in progress and stops once it ends, a watcher that ends the program
 * when the recovery helper exits mid-transaction, and the markers left by a deliberate close or a
 * change of collection intent. The fixture runs the health loop as a coroutine on an io_context
 * driven by a thread of its own, and the tests watch its effect only through the health file on
 * disk, polled with `eventually`. TearDown stops that context and joins the thread before the base
 * fixture restores the environment.
 */
#include "update/supervised.h"

#include "core/update/update_fixture.h"
#include "update/platform.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

class SupervisedTest : public UpdateDirFixture {
 protected:
  // Runs the health loop on a thread of its own; `ended` turns true when it returns.
  void start_health(const Uuid& id, bool auto_start_ok, std::function<bool()> ready) {
    // The 20 ms period keeps each test short; the completion handler sets `ended_` whether the
    // loop returned or threw.
    boost::asio::co_spawn(io_, run_health_loop(data_dir_, id, auto_start_ok, std::move(ready), 20ms),
                          [this](std::exception_ptr) { ended_ = true; });
    // Call this at most once per test: assigning to a `std::thread` that is still joinable
    // terminates the process.
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The loop may still be waiting on its timer, so `run()` would not return on its own and the
    // join would hang.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    UpdateDirFixture::TearDown();
  }

  std::optional<Health> health() const {
    // Reads the file afresh on every call, so two calls in one expression can see different
    // records; a missing or unreadable file gives nullopt.
    auto h = load_health(health_path(data_dir_));
    if (!h) return std::nullopt;
    return *h;
  }

  boost::asio::io_context io_;
  std::thread thread_;
  // Atomic because the io_context thread writes it while the test thread polls it.
  std::atomic<bool> ended_{false};
};

TEST_F(SupervisedTest, HealthRecordsCountUpUntilTheTransactionEnds) {
  Transaction t = transaction(TransactionPhase::Starting);
  save(t);
  start_health(t.id, true, [] { return true; });
  // A serial of three shows the loop keeps writing for as long as the phase stays Starting.
  ASSERT_TRUE(eventually([&] { return health() && health()->serial >= 3; }));
  auto h = *health();
  EXPECT_EQ(h.attempt, t.id);
  EXPECT_EQ(h.release, current_release_identity());
  EXPECT_TRUE(h.ready);
  EXPECT_FALSE(h.deliberate_exit);

  t.phase = TransactionPhase::Complete;
  save(t);
  ASSERT_TRUE(eventually([&] { return ended_.load(); }));
  auto last = health()->serial;
  // Sixty milliseconds is three loop periods; an unchanged serial shows nothing is written after
  // the loop ends.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(health()->serial, last);
}

TEST_F(SupervisedTest, SerialsStartAtOneAndNeverSkip) {
  Transaction t = transaction(TransactionPhase::Starting);
  save(t);
  std::vector<std::uint64_t> seen;
  std::mutex mutex;
  start_health(t.id, true, [&] {
    // Called just before each record is written: the record before it is on disk.
    std::lock_guard lock(mutex);
    // The first call finds no file yet, so `seen` collects 1, 2, 3 and so on.
    if (auto h = health()) seen.push_back(h->serial);
    return true;
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() >= 3;
  }));
  t.phase = TransactionPhase::Failed;
  save(t);
  ASSERT_TRUE(eventually([&] { return ended_.load(); }));
  std::lock_guard lock(mutex);
  // For example {1, 2, 3, 4} passes, while a skip such as {1, 3} fails at index 1.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST_F(SupervisedTest, FailedAutomaticStartOrSettingsErrorIsNeverReady) {
  Transaction t = transaction(TransactionPhase::Recovering);
  save(t);
  std::atomic<int> asked{0};
  // With `auto_start_ok` false, the record must say not ready even though the callback answers
  // true.
  start_health(t.id, false, [&] {
    ++asked;
    return true;
  });
  ASSERT_TRUE(eventually([&] { return health() && health()->serial >= 2; }));
  EXPECT_FALSE(health()->ready);
}

TEST_F(SupervisedTest, UnreadableRecordKeepsTheHealthTaskRunning) {
  Uuid id = Uuid::new_v4();
  // No transaction is saved under this id, so the loop reads no record, yet it keeps writing.
  start_health(id, true, [] { return true; });
  ASSERT_TRUE(eventually([&] { return health() && health()->serial >= 3; }));
  EXPECT_FALSE(ended_.load());
}

TEST_F(SupervisedTest, WatcherEndsTheProgramWhenTheHelperDiesMidTransaction) {
  struct Case {
    std::optional<TransactionPhase> phase;
    bool exits;
  };
  const Case cases[] = {
      {TransactionPhase::Starting, true},
      {TransactionPhase::Recovering, true},
      {TransactionPhase::Complete, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(recovery());
    if (c.phase) save(transaction(*c.phase));
    auto helper = os::spawn_process("/bin/sh", {"-c", "exit 0"}, {});
    ASSERT_TRUE(helper);
    int code = -1;
    // The helper exits at once; only Starting and Recovering make the watcher call back with 1,
    // while Complete or no record leaves `code` at -1.
    watch_recovery_helper(data_dir_, static_cast<std::uint32_t>(helper->pid()), 10s, [&](int c) { code = c; });
    EXPECT_EQ(code, c.exits ? 1 : -1);
    helper->kill_tree();
  }
}

TEST_F(SupervisedTest, WatcherGivesUpSilentlyOnAHelperThatOutlivesTheLimit) {
  save(transaction(TransactionPhase::Starting));
  auto helper = os::spawn_process("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(helper);
  int code = -1;
  // A 50 ms limit against a 30 s sleep makes the watcher return without calling back.
  watch_recovery_helper(data_dir_, static_cast<std::uint32_t>(helper->pid()), 50ms, [&](int c) { code = c; });
  EXPECT_EQ(code, -1);
  helper->kill_tree();
  // A helper that is already gone counts as gone.
  watch_recovery_helper(data_dir_, 4294967295u, 10s, [&](int c) { code = c; });
  EXPECT_EQ(code, 1);
}

TEST_F(SupervisedTest, DeliberateCloseUnderSupervisionLeavesMarkerAndFinalRecord) {
  Transaction t = transaction(TransactionPhase::Starting);
  save(t);
  record_deliberate_exit(data_dir_);
  auto marker = load_flag_record(deliberate_marker_path(data_dir_, t.id));
  ASSERT_TRUE(marker);
  EXPECT_TRUE(*marker);
  auto h = health();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->attempt, t.id);
  // The final record takes the largest uint64 serial, above any value the loop's counting can
  // reach.
  EXPECT_EQ(h->serial, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(h->ready);
  EXPECT_TRUE(h->deliberate_exit);
}

TEST_F(SupervisedTest, OrdinaryCloseWhileAnUpdateWaitsLeavesNoMarker) {
  // A close while an update waits for the event's end (or with no update at
  // all) must leave nothing that would later cancel the update's relaunch.
  for (auto phase : {TransactionPhase::Prepared, TransactionPhase::Complete}) {
    std::filesystem::remove_all(recovery());
    Transaction t = transaction(phase);
    save(t);
    record_deliberate_exit(data_dir_);
    EXPECT_FALSE(std::filesystem::exists(deliberate_marker_path(data_dir_, t.id)));
    EXPECT_FALSE(std::filesystem::exists(health_path(data_dir_)));
  }
  std::filesystem::remove_all(recovery());
  record_deliberate_exit(data_dir_);
  // With no transaction on disk, not even the recovery folder is created.
  EXPECT_FALSE(std::filesystem::exists(recovery()));
}

TEST_F(SupervisedTest, CollectionIntentIsRecordedOnlyWhileATransactionIsPending) {
  Transaction t = transaction(TransactionPhase::Prepared);
  save(t);
  // The flag record stores the value itself: false is written as a record holding false, not left
  // as a missing file.
  ASSERT_TRUE(record_collection_intent(data_dir_, false));
  auto intent = load_flag_record(intent_marker_path(data_dir_, t.id));
  ASSERT_TRUE(intent);
  EXPECT_FALSE(*intent);
  ASSERT_TRUE(record_collection_intent(data_dir_, true));
  EXPECT_TRUE(*load_flag_record(intent_marker_path(data_dir_, t.id)));

  Transaction done = transaction(TransactionPhase::Cancelled);
  save(done);
  // For an ended transaction the call still succeeds but writes nothing; with no transaction at
  // all it succeeds too.
  ASSERT_TRUE(record_collection_intent(data_dir_, true));
  EXPECT_FALSE(std::filesystem::exists(intent_marker_path(data_dir_, done.id)));
  std::filesystem::remove(transaction_path(data_dir_));
  EXPECT_TRUE(record_collection_intent(data_dir_, true));
}

TEST_F(SupervisedTest, CollectionIntentWriteFailureIsReturned) {
  Transaction t = transaction(TransactionPhase::Starting);
  save(t);
  // A folder where the marker should go makes the write fail.
  std::filesystem::create_directories(intent_marker_path(data_dir_, t.id) / "x");
  auto written = record_collection_intent(data_dir_, true);
  ASSERT_FALSE(written);
  // The failed write surfaces as `kRecordCommit`, not as a filesystem exception.
  EXPECT_EQ(written.error().message, kRecordCommit);
}

}  // namespace
}  // namespace tessil::test
