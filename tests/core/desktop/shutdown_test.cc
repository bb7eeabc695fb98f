#include "desktop/shutdown.h"

#include "core/desktop/run_fixture.h"
#include "diagnostics/one_shot.h"
#include "diagnostics/outbox.h"
#include "diagnostics/outbox_command.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::RunFixture;

// The shell as the close path sees it: it records the exit it is asked for.
class RecordingApp final : public AppHandle {
 public:
  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (code_) return;
      code_ = code;
    }
    // Outside the lock: the test may let this object go as soon as it sees the code.
    exited_.set_value(code);
  }
  void post(std::function<void()> task) override { task(); }
  WindowHandle* window(std::string_view) override { return nullptr; }

  // The exit code, once asked for within `limit`.
  std::optional<int> exit_code(std::chrono::milliseconds limit) {
    if (exit_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return exit_future_.get();
  }

 protected:
  bool put_state(std::type_index type, std::shared_ptr<void> value) override {
    std::lock_guard lock(mutex_);
    return states_.emplace(type, std::move(value)).second;
  }
  std::shared_ptr<void> find_state(std::type_index type) const override {
    std::lock_guard lock(mutex_);
    auto found = states_.find(type);
    return found == states_.end() ? nullptr : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::optional<int> code_;
  std::promise<int> exited_;
  std::future<int> exit_future_ = exited_.get_future();
};

RunEvent close_of(std::string label) {
  RunEvent event;
  event.window_label = std::move(label);
  return event;
}

// A delivery loop that only waits, so that its end shows who ended it.
boost::asio::awaitable<void> idle_delivery(Controller) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Whether the disk thread answered a request for a segment. It answers in queue
// order, so everything queued before has been handled, and unlike a flush the
// request leaves the pending message where it is.
boost::asio::awaitable<bool> segment_request_answered(DiagnosticsHandle outbox) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = make_reply<std::optional<Segment>>(executor);
  if (send_outbox_command(outbox, outbox_command::NextBatch{{}, std::move(reply)})) co_return false;
  auto waiting = answer.receive_within(10s);
  auto outcome = co_await std::move(waiting);
  co_return outcome.answer.has_value();
}

class Shutdown : public RunFixture {
 protected:
  void start_connected() {
    pair();
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([](const ControllerState& s) { return s.quenda == ConnectionStatus::Connected; }));
  }

  // The outbox's folder is taken by a file, so no segment can be written.
  void block_outbox_folder() {
    std::filesystem::remove_all(dir.path() / "diagnostics");
    std::ofstream(dir.path() / "diagnostics") << "occupied";
  }

  // Brings the outbox's folder back after a refused close. The delivery that
  // close resumed cannot open a token here and records that failure at once,
  // while the folder still refuses it; its own flush takes the message, unless
  // the next close ends it first and hears the message instead (pinned below).
  // One flush now takes what is left, as the delivery's next cycle would and the
  // operator reads it in the activity; with the folder back every later write
  // succeeds. A flush past its bound still takes the message in its turn.
  void bring_outbox_folder_back() {
    std::filesystem::remove(dir.path() / "diagnostics");
    DiagnosticsHandle outbox = controller.lock()->outbox;
    run(flush_outbox(std::move(outbox)));
  }

  void wait_for_disk_thread() {
    DiagnosticsHandle outbox = controller.lock()->outbox;
    ASSERT_TRUE(run(segment_request_answered(std::move(outbox))));
  }

  std::string stored_diagnostics() {
    std::string stored;
    for (const auto& file : std::filesystem::directory_iterator(dir.path() / "diagnostics")) {
      std::ifstream in(file.path());
      stored.append(std::istreambuf_iterator<char>(in), {});
    }
    return stored;
  }
};

TEST_F(Shutdown, StopEndsTheRunReleasesTheLeaseAndLeavesBothLinksIdle) {
  start_connected();
  run(stop_collection(controller));
  // The run ended by itself, well before the bound that aborts it.
  EXPECT_EQ(position("Tessil shutdown exceeded 15 seconds; task aborted."), -1);
  StateLock state = controller.lock();
  EXPECT_FALSE(state->run_task);
  EXPECT_EQ(state->collector, CollectorState::Stopped);
  EXPECT_EQ(state->orbits, ConnectionStatus::Idle);
  EXPECT_EQ(state->quenda, ConnectionStatus::Idle);
  EXPECT_EQ(state->activity.back().message, "Tessil stopped.");
  EXPECT_EQ(test::requests_to(service, "DELETE", "/api/v1/tessil/lease").size(), 1u);
}

TEST_F(Shutdown, RunPastTheBoundIsAbortedAndStillEndsStopped) {
  // The lease release hangs, so the run cannot end by itself in time.
  service.on("DELETE", "/api/v1/tessil/lease", test::ScriptedResponse{.status = 204, .delay = 1h});
  start_connected();
  const auto began = std::chrono::steady_clock::now();
  run(stop_collection(controller, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1min);  // the bound, not the release's hour
  auto aborted = position("Tessil shutdown exceeded 15 seconds; task aborted.");
  ASSERT_GE(aborted, 0);
  EXPECT_EQ(position("Tessil stopped."), aborted + 1);
  StateLock state = controller.lock();
  EXPECT_EQ(state->collector, CollectorState::Stopped);
  EXPECT_EQ(state->orbits, ConnectionStatus::Idle);
  EXPECT_EQ(state->quenda, ConnectionStatus::Idle);
}

TEST_F(Shutdown, StopWithoutARunOnlyClearsTheLeaseWait) {
  {
    StateLock state = controller.lock();
    state->quenda = ConnectionStatus::WaitingForTessil;
    state->connection_lease = TessilConnectionLease{};
    state->orbits = ConnectionStatus::Unavailable;
  }
  run(stop_collection(controller));
  StateLock state = controller.lock();
  EXPECT_EQ(state->quenda, ConnectionStatus::Idle);
  EXPECT_FALSE(state->connection_lease);
  EXPECT_EQ(state->orbits, ConnectionStatus::Unavailable);
  EXPECT_TRUE(state->activity.empty());
}

TEST_F(Shutdown, CloseIsRefusedWhileClosingOrBusyAndChangesNothing) {
  pair();
  controller.lock()->settings.collection_requested = true;
  for (auto [closing, action] : {std::pair{true, CurrentAction::None}, std::pair{false, CurrentAction::Install},
                                 std::pair{false, CurrentAction::Stop}}) {
    {
      StateLock state = controller.lock();
      state->closing = closing;
      state->action = action;
    }
    EXPECT_EQ(request_close(controller), CloseOutcome::Refused);
    StateLock state = controller.lock();
    EXPECT_EQ(state->closing, closing);
    EXPECT_FALSE(state->settings_error);
  }
  EXPECT_FALSE(saved_settings().collection_requested);
  EXPECT_TRUE(controller.lock()->settings.collection_requested);
}

TEST_F(Shutdown, CloseThatCannotSaveIsRefusedWithASettingsError) {
  pair();
  test::block_settings_writes(dir.path());
  EXPECT_EQ(request_close(controller), CloseOutcome::Refused);
  StateLock state = controller.lock();
  EXPECT_FALSE(state->closing);
  EXPECT_EQ(state->settings_error, "Could not save Tessil settings.");
}

TEST_F(Shutdown, CloseOfAnotherWindowOrAnotherEventPasses) {
  RecordingApp app;
  app.manage(controller);
  RunEvent other = close_of("about");
  handle_close(app, other);
  EXPECT_FALSE(other.close_held_back());
  EXPECT_FALSE(controller.lock()->closing);
}

TEST_F(Shutdown, CloseWithoutARunSavesTheIntentFlushesAndExits) {
  pair();
  {
    StateLock state = controller.lock();
    Settings next = state->settings;
    next.collection_requested = true;
    ASSERT_TRUE(write_settings(controller.data_dir(), *state, next));
  }
  RecordingApp app;
  app.manage(controller);
  RunEvent close = close_of("main");
  handle_close(app, close);
  EXPECT_TRUE(close.close_held_back());
  EXPECT_EQ(app.exit_code(10s), std::optional<int>(0));
  EXPECT_FALSE(saved_settings().collection_requested);
  EXPECT_FALSE(controller.lock()->collection_requested);
}

TEST_F(Shutdown, CloseWithALiveRunStopsItBeforeExitingAndASecondCloseIsRefused) {
  start_connected();
  RecordingApp app;
  app.manage(controller);
  EXPECT_EQ(request_close(controller), CloseOutcome::CloseWithLiveRun);
  controller.lock()->closing = false;  // as before the first close, to go through the shell's path

  RunEvent first = close_of("main");
  handle_close(app, first);
  RunEvent second = close_of("main");
  handle_close(app, second);
  EXPECT_TRUE(second.close_held_back()) << "the window stays while the first close runs";
  EXPECT_EQ(app.exit_code(10s), std::optional<int>(0));
  EXPECT_TRUE(logged("Tessil stopped."));
  EXPECT_EQ(test::requests_to(service, "DELETE", "/api/v1/tessil/lease").size(), 1u);
  EXPECT_TRUE(controller.lock()->closing);
  EXPECT_FALSE(saved_settings().collection_requested);
}

TEST_F(Shutdown, CloseThatCannotFlushStaysOpenWithTheReasonUntilTheNextClose) {
  pair();
  block_outbox_folder();
  log_info(*controller.lock(), "Connection saved.");
  RecordingApp app;
  app.manage(controller);

  RunEvent close = close_of("main");
  handle_close(app, close);
  EXPECT_TRUE(close.close_held_back());
  ASSERT_TRUE(eventually([](const ControllerState& s) { return s.close_error.has_value(); }));
  {
    StateLock state = controller.lock();
    EXPECT_FALSE(state->closing);
    const std::string details = state->close_error->substr(std::min(state->close_error->size(), kCloseErrorPrefix.size()));
    EXPECT_EQ(*state->close_error, std::string(kCloseErrorPrefix) + details);
    EXPECT_FALSE(details.empty());
    EXPECT_TRUE(std::any_of(state->activity.begin(), state->activity.end(),
                            [&](const Diagnostic& d) { return d.message == details; }));
    ASSERT_TRUE(state->delivery_task) << "delivery resumes";
  }
  EXPECT_FALSE(app.exit_code(0ms));
  EXPECT_FALSE(saved_settings().collection_requested);

  // The next close clears the reason and tries again.
  bring_outbox_folder_back();
  RunEvent again = close_of("main");
  handle_close(app, again);
  EXPECT_EQ(app.exit_code(10s), std::optional<int>(0));
  const std::optional<std::string> left = controller.lock()->close_error;
  EXPECT_FALSE(left) << *left;
}

TEST_F(Shutdown, ARecordStillUnsavedRefusesTheCloseAfterADeliveryTookItsMessage) {
  pair();
  block_outbox_folder();
  log_info(*controller.lock(), "Connection saved.");
  // A delivery cycle's flush meets the failure first and takes its message.
  DiagnosticsHandle outbox = controller.lock()->outbox;
  ASSERT_TRUE(run(flush_outbox(outbox)));
  RecordingApp app;
  app.manage(controller);

  RunEvent close = close_of("main");
  handle_close(app, close);
  ASSERT_TRUE(eventually([](const ControllerState& s) { return s.close_error.has_value(); }))
      << "the close went ahead with a record that never reached the disk";
  EXPECT_FALSE(app.exit_code(0ms));

  // With the folder back, the record reaches the disk and the close goes through.
  bring_outbox_folder_back();
  RunEvent again = close_of("main");
  handle_close(app, again);
  EXPECT_EQ(app.exit_code(10s), std::optional<int>(0));
  const std::optional<std::string> left = controller.lock()->close_error;
  EXPECT_FALSE(left) << *left;
  const std::string stored = stored_diagnostics();
  EXPECT_NE(stored.find("Connection saved."), std::string::npos) << stored;
}

TEST_F(Shutdown, AProblemSinceTheLastFlushRefusesTheCloseAfterTheFolderIsBackOnce) {
  pair();
  block_outbox_folder();
  log_info(*controller.lock(), "Connection saved.");
  ASSERT_FALSE(run(shutdown_for_close(controller)));
  // The delivery that close resumed ends with a flush that takes every message
  // so far, as a close that ends it would; the folder still refuses the record.
  ASSERT_FALSE(run(flush_diagnostics(controller)));
  // A record after that flush meets the broken folder too: the delivery's own
  // record of a failed cycle, for one.
  log_info(*controller.lock(), "Timing finished for today.");
  wait_for_disk_thread();

  std::filesystem::remove(dir.path() / "diagnostics");
  const auto again = run(shutdown_for_close(controller));
  ASSERT_FALSE(again) << "the close went ahead without telling of a problem it had not reported";
  EXPECT_EQ(again.error().text,
            "Could not persist diagnostics: " + std::make_error_code(std::errc::not_a_directory).message());
  // The close wrote the records again before it said so: the message is all that held it back.
  EXPECT_NE(stored_diagnostics().find("Timing finished for today."), std::string::npos);

  const auto third = run(shutdown_for_close(controller));
  EXPECT_TRUE(third) << third.error().text;
}

TEST_F(Shutdown, DeliveryStartsOnceAndNotWhileClosing) {
  ensure_diagnostics_delivery(controller, idle_delivery);
  std::optional<TaskHandle> first = controller.lock()->delivery_task;
  ASSERT_TRUE(first);
  ensure_diagnostics_delivery(controller, idle_delivery);
  EXPECT_FALSE(first->finished());

  // The flush ends the delivery and takes it out of the state.
  EXPECT_TRUE(run(flush_diagnostics(controller)));
  EXPECT_TRUE(first->finished());
  EXPECT_FALSE(controller.lock()->delivery_task);

  controller.lock()->closing = true;
  ensure_diagnostics_delivery(controller, idle_delivery);
  EXPECT_FALSE(controller.lock()->delivery_task);
  controller.lock()->closing = false;
  ensure_diagnostics_delivery(controller, idle_delivery);
  ASSERT_TRUE(controller.lock()->delivery_task);
  EXPECT_FALSE(controller.lock()->delivery_task->finished());
}

}  // namespace
}  // namespace tessil
