/*
 * Drives hand_over_to_recovery_helper on a strand of a two-thread runtime and checks what the
 * shell, the saved transaction and the desktop state look like afterwards. Each test saves a
 * prepared transaction from the installation fixture and builds a HandoverContext whose launch
 * callback takes the place of starting the helper. It then blocks on a promise until the coroutine
 * completes. ExitRecorder captures the exit code the hand-over asks for, so a test can tell a
 * program that would close from one that keeps running. The cases cover a helper that answers, one
 * that never does, a missing installer, a refused website request and an outbox that cannot be
 * flushed.
 */
#include "update/handover.h"

#include "core/update/installation_fixture.h"
#include "desktop/app_handle.h"
#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/update_ops.h"
#include "support/test_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
using P = TransactionPhase;

// The shell as the hand-over sees it: it records the exit it is asked for.
class ExitRecorder final : public AppHandle {
 public:
  // Stores the code instead of ending the process; code_ is atomic because the hand-over may call
  // this from a runtime thread while the test thread reads it.
  void exit(int code) override { code_ = code; }
  // Runs the task inline on the calling thread rather than queueing it anywhere.
  void post(std::function<void()> task) override { task(); }
  WindowHandle* window(std::string_view) override { return nullptr; }
  // Any negative value, including the initial -1, maps to nullopt, so EXPECT_FALSE(app_.code())
  // means no exit was requested; reading the atomic once keeps the check and the returned value
  // consistent.
  std::optional<int> code() const {
    int c = code_;
    return c < 0 ? std::nullopt : std::optional<int>(c);
  }

 protected:
  // Shell state storage is refused: put_state reports failure and find_state finds nothing.
  bool put_state(std::type_index, std::shared_ptr<void>) override { return false; }
  std::shared_ptr<void> find_state(std::type_index) const override { return nullptr; }

 private:
  std::atomic<int> code_{-1};
};

// Adds a controller, a local update service and the shell recorder to the installation fixture,
// with release 1.36.0 as target and 1.35.2 as previous.
class HandoverTest : public InstallFixture {
 protected:
  // The controller is emplaced only after the base SetUp has prepared data_dir_; both retained
  // installers are written signed to disk, with a program body that just exits.
  void SetUp() override {
    InstallFixture::SetUp();
    controller_.emplace(new_controller(data_dir_, true, runtime_.executor()));
    target_ = retain(b_, "exit 0");
    previous_ = retain(a_, "exit 0");
  }
  // The runtime's threads are stopped before the base fixture's teardown, so no coroutine still
  // works on the test's state.
  void TearDown() override {
    runtime_.shutdown();
    InstallFixture::TearDown();
  }

  // Points the service at the local TestService with the fixture's public key and short timeouts,
  // and passes the recorder as the app; ready_limit bounds the wait for the helper's readiness,
  // 500 ms unless a test widens it.
  HandoverContext context(std::function<UpdateResult<void>(const std::filesystem::path&)> launch,
                          std::chrono::milliseconds ready_limit = 500ms) {
    UpdateService service{*Url::parse(service_.origin())};
    service.public_key = key_->public_key_base64();
    service.connect_timeout = 2s;
    service.total_timeout = 5s;
    return HandoverContext{std::move(service), data_dir_, Uuid::new_v4(), &app_, std::move(launch), ready_limit};
  }

  // Spawns the coroutine on a fresh strand and fulfils a promise from its completion handler; the
  // exception pointer is ignored, so only the returned UpdateResult is checked, and the EXPECT
  // records a failure if nothing is ready within 20 s.
  UpdateResult<void> hand_over(const HandoverContext& c, Transaction& t) {
    std::promise<UpdateResult<void>> done;
    auto outcome = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()),
                          hand_over_to_recovery_helper(c, *controller_, t),
                          [&done](std::exception_ptr, UpdateResult<void> r) { done.set_value(std::move(r)); });
    EXPECT_EQ(outcome.wait_for(20s), std::future_status::ready);
    return outcome.get();
  }

  TessilReleaseIdentity b_ = release("1.36.0", 'b');
  TessilReleaseIdentity a_ = release("1.35.2", 'a');
  Package target_;
  Package previous_;
  TestService service_;
  AsyncRuntime runtime_{2};
  // Optional so it can be emplaced in SetUp once data_dir_ is ready.
  std::optional<Controller> controller_;
  ExitRecorder app_;
  // Incremented from launch callbacks that may run on a runtime thread, hence atomic.
  std::atomic<int> launches_{0};
};

// The readiness file is saved holding 1 before the hand-over; the helper's shell writes 7 after
// 0.2 s, so success means the hand-over waited for a fresh answer and then asked for exit code 0.
TEST_F(HandoverTest, AutomaticUpdateWaitsForTheHelperThenExits) {
  Transaction t = prepared(target_, previous_);
  save(t);
  // Left by an earlier attempt: it must not count for this one.
  ASSERT_TRUE(save_helper_ready(helper_ready_path(data_dir_), 1));
  std::optional<os::ChildProcess> helper;
  auto result = hand_over(context([&](const std::filesystem::path& dir) -> UpdateResult<void> {
                            ++launches_;
                            // The hand-over must clear the old readiness file before launching, or
                            // the leftover would count as an answer.
                            EXPECT_FALSE(std::filesystem::exists(helper_ready_path(dir)));
                            auto ready = helper_ready_path(dir).string();
                            auto child = os::spawn_process(
                                "/bin/sh", {"-c", "sleep 0.2; printf 7 > '" + ready + "'"}, {});
                            if (child) helper = std::move(*child);
                            return {};
                          },
                                  // A shell started on a loaded machine can take well over half a second.
                                  10s),
                          t);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(app_.code(), 0);
  // Never acknowledged to the service, only marked.
  EXPECT_TRUE(service_.requests().empty());
  // load() re-reads the saved transaction, so the acknowledged flag was persisted and not only set
  // on t.
  EXPECT_TRUE(load()->acknowledged);
  EXPECT_EQ(load()->phase, P::Prepared);
  // Cleanup only: the shell may already have ended after writing its answer.
  if (helper) helper->kill_tree();
}

// The launch callback starts nothing, so no readiness file appears; the hand-over must wait at
// least the default 500 ms, fail with kHelperNotReady, request no exit and leave the phase
// Prepared.
TEST_F(HandoverTest, HelperThatNeverAnswersKeepsTheProgramRunning) {
  Transaction t = prepared(target_, previous_);
  save(t);
  auto start = std::chrono::steady_clock::now();
  auto result = hand_over(context([&](const std::filesystem::path&) -> UpdateResult<void> { return {}; }), t);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kHelperNotReady);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(app_.code());
  EXPECT_EQ(load()->phase, P::Prepared);
}

// Removing the previous release's retained installer must fail the hand-over before the launch
// callback is called at all, so the launch count stays 0 and no exit is requested.
TEST_F(HandoverTest, MissingInstallerStopsBeforeTheHelperStarts) {
  std::filesystem::remove(retained_installer_path(data_dir_, a_));
  Transaction t = prepared(target_, previous_);
  save(t);
  auto result = hand_over(context([&](const std::filesystem::path&) -> UpdateResult<void> {
                            ++launches_;
                            return {};
                          }),
                          t);
  ASSERT_FALSE(result);
  EXPECT_EQ(launches_, 0);
  EXPECT_FALSE(app_.code());
}

// A website request that is not yet acknowledged must be acknowledged first; when that fails the
// transaction ends Cancelled, no helper starts, and the desktop shows the update Failed with
// kWebsiteRequestRefused for 1.36.0.
TEST_F(HandoverTest, WebsiteRequestTheServiceRefusesIsCancelled) {
  Transaction t = prepared(target_, previous_);
  t.request_id = "r1";
  t.acknowledged = false;
  save(t);
  // Without a saved connection the acknowledgement cannot be sent at all.
  auto result = hand_over(context([&](const std::filesystem::path&) -> UpdateResult<void> {
                            ++launches_;
                            return {};
                          }),
                          t);
  ASSERT_FALSE(result);
  EXPECT_EQ(launches_, 0);
  EXPECT_EQ(load()->phase, P::Cancelled);
  DesktopState state = desktop_state(*controller_);
  EXPECT_EQ(state.update.status, UpdateStatus::Failed);
  EXPECT_EQ(state.update.error, std::string(kWebsiteRequestRefused));
  EXPECT_EQ(state.update.version, b_.version);
}

// The helper answers at once through the launch callback, so the failure can only come from the
// outbox, which must be flushed before the program may exit.
TEST_F(HandoverTest, OutboxThatCannotBeFlushedKeepsTheProgramOpenWithTheUpdateFailed) {
  Transaction t = prepared(target_, previous_);
  save(t);
  // Starts from Installing so the move to Failed below is visible.
  set_update_status(*controller_, UpdateStatus::Installing, b_.version, std::nullopt);
  {
    // Entries reach the outbox only while a pairing is saved.
    StateLock state = controller_->lock();
    Settings next = state->settings;
    next.pairing = Pairing{Connection{std::string(builtin_service_origin()), "orbits-pc", 50000, std::nullopt},
                           Uuid::new_v4()};
    ASSERT_TRUE(write_settings(data_dir_, *state, next));
  }
  // The outbox's folder is taken by a file, so the entry below cannot be stored.
  std::filesystem::remove_all(data_dir_ / "diagnostics");
  std::ofstream(data_dir_ / "diagnostics") << "occupied";
  log_info(*controller_->lock(), "Connection saved.");

  auto result = hand_over(context([&](const std::filesystem::path& dir) -> UpdateResult<void> {
                            ++launches_;
                            // Writes readiness synchronously, so the helper side is satisfied
                            // before the callback returns.
                            return save_helper_ready(helper_ready_path(dir), 1);
                          }),
                          t);
  ASSERT_FALSE(result);
  // The error text is not fixed; it must only match the update error and exactly one activity
  // entry.
  const std::string text = result.error().message;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(launches_, 1);
  EXPECT_FALSE(app_.code());
  {
    StateLock state = controller_->lock();
    EXPECT_EQ(state->update.status, UpdateStatus::Failed);
    EXPECT_EQ(state->update.error, text);
    EXPECT_EQ(state->update.version, b_.version);
    // The program stays open: collection is stopped, closing stays false and a fresh delivery task
    // runs to retry the outbox.
    EXPECT_EQ(state->collector, CollectorState::Stopped);
    EXPECT_FALSE(state->closing);
    EXPECT_TRUE(std::any_of(state->activity.begin(), state->activity.end(),
                            [&](const Diagnostic& d) { return d.message == text; }));
    // Only the one activity line: no update failure line besides it.
    EXPECT_EQ(std::count_if(state->activity.begin(), state->activity.end(),
                            [&](const Diagnostic& d) { return d.message.find(text) != std::string::npos; }),
              1);
    ASSERT_TRUE(state->delivery_task) << "delivery resumes";
    EXPECT_FALSE(state->delivery_task->finished());
  }
  // The transaction stays for a later step.
  EXPECT_EQ(load()->phase, P::Prepared);
  std::filesystem::remove(data_dir_ / "diagnostics");
}

}  // namespace
}  // namespace tessil::test
