#include "diagnostics/outbox.h"

#include "desktop/local_time.h"
#include "diagnostics/disk_worker.h"
#include "diagnostics/outbox_link.h"
#include "outbox_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessil::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A handle whose queues no disk thread serves: a stalled worker.
DiagnosticsHandle stalled_handle() { return DiagnosticsHandle(std::make_shared<diagnostics_detail::OutboxLink>()); }

std::optional<std::string> flush(const DiagnosticsHandle& handle) {
  boost::asio::io_context io;
  return await_result(io, flush_outbox(handle), 1min);
}

class OutboxTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "diagnostics"; }
  OutboxTempDir temp_;
  Pairing pairing_ = test_pairing();
};

TEST_F(OutboxTest, RecordsReachTheDiskBeforeTheFlushAnswers) {
  auto handle = start_diagnostics_disk_worker(dir());
  EXPECT_FALSE(fs::exists(dir())) << "starting touches no file";
  record_diagnostic(handle, pairing_, local_timestamp_now(), "info", "Connection saved.");
  record_diagnostic(handle, pairing_, local_timestamp_now(), "info", "bad \xC3 byte");
  LinkMetricsSnapshot before, after;
  after.bytes_read = 512;
  record_traffic_sample(handle, pairing_, utc_timestamp_millis(std::chrono::system_clock::now()), 1s, before, after);

  // Answered within its limit: a flush past it says so instead.
  EXPECT_EQ(flush(handle), std::nullopt);
  auto segments = segments_on_disk(dir());
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].batch.entries.size(), 2u);
  EXPECT_EQ(segments[0].batch.entries[1].message, "bad \xEF\xBF\xBD byte");
  ASSERT_EQ(segments[0].batch.samples.size(), 1u);
  EXPECT_EQ(segments[0].batch.samples[0].bytes_received, 512u);
  EXPECT_EQ(take_dropped_records(handle), 0u);
}

TEST_F(OutboxTest, AFolderThatRefusesWritesMakesTheFlushFailWithItsText) {
  auto handle = start_diagnostics_disk_worker(dir());
  write_text(dir(), "a file where the folder should be");
  record_diagnostic(handle, pairing_, local_timestamp_now(), "info", "Tessil stopped.");
  auto text = flush(handle);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Could not persist diagnostics: ")) << *text;
  EXPECT_NE(text->find("Not a directory"), std::string::npos) << *text;
  EXPECT_EQ(flush(handle), std::nullopt) << "a problem is reported once";
}

// A long message is cut once, by the disk thread: a character that straddles
// the limit is left out whole and the mark follows the last whole character.
TEST_F(OutboxTest, ALongMessageIsStoredCutOnceAtTheLastWholeCharacter) {
  const std::string mark = " [diagnostic truncated at 61440 bytes]";
  struct Case {
    std::string character;
    std::size_t starts_at;  // byte offset of the character in the message
    std::size_t kept;       // bytes of the message before the mark
  };
  const std::string two = "\xC3\xA9", three = "\xE2\x82\xAC", four = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {two, 61'439, 61'439},
      {three, 61'438, 61'438},
      {three, 61'439, 61'439},
      {four, 61'437, 61'437},
      {four, 61'438, 61'438},
      {four, 61'439, 61'439},
      // Ending exactly at the limit, the character stays.
      {four, 61'436, 61'440},
  };
  auto handle = start_diagnostics_disk_worker(dir());
  for (const Case& c : cases) {
    const std::string message = std::string(c.starts_at, 'a') + c.character + "tail";
    record_diagnostic(handle, pairing_, local_timestamp_now(), "info", message);
  }
  ASSERT_EQ(flush(handle), std::nullopt);
  auto segments = segments_on_disk(dir());
  ASSERT_EQ(segments.size(), 1u);
  const auto& entries = segments[0].batch.entries;
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string expected = (std::string(c.starts_at, 'a') + c.character).substr(0, c.kept) + mark;
    const std::string& stored = entries[i].message;
    // The ends only: a failure message of 60 KiB helps nobody.
    EXPECT_EQ(stored.size(), c.kept + mark.size()) << c.character.size() << "-byte character at " << c.starts_at;
    const std::string tail = stored.substr(stored.size() - std::min<std::size_t>(stored.size(), 48));
    EXPECT_TRUE(stored == expected) << c.character.size() << "-byte character at " << c.starts_at
                                    << ", stored ends with " << ::testing::PrintToString(tail);
  }
}

TEST_F(OutboxTest, ErrorEntriesAreHandledAheadOfEarlierInformation) {
  EntryQueue errors(kErrorsQueueCapacity), entries(kEntriesQueueCapacity);
  for (int i = 0; i < 3; ++i) {
    entries.try_send(outbox_command::Entry{pairing_, "2026-06-01T14:00:00+02:00", "info", "info"});
  }
  errors.try_send(outbox_command::Entry{pairing_, "2026-06-01T14:00:00+02:00", "error", "failure"});
  // No producer is left: the worker handles what is queued and ends.
  run_diagnostics_disk_worker(errors, entries, dir(), nullptr);
  auto segments = segments_on_disk(dir());
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].batch.entries.size(), 4u);
  EXPECT_EQ(segments[0].batch.entries[0].message, "failure");
  EXPECT_EQ(segments[0].batch.entries[0].sequence, 1u);
}

TEST_F(OutboxTest, AStalledWorkerLosesRecordsBeyondEachQueueAndCountsThem) {
  auto handle = stalled_handle();
  for (int i = 0; i < 2049; ++i) record_diagnostic(handle, pairing_, "t", "info", "x");
  EXPECT_EQ(take_dropped_records(handle), 1u);
  EXPECT_EQ(take_dropped_records(handle), 0u) << "reading resets the count";
  // Levels that are not exactly "error" share the full queue.
  record_diagnostic(handle, pairing_, "t", "Error", "x");
  record_diagnostic(handle, pairing_, "t", "error ", "x");
  record_traffic_sample(handle, pairing_, "t", 1s, {}, {});
  EXPECT_EQ(take_dropped_records(handle), 3u);
  for (int i = 0; i < 257; ++i) record_diagnostic(handle, pairing_, "t", "error", "x");
  EXPECT_EQ(take_dropped_records(handle), 1u);
  EXPECT_EQ(handle.link()->errors->size(), 256u);

  // A flush is not a record: its failure is its own text.
  EXPECT_EQ(flush(handle), "Could not queue diagnostics flush: sending on a full channel");
  EXPECT_EQ(take_dropped_records(handle), 0u);
}

// The disk thread's clock, stopped at its first reading until the test lets it
// go. The thread may outlive the test: it shares what it reads.
class HeldWallClock {
 public:
  HeldWallClock() = default;
  HeldWallClock(const HeldWallClock&) = delete;
  HeldWallClock& operator=(const HeldWallClock&) = delete;
  ~HeldWallClock() { release(); }

  OutboxWallClock function() const {
    return [state = state_] {
      {
        std::unique_lock lock(state->mutex);
        state->held = true;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
      }
      return state->clock.now();
    };
  }
  bool wait_until_held(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->held; });
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    TestWallClock clock;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The hand-over of the folder travels on the queue the records fill: a disk
// thread slow to get going while they pile up must still get it, or the outbox
// would run the whole launch with neither its age nor its size limits.
TEST_F(OutboxTest, TheFolderIsTakenOverEvenWhenRecordsFillTheQueue) {
  // What an earlier launch left: a segment past the lifetime of its entries,
  // and the temporary file of a write cut short.
  Segment old;
  old.pairing = pairing_;
  old.id = "20260520000000000000000-old";
  old.captured_at = "2026-05-20T00:00:00+00:00";
  old.batch = {"earlier-launch", "1.35.1", {{1, "2026-05-20T00:00:00+00:00", "info", "expires"}}, {}};
  fs::create_directories(dir());
  write_text(dir() / (old.id + ".json"), write_segment_json(old));
  write_text(dir() / ".tmpAbC123", "half a segm");

  // The disk thread stops as it stores the first record, which reads the clock.
  HeldWallClock clock;
  auto handle = start_diagnostics_disk_worker(dir(), clock.function());
  record_diagnostic(handle, pairing_, local_timestamp_now(), "info", "Tessil started.");
  ASSERT_TRUE(clock.wait_until_held(1min));
  for (std::size_t i = 0; i < kEntriesQueueCapacity; ++i) {
    record_diagnostic(handle, pairing_, local_timestamp_now(), "info", "waiting");
  }
  ASSERT_EQ(take_dropped_records(handle), 0u);
  record_diagnostic(handle, pairing_, local_timestamp_now(), "info", "one too many");
  ASSERT_EQ(take_dropped_records(handle), 1u) << "the queue is full";

  EXPECT_EQ(send_outbox_command(handle, outbox_command::TakeFolder{}), std::nullopt);
  clock.release();
  // A flush needs a place of its own: it goes once the queue has been worked off.
  const auto deadline = std::chrono::steady_clock::now() + 3min;
  while (handle.link()->entries->size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(flush(handle), std::nullopt);
  EXPECT_FALSE(fs::exists(dir() / (old.id + ".json"))) << "the over-age segment stayed";
  EXPECT_FALSE(fs::exists(dir() / ".tmpAbC123")) << "the leftover of an interrupted write stayed";
  std::size_t stored = 0;
  for (const Segment& s : segments_on_disk(dir())) stored += s.batch.entries.size();
  EXPECT_EQ(stored, 1 + kEntriesQueueCapacity) << "every queued record is kept";
}

TEST_F(OutboxTest, FlushTellsWhyItGotNoAnswer) {
  // Unanswered flushes stay queued in the handle with their reply bound to this
  // io_context, so it must outlive the handle.
  boost::asio::io_context io;
  auto handle = stalled_handle();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(await_result(io, flush_outbox(handle), 1min),
            "Diagnostics disk flush exceeded two seconds; the Tessil remains open so queued records can finish "
            "saving.");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 30s);  // its limit, not the stalled disk thread

  // The worker goes while a flush waits: the queued flush is dropped unanswered.
  io.restart();
  std::thread ender([&] {
    while (handle.link()->entries->size() < 2) std::this_thread::sleep_for(1ms);
    handle.link()->entries->close_receiver();
  });
  auto text = await_result(io, flush_outbox(handle), 1min);
  ender.join();
  EXPECT_EQ(text, "Diagnostics disk worker ended before flush: channel closed");

  // Gone for good: every send fails, and records are counted.
  io.restart();
  EXPECT_EQ(await_result(io, flush_outbox(handle), 1min), "Could not queue diagnostics flush: sending on a closed channel");
  record_diagnostic(handle, pairing_, "t", "info", "x");
  EXPECT_EQ(take_dropped_records(handle), 1u);
}

TEST(PairingEquals, ComparesEveryPartOfThePairing) {
  const Pairing base = test_pairing();
  EXPECT_TRUE(pairing_equals(base, base));
  Pairing p = base;
  p.connection.adapter = "10.0.0.2";
  EXPECT_FALSE(pairing_equals(base, p));
  Pairing q = p;
  EXPECT_TRUE(pairing_equals(p, q));
  q.connection.adapter = "10.0.0.3";
  EXPECT_FALSE(pairing_equals(p, q));
  p = base;
  p.connection.port = 1;
  EXPECT_FALSE(pairing_equals(base, p));
  p = base;
  p.connection.host = "other";
  EXPECT_FALSE(pairing_equals(base, p));
  p = base;
  p.connection.server = "https://other.example";
  EXPECT_FALSE(pairing_equals(base, p));
  p = base;
  p.credential = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  EXPECT_FALSE(pairing_equals(base, p));
}

}  // namespace
}  // namespace tessil::test
