/*
 * Tests the updater's control task: run_control_step, run_control_loop and handle_control_failure,
 * run against a scripted TestService with the results read back from the controller's desktop
 * state, the saved transaction, the inventory and the recorded requests. ControlTaskTest covers
 * steps with no saved connection, where nothing may reach the service. ControlStepTest saves a
 * connection whose token is sealed in a keyring session shared by the suite, publishes signed
 * releases and checks downloads, retained installers, transactions, reports, acknowledgements and
 * handover to the helper. Every step or loop is spawned on a strand of its own on a two-worker
 * runtime and awaited through a promise, and each TearDown shuts the runtime down before the base
 * fixture's teardown runs.
 */
#include "update/control_task.h"

#include "core/update/installation_fixture.h"
#include "desktop/app_handle.h"
#include "desktop/async_runtime.h"
#include "desktop/connection_save.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/update_ops.h"
#include "desktop/update_requests.h"
#include "support/control_answers.h"
#include "support/keyring_prompter.h"
#include "support/release_publisher.h"
#include "support/secret_service_session.h"
#include "support/test_service.h"
#include "update/handover.h"
#include "update/installer_cache.h"
#include "update/platform.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
using P = TransactionPhase;

// A request from the page, as the host commands send it; false when the queue
// refused it or did not take it in time.
bool send_request(boost::asio::any_io_executor executor, const UpdateRequestQueue& queue, bool install) {
  // Held in a shared_ptr so that the completion handler still owns the promise if this function
  // has already returned after the 5 s timeout.
  auto sent = std::make_shared<std::promise<bool>>();
  auto outcome = sent->get_future();
  // If queue.send throws, Asio hands the handler a value-initialised bool, so the promise still
  // receives false instead of being left unset.
  boost::asio::co_spawn(executor, queue.send(install), [sent](std::exception_ptr, bool ok) { sent->set_value(ok); });
  // A timeout gives false without calling get, so a queue that never answers cannot block the
  // test.
  return outcome.wait_for(5s) == std::future_status::ready && outcome.get();
}

// Fixture for steps with no saved connection: the controller is built with the updater key, and
// the service sees no requests unless a step makes one.
class ControlTaskTest : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    // Kept in an optional so it can be built only after InstallFixture::SetUp has prepared
    // data_dir_.
    controller_.emplace(new_controller(data_dir_, true, runtime_.executor()));
  }
  void TearDown() override {
    // The workers stop first, so no step still in flight runs while the base fixture tears down.
    runtime_.shutdown();
    InstallFixture::TearDown();
  }

  // Points a step at the scripted service with the fixture's key, with short timeouts so a failing
  // request ends well inside the test's own waits; the helper is never started, each launch is
  // only counted and reported as successful.
  ControlContext context() {
    UpdateService service{*Url::parse(service_.origin())};
    service.public_key = key_->public_key_base64();
    service.connect_timeout = 2s;
    service.total_timeout = 5s;
    return ControlContext{.service = std::move(service),
                          .data_dir = data_dir_,
                          .installation_id = Uuid::new_v4(),
                          .launch_helper = [this](const std::filesystem::path&) -> UpdateResult<void> {
                            ++launches_;
                            return {};
                          },
                          .interval = 60s};
  }

  bool send(const UpdateRequestQueue& queue, bool install) { return send_request(runtime_.executor(), queue, install); }

  // Each task runs on a strand of its own, as the program's tasks do: a step
  // races two operations at a time, and on two workers without a strand both
  // could complete at once while the race is still being set up.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The promise is local and captured by reference; that holds because get below blocks until
    // the handler has run.
    std::promise<T> done;
    auto outcome = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()), std::move(task),
                          [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
    // A timeout is recorded as a failure, but get still waits for the result, so the captured
    // promise outlives the handler.
    EXPECT_EQ(outcome.wait_for(20s), std::future_status::ready);
    return outcome.get();
  }

  TestService service_;
  // Two workers, which is why run and every spawn below use a strand of their own.
  AsyncRuntime runtime_{2};
  std::optional<Controller> controller_;
  // Atomic because launch_helper is called on a worker thread while the test thread reads it.
  std::atomic<int> launches_{0};
};

// Contrast with RejectedReportLeavesAnInstallationUnderWayAlone: a transaction only Prepared is
// cancelled, one Installing is kept.
TEST_F(ControlTaskTest, RejectedReportCancelsAPreparedTransaction) {
  // Without a saved connection no report can be made: the service would
  // refuse it, and a prepared transaction is given up.
  Transaction t = prepared(package("1.36.0", 'b'), package("1.35.2", 'a'));
  save(t);
  ControlCache cache;
  // The first check is due, so the step would report at once if it could.
  auto step = run(run_control_step(context(), *controller_, cache, true));
  ASSERT_FALSE(step);
  EXPECT_EQ(load()->phase, P::Cancelled);
  DesktopState state = desktop_state(*controller_);
  EXPECT_EQ(state.update.status, UpdateStatus::Failed);
  EXPECT_EQ(state.update.error, std::string(kControlRequestRejected));
  EXPECT_EQ(launches_, 0);
  // The rejection is decided before any request goes out.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ControlTaskTest, StepWithoutAConnectionLeavesAnInstallationUnderWayAlone) {
  Transaction t = prepared(package("1.36.0", 'b'), package("1.35.2", 'a'));
  // Installing means the helper is at work, so the step must not touch the transaction.
  t.phase = P::Installing;
  save(t);
  // The first argument clears the event-protected mark, so the later check shows that this step
  // set it again.
  set_recovery_status(*controller_, false, false, std::nullopt);
  // A snapshot of the whole Update, compared as a unit below so no field may change.
  auto before = desktop_state(*controller_).update;
  ControlCache cache;
  auto step = run(run_control_step(context(), *controller_, cache, true));
  EXPECT_TRUE(step);
  EXPECT_EQ(load()->phase, P::Installing);
  EXPECT_EQ(desktop_state(*controller_).update, before);
  EXPECT_TRUE(desktop_state(*controller_).event_protected);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ControlTaskTest, TaskEndsWhenTheQueueCloses) {
  UpdateRequestQueue queue(runtime_.executor());
  // take_receiver yields an optional; the loop gets the receiver, and the queue keeps the sending
  // side.
  auto receiver = queue.take_receiver();
  ASSERT_TRUE(receiver);
  std::promise<void> ended;
  auto done = ended.get_future();
  // The first tick runs a step at once; without a connection it only marks
  // the event protected.
  set_recovery_status(*controller_, false, false, std::nullopt);
  // The 0 ms delay makes the first tick run at once.
  boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()),
                        run_control_loop(context(), *controller_, std::move(*receiver), 0ms),
                        [&ended](std::exception_ptr) { ended.set_value(); });
  // Waits for the first tick's step to finish before closing, so the close ends a loop that is
  // already running.
  ASSERT_TRUE(eventually([&] { return desktop_state(*controller_).event_protected; }));
  // Closing the queue must end the loop; the 10 s wait below fails the test if it keeps running.
  queue.close();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(ControlTaskTest, WithoutASavedConnectionStepsWaitQuietlyForOne) {
  // A build with the updater key starts "idle", one without it "disabled".
  // Until a connection is saved there is nothing to report with: that is no
  // failure to show or to log, however many steps run meanwhile.
  for (bool with_key : {true, false}) {
    SCOPED_TRACE(with_key ? "with the updater key" : "without the updater key");
    // A controller per case, because the updater key is fixed when the controller is built.
    Controller controller = new_controller(data_dir_, with_key, runtime_.executor());
    ControlContext quiet = context();
    // The key is cleared in the context as well, matching a build without one.
    if (!with_key) quiet.service.public_key.clear();
    UpdateRequestQueue queue(runtime_.executor());
    auto receiver = queue.take_receiver();
    ASSERT_TRUE(receiver);
    std::promise<void> ended;
    auto done = ended.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()),
                          run_control_loop(quiet, controller, std::move(*receiver), 0ms),
                          [&ended](std::exception_ptr) { ended.set_value(); });
    // A step without a connection keeps the event protected: clearing the mark
    // and seeing it come back shows that a step has run.
    for (bool install : {false, true, false}) {
      set_recovery_status(controller, false, false, std::nullopt);
      // True only once the queue took the request within 5 s.
      ASSERT_TRUE(send(queue, install));
      ASSERT_TRUE(eventually([&] { return desktop_state(controller).event_protected; }));
    }
    queue.close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    DesktopState state = desktop_state(controller);
    // However many steps ran, the status stays as built: idle or disabled, with no version and no
    // error.
    EXPECT_EQ(state.update,
              (Update{with_key ? UpdateStatus::Idle : UpdateStatus::Disabled, std::nullopt, std::nullopt}));
    // gtest streams the message only when the expectation fails, so front() is reached only when
    // diagnostics is not empty.
    EXPECT_TRUE(state.diagnostics.empty()) << state.diagnostics.front().message;
    EXPECT_TRUE(service_.requests().empty());
  }
}

TEST_F(ControlTaskTest, FailedStepShowsItsTextOnlyWhenNothingElseExplainsTheState) {
  // Each row sets a transaction phase (or none), recovery readiness and a page status, and says
  // whether the failure text should replace the status.
  const struct {
    const char* name;
    std::optional<P> phase;
    bool recovery_ready;
    UpdateStatus status;
    bool shown;
  } cases[] = {
      {"recovery not ready", std::nullopt, false, UpdateStatus::Current, true},
      {"recovery ready and nothing in flight", std::nullopt, true, UpdateStatus::Current, false},
      {"recovery ready while checking", std::nullopt, true, UpdateStatus::Checking, true},
      {"recovery ready while downloading", std::nullopt, true, UpdateStatus::Downloading, true},
      {"recovery ready while installing", std::nullopt, true, UpdateStatus::Installing, true},
      {"transaction prepared", P::Prepared, false, UpdateStatus::Installing, false},
      {"transaction rolling back", P::RollingBack, false, UpdateStatus::Reconnecting, false},
      {"transaction ended", P::Complete, true, UpdateStatus::Downloading, true},
      // Nothing can be updated in a build without the updater key, so a failed
      // report is no update failure: the page keeps "Updates unavailable".
      {"build without the updater key", std::nullopt, false, UpdateStatus::Disabled, false},
  };
  // handle_control_failure is given this error directly, without a step producing it.
  const UpdateError error = update_error("The Tessil control connection is unavailable.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Any transaction from the previous row is removed; the error code is ignored because the
    // first row has none to remove.
    std::filesystem::remove(transaction_path(data_dir_), ec);
    // Rows without a phase run with no transaction at all.
    if (c.phase) save(transaction(*c.phase));
    // The mark is cleared here, so the expectation that it is set afterwards shows that
    // handle_control_failure sets it in every row.
    set_recovery_status(*controller_, false, c.recovery_ready, std::string("1.35.2"));
    // The version is set so that each row can check it survives, whether or not the text is shown.
    set_update_status(*controller_, c.status, std::string("1.36.0"), std::nullopt);
    handle_control_failure(context(), *controller_, error);
    DesktopState state = desktop_state(*controller_);
    EXPECT_TRUE(state.event_protected);
    EXPECT_EQ(state.recovery_ready, c.recovery_ready);
    // Readiness, the last good version and the version are left as they were in every row; only
    // the status and the error may change.
    EXPECT_EQ(state.last_good_version, "1.35.2");
    EXPECT_EQ(state.update.version, "1.36.0");
    // Shown means the status turns Failed and carries the error's own message; otherwise the
    // status stays and no error is set.
    if (c.shown) {
      EXPECT_EQ(state.update.status, UpdateStatus::Failed);
      EXPECT_EQ(state.update.error, error.message);
    } else {
      EXPECT_EQ(state.update.status, c.status);
      EXPECT_FALSE(state.update.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Steps that report to a live service with a saved, sealed token.

constexpr std::string_view kStepControlPath = "/api/v1/tessil/control";
// Saved with the connection in SetUp; reports are checked for it as their bearer token.
constexpr std::string_view kStepToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
// The server time the answers carry, used as the expiry of a command that is already no longer
// live.
constexpr std::string_view kStepServerTime = kControlServerTime;
// Small shell scripts stand in for installers; their sizes become the Package sizes compared
// below.
const std::string kStepRunningInstaller = "#!/bin/sh\n# the running release's installer\nexit 0\n";
const std::string kStepTargetInstaller = "#!/bin/sh\n# the offered release's installer\nexit 0\n";

// The shell as a step sees it: it records the exit it is asked for.
class StepExitShell final : public AppHandle {
 public:
  void exit(int code) override { code_ = code; }
  // Runs the task at once on the calling thread, so anything a step posts has happened when it
  // returns.
  void post(std::function<void()> task) override { task(); }
  WindowHandle* window(std::string_view) override { return nullptr; }
  std::optional<int> code() const {
    int c = code_;
    return c < 0 ? std::nullopt : std::optional<int>(c);
  }
  void forget() { code_ = -1; }

 protected:
  // State storage always refuses and finds nothing.
  bool put_state(std::type_index, std::shared_ptr<void>) override { return false; }
  std::shared_ptr<void> find_state(std::type_index) const override { return nullptr; }

 private:
  // Atomic because exit may be called on a worker thread while the test thread reads code().
  std::atomic<int> code_{-1};
};

// Fixture with a saved connection, a published running release and a staged helper, so that a step
// can report, verify the baseline, download, prepare and hand over.
class ControlStepTest : public InstallFixture {
 protected:
  // One keyring session for the whole suite; release() leaves the static pointer as its owner
  // until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    std::string error;
    keyring_ = SecretServiceSession::start(&error).release();
    // A failed start is reported once here, and the ASSERT in SetUp then stops each test early.
    EXPECT_NE(keyring_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }

  void SetUp() override {
    // Checked before the base SetUp, so nothing is built when the keyring is unavailable.
    ASSERT_NE(keyring_, nullptr);
    InstallFixture::SetUp();
    Settings current;
    // Transactions the step prepares copy this flag, which NewerOfferedRelease... checks as
    // collection_requested.
    current.collection_requested = true;
    SaveConnection entered{Connection{std::string(builtin_service_origin()), "orbits-pc", 50000, std::nullopt},
                           std::string(kStepToken)};
    // Saves the settings and the token together; every later step reads the token back through the
    // controller.
    auto saved = save_connection_settings(data_dir_, current, entered);
    ASSERT_TRUE(saved) << saved.error().text;
    // The controller is built only after the connection has been saved.
    controller_.emplace(new_controller(data_dir_, true, runtime_.executor()));
    publisher_.emplace(service_, *key_);
    // The running release is published as well, so the step can fetch and verify its manifest as
    // the baseline; its signature is kept for running_package.
    running_signature_ = publisher_->publish(running_, kStepRunningInstaller);
    // This build's helper copy counts as staged: copying the test program each time only costs time.
    std::filesystem::create_directories(recovery());
    // A helper file named after the running build's source hash counts as already staged, so the
    // step does not copy the test program.
    std::ofstream(recovery() / ("helper-" + running_.source_sha + ".exe")) << "staged";
    auto launch = [this](const std::filesystem::path& dir) -> UpdateResult<void> {
      ++launches_;
      // Writing the helper-ready file ends the step's wait for the helper, which
      // helper_ready_limit bounds at 2 s.
      return save_helper_ready(helper_ready_path(dir), 1);
    };
    // The context carries app_, so a handover's exit request is recorded by StepExitShell.
    context_.emplace(ControlContext{.service = publisher_->update_service(),
                                    .data_dir = data_dir_,
                                    .installation_id = Uuid::new_v4(),
                                    .app = &app_,
                                    .launch_helper = launch,
                                    .interval = 60s,
                                    .helper_ready_limit = 2s});
  }
  void TearDown() override {
    runtime_.shutdown();
    InstallFixture::TearDown();
  }

  // Like ControlTaskTest::run; the by-reference capture holds because get waits for the handler.
  UpdateResult<void> step(ControlCache& cache, bool first_check_due) {
    std::promise<UpdateResult<void>> done;
    auto outcome = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()),
                          run_control_step(*context_, *controller_, cache, first_check_due),
                          [&done](std::exception_ptr, UpdateResult<void> r) { done.set_value(std::move(r)); });
    EXPECT_EQ(outcome.wait_for(20s), std::future_status::ready);
    return outcome.get();
  }
  // One string per outcome, so a table row can compare success and each known error message the
  // same way.
  static std::string outcome_text(const UpdateResult<void>& r) { return r ? "ok" : r.error().message; }

  // Runs the task over `queue`, its first tick at once; ready once the task has ended.
  std::future<void> run_loop(UpdateRequestQueue& queue) {
    // value() throws if the receiver was already taken, so each queue is run by one loop only.
    auto receiver = queue.take_receiver();
    // Shared so that the handler owns the promise even after the returned future is dropped.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    auto loop = run_control_loop(*context_, *controller_, std::move(receiver.value()), 0ms);
    boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()), std::move(loop),
                          [ended](std::exception_ptr) { ended->set_value(); });
    return done;
  }

  // Sets the standing answer to control POSTs; calling it again replaces the previous answer.
  void answer(const std::string& json) {
    service_.on("POST", std::string(kStepControlPath), ScriptedResponse::json(200, json));
  }
  std::vector<RecordedRequest> control_requests() const {
    // Only control reports are kept; manifest and installer fetches to the same service are left
    // out.
    std::vector<RecordedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.path() == kStepControlPath) out.push_back(r);
    }
    return out;
  }
  std::size_t manifest_fetches(const TessilReleaseIdentity& release) const {
    std::size_t n = 0;
    // The bool adds one for each request to the release's manifest path.
    for (auto& r : service_.requests()) n += r.path() == publisher_->manifest_path(release);
    return n;
  }
  // The running release as the inventory records it: identity, signature from SetUp and script
  // size.
  Package running_package() const {
    return Package{running_, running_signature_, kStepRunningInstaller.size()};
  }

  static inline SecretServiceSession* keyring_ = nullptr;
  TestService service_;
  std::optional<ReleasePublisher> publisher_;
  AsyncRuntime runtime_{2};
  std::optional<Controller> controller_;
  StepExitShell app_;
  // Atomic for the same reason as in ControlTaskTest: launch runs on a worker thread.
  std::atomic<int> launches_{0};
  std::optional<ControlContext> context_;
  // running_ is this build's own identity; target_ is newer and older_ older than the versions the
  // tests compare against.
  const TessilReleaseIdentity running_ = current_release_identity();
  const TessilReleaseIdentity target_ = release_identity("1.36.0", 'b');
  const TessilReleaseIdentity older_ = release_identity("1.30.0", 'c');
  std::string running_signature_;
};

TEST_F(ControlStepTest, NewerOfferedReleaseIsFetchedVerifiedRecordedAndHandedOver) {
  // An installer of some older release, left from before: not one the step keeps.
  retain(older_, "exit 0");
  const std::string signature = publisher_->publish(target_, kStepTargetInstaller);
  // An event that is clear and an offered newer release: the automatic path with nothing holding
  // it.
  answer(control_answer_json("clear", target_));
  ControlCache cache;
  auto result = step(cache, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  // Exit code 0 was requested after the helper launch.
  EXPECT_EQ(app_.code(), 0);

  // The baseline: the running release's installer, retained and recorded as last good.
  const Package target_package{target_, signature, kStepTargetInstaller.size()};
  // The baseline is written to the inventory on disk and kept in the cache, so later steps need
  // not verify it again.
  EXPECT_EQ(load_inventory(data_dir_).last_good, running_package());
  ASSERT_TRUE(cache.verified_inventory);
  EXPECT_EQ(cache.verified_inventory->last_good, running_package());
  // The cache keeps the downloaded package as well.
  EXPECT_EQ(cache.downloaded_package, target_package);
  EXPECT_TRUE(verify_retained_installer(data_dir_, target_package, key_->public_key_base64()));
  EXPECT_TRUE(std::filesystem::exists(retained_installer_path(data_dir_, running_)));
  // The running release's installer is kept and the older leftover is gone.
  EXPECT_FALSE(std::filesystem::exists(retained_installer_path(data_dir_, older_)));

  auto t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->phase, P::Prepared);
  EXPECT_EQ(t->target, target_package);
  EXPECT_EQ(t->previous, running_package());
  EXPECT_TRUE(t->collection_requested);
  EXPECT_EQ(std::optional<std::filesystem::path>(t->executable), os::current_executable());
  // An automatic update carries no request id and no rollback command.
  EXPECT_FALSE(t->request_id);
  EXPECT_FALSE(t->rollback_command);
  // Marked acknowledged even though no acknowledgement goes out: both reports below carry a null
  // one.
  EXPECT_TRUE(t->acknowledged);
  EXPECT_FALSE(t->recovery_attempted);
  // The transaction holds the connection exactly as retain_connection_for_update gives it,
  // including a credential that is not empty.
  auto retained = retain_connection_for_update(*controller_);
  ASSERT_TRUE(retained);
  EXPECT_EQ(t->settings, retained->settings);
  EXPECT_EQ(t->credential_file, retained->credential_file);
  ASSERT_TRUE(t->credential);
  EXPECT_EQ(t->credential, retained->credential);
  EXPECT_FALSE(t->credential->empty());

  // The first report and the one right before installing, both with the token;
  // the automatic update is never acknowledged.
  auto reports = control_requests();
  // The first report and the one right before installing; neither manifest nor installer fetches
  // are counted.
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kStepToken));
    EXPECT_NE(r.body.find(R"("acknowledgement":null)"), std::string::npos) << r.body;
  }
  // The installer is downloaded once.
  EXPECT_EQ(publisher_->installer_downloads(target_), 1u);

  DesktopState state = desktop_state(*controller_);
  EXPECT_EQ(state.update.status, UpdateStatus::Installing);
  EXPECT_EQ(state.update.version, target_.version);
  EXPECT_FALSE(state.update.error);
  EXPECT_TRUE(state.recovery_ready);
  EXPECT_EQ(state.last_good_version, running_.version);
  // A clear answer leaves the event unprotected.
  EXPECT_FALSE(state.event_protected);
}

TEST_F(ControlStepTest, StepsThatEndWithoutInstallingLeaveTheirStateForThePage) {
  publisher_->publish(target_, kStepTargetInstaller);
  const std::string not_live = control_command_json("update", target_, kStepServerTime);
  // Each row gives an optional preparation, the answer, whether the first check is due, the
  // expected outcome and the page state the step leaves; none may end with a prepared transaction.
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string answer;
    bool due = true;
    std::string outcome = "ok";
    UpdateStatus status;
    std::optional<std::string> version;
    bool recovery_ready = true;
    std::optional<std::string> last_good;
  } cases[] = {
      {"within the first 30 s", {}, control_answer_json("clear", target_), false, "ok", UpdateStatus::Reconnecting,
       std::nullopt, false, std::nullopt},
      {"offered release is the running one", {}, control_answer_json("clear", running_), true, "ok",
       UpdateStatus::Current, running_.version, true, running_.version},
      {"command expiring at the server time is no command", {}, control_answer_json("clear", std::nullopt, not_live),
       true, "ok", UpdateStatus::Current, running_.version, true, running_.version},
      {"protected event holds an automatic update", {}, control_answer_json("protected", target_), true, "ok",
       UpdateStatus::WaitingForEventEnd, target_.version, true, running_.version},
      {"unknown protection holds it too", {}, control_answer_json("unknown", target_), true, "ok",
       UpdateStatus::WaitingForEventEnd, target_.version, true, running_.version},
      {"automatic target that failed here",
       [&] { ASSERT_TRUE(save_inventory(data_dir_, Inventory{.failed = target_})); },
       control_answer_json("clear", target_), true, std::string(kReleaseQuarantined), UpdateStatus::Current,
       running_.version, true, running_.version},
      {"rollback to a release not retained", {},
       control_answer_json("clear", std::nullopt, control_command_json("rollback", older_)), true,
       std::string(kRollbackNotRetained), UpdateStatus::Idle, std::nullopt, true, running_.version},
      {"relaunch under the helper's supervision",
       [&] {
         Transaction t = prepared(package(target_.version, 'b'), package(older_.version, 'c'));
         t.phase = P::Starting;
         save(t);
       },
       control_answer_json("clear", target_), false, "ok", UpdateStatus::Reconnecting, running_.version, true,
       older_.version},
  };
  // Each row starts from no transaction, no inventory, an Idle status and recovery marked
  // protected and not ready, so each expectation shows what that row's step set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(transaction_path(data_dir_), ec);
    std::filesystem::remove(inventory_path(data_dir_), ec);
    set_update_status(*controller_, UpdateStatus::Idle, std::nullopt, std::nullopt);
    set_recovery_status(*controller_, true, false, std::nullopt);
    if (c.prepare) c.prepare();
    answer(c.answer);
    ControlCache cache;
    // A fresh cache per row, so no baseline or package carries over between rows.
    EXPECT_EQ(outcome_text(step(cache, c.due)), c.outcome);
    DesktopState state = desktop_state(*controller_);
    EXPECT_EQ(state.update.status, c.status);
    EXPECT_EQ(state.update.version, c.version);
    // No row leaves an error on the page, not even the rows whose step fails.
    EXPECT_FALSE(state.update.error);
    EXPECT_EQ(state.recovery_ready, c.recovery_ready);
    EXPECT_EQ(state.last_good_version, c.last_good);
    auto t = load();
    // A Starting transaction may remain, but none is left Prepared.
    EXPECT_TRUE(!t || t->phase != P::Prepared);
  }
  // Across all rows, no helper was launched and no exit was requested.
  EXPECT_EQ(launches_, 0);
  EXPECT_FALSE(app_.code());
}

TEST_F(ControlStepTest, ReleaseRolledBackHereAndStillOfferedLeavesTheRunningVersionRecovered) {
  // The helper rolled the offered release back: the transaction ended
  // "recovered" and the release is quarantined, while the service goes on
  // offering it.
  Transaction t = prepared(package(target_.version, 'b'), running_package());
  // Recovered: the helper put the running release back.
  t.phase = P::Recovered;
  save(t);
  // The inventory marks the target as failed, which quarantines it.
  ASSERT_TRUE(save_inventory(data_dir_, Inventory{.failed = target_}));
  answer(control_answer_json("clear", target_));
  // The steps of the first seconds after the relaunch wait for readiness.
  ControlCache cache;
  // With the first check not due, the step only waits for readiness.
  ASSERT_EQ(outcome_text(step(cache, false)), "ok");
  ASSERT_EQ(desktop_state(*controller_).update.status, UpdateStatus::Reconnecting);

  // One step once the first check is due, with the task's handling of its
  // failure: the status says the running version came back, with no error,
  // so the check is offered again.
  auto quarantined = step(cache, true);
  // Once the check is due, the offer is refused as quarantined.
  ASSERT_EQ(outcome_text(quarantined), kReleaseQuarantined);
  // Called as the task would call it after the failed step.
  handle_control_failure(*context_, *controller_, quarantined.error());
  DesktopState state = desktop_state(*controller_);
  // Recovered with the running version and no error, not Failed.
  EXPECT_EQ(state.update, (Update{UpdateStatus::Recovered, running_.version, std::nullopt}));
  EXPECT_TRUE(state.recovery_ready);
  // No diagnostic line contains the word "failed".
  for (const auto& line : state.diagnostics) EXPECT_EQ(line.message.find("failed"), std::string::npos) << line.message;

  // The service hears it from the next report on, with the release that failed here.
  ASSERT_EQ(outcome_text(step(cache, true)), kReleaseQuarantined);
  auto reports = control_requests();
  ASSERT_FALSE(reports.empty());
  // The last report is parsed to read its report object.
  auto report = boost::json::parse(reports.back().body).at("report");
  // Walks nested keys and yields "(none)" where any key is missing or the value is no string, so a
  // missing field fails as a mismatch instead of throwing.
  auto text = [&](std::initializer_list<const char*> keys) {
    const boost::json::value* v = &report;
    for (const char* key : keys) v = v->is_object() ? v->as_object().if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : std::string("(none)");
  };
  EXPECT_EQ(text({"status"}), "recovered");
  EXPECT_EQ(text({"failed_release", "version"}), target_.version);
  EXPECT_EQ(text({"installed", "version"}), running_.version);
  // The quarantined target is never downloaded and no helper is launched.
  EXPECT_EQ(publisher_->installer_downloads(target_), 0u);
  EXPECT_EQ(launches_, 0);
}

TEST_F(ControlStepTest, RejectedReportLeavesAnInstallationUnderWayAlone) {
  Transaction t = prepared(package(target_.version, 'b'), running_package());
  t.phase = P::Installing;
  save(t);
  // Every control report gets 403.
  service_.on("POST", std::string(kStepControlPath), ScriptedResponse::json(403, R"({"error":"forbidden"})"));
  ControlCache cache;
  auto rejected = step(cache, true);
  ASSERT_EQ(outcome_text(rejected), kControlRequestRejected);
  // A rejected report leaves an Installing transaction as it was.
  EXPECT_EQ(load()->phase, P::Installing);
  // The task's failure handling shows nothing while the helper works.
  auto before = desktop_state(*controller_).update;
  handle_control_failure(*context_, *controller_, rejected.error());
  EXPECT_EQ(desktop_state(*controller_).update, before);
  EXPECT_TRUE(desktop_state(*controller_).event_protected);
}

TEST_F(ControlStepTest, BuildWithoutAnUpdaterKeyOnlyReports) {
  // A key of only whitespace counts as no key.
  context_->service.public_key = " \n";
  answer(control_answer_json("clear", target_));
  ControlCache cache;
  EXPECT_EQ(outcome_text(step(cache, true)), "ok");
  // Just the report: no manifest, installer or baseline request follows.
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_FALSE(desktop_state(*controller_).event_protected);
  // The offer in the answer changes nothing on the page: the status stays Idle and no baseline is
  // kept in the cache.
  EXPECT_EQ(desktop_state(*controller_).update.status, UpdateStatus::Idle);
  EXPECT_FALSE(cache.verified_inventory);
}

TEST_F(ControlStepTest, WebsiteUpdateToAReleaseThatFailedHereIsAcknowledgedAndHandedOver) {
  // The target failed here earlier, which would stop an automatic update but not a website
  // command.
  ASSERT_TRUE(save_inventory(data_dir_, Inventory{.failed = target_}));
  const std::string signature = publisher_->publish(target_, kStepTargetInstaller);
  // A website command installs even while the event is protected.
  answer(control_answer_json("protected", std::nullopt, control_command_json("update", target_)));
  ControlCache cache;
  auto result = step(cache, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(app_.code(), 0);
  auto t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, (Package{target_, signature, kStepTargetInstaller.size()}));
  EXPECT_EQ(t->request_id, "r1");
  EXPECT_FALSE(t->rollback_command);
  EXPECT_TRUE(t->acknowledged);
  auto reports = control_requests();
  // Three reports: the initial one, one before installing, and a third carrying the
  // acknowledgement.
  ASSERT_EQ(reports.size(), 3u);
  // The acknowledgement pairs the request id with the transaction's own id as the attempt id.
  EXPECT_NE(reports[2].body.find(R"("acknowledgement":{"request_id":"r1","attempt_id":")" + t->id.hyphenated() +
                                 R"("})"),
            std::string::npos)
      << reports[2].body;
  // The failed entry is kept in the inventory.
  EXPECT_EQ(load_inventory(data_dir_).failed, target_);
}

TEST_F(ControlStepTest, RollbackToTheRetainedReleaseNeedsNoDownload) {
  // The running release is last good, an older one is retained for rollback.
  Package older = retain(older_, "exit 0");
  // The running release is recorded as last good and the older one as the rollback release, both
  // with retained installers.
  ASSERT_TRUE(save_inventory(data_dir_, Inventory{.last_good = retain(running_, "exit 0"), .rollback = older}));
  // The rollback command is carried out although the event is protected and another release is
  // offered.
  answer(control_answer_json("protected", target_, control_command_json("rollback", older_)));
  ControlCache cache;
  auto result = step(cache, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  auto t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, older);
  EXPECT_EQ(t->previous.release, running_);
  // A rollback transaction: target the retained older package, previous the running release, with
  // the command's request id.
  EXPECT_TRUE(t->rollback_command);
  EXPECT_EQ(t->request_id, "r1");
  // The page's last good version moves to the rollback target.
  EXPECT_EQ(desktop_state(*controller_).last_good_version, older_.version);
  // Every request goes to the control path: no manifest and no installer is fetched.
  for (const auto& r : service_.requests()) EXPECT_EQ(r.path(), kStepControlPath) << r.target;
}

TEST_F(ControlStepTest, PreparedTransactionIsHandedOverByTheFirstStep) {
  Transaction t = prepared(retain(target_, "exit 0"), retain(running_, "exit 0"));
  // Stale values: the step must refresh them from the current connection and settings before
  // handover.
  t.collection_requested = false;
  t.settings = boost::json::object{};
  save(t);
  // The answer offers nothing and carries no command.
  answer(control_answer_json("clear", std::nullopt));
  ControlCache cache;
  // The first check is not yet due, yet the prepared transaction is still handed over.
  auto result = step(cache, false);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(app_.code(), 0);
  // Refreshed with the connection and the collection request as they stand now.
  auto now = load();
  ASSERT_TRUE(now);
  // The same transaction, refreshed in place and still Prepared.
  EXPECT_EQ(now->id, t.id);
  EXPECT_EQ(now->phase, P::Prepared);
  EXPECT_TRUE(now->collection_requested);
  auto retained = retain_connection_for_update(*controller_);
  ASSERT_TRUE(retained);
  EXPECT_EQ(now->settings, retained->settings);
  EXPECT_EQ(now->credential, retained->credential);
  // Before the first check: no baseline work, one report only.
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_FALSE(cache.verified_inventory);
}

TEST_F(ControlStepTest, AutomaticPreparedTransactionYieldsToALiveWebsiteCommand) {
  // An automatic transaction to the older release, already prepared.
  Transaction automatic = prepared(retain(older_, "exit 0"), retain(running_, "exit 0"));
  save(automatic);
  const std::string signature = publisher_->publish(target_, kStepTargetInstaller);
  // A live website command for the target takes its place.
  answer(control_answer_json("clear", std::nullopt, control_command_json("update", target_)));
  ControlCache cache;
  auto result = step(cache, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  auto t = load();
  ASSERT_TRUE(t);
  // A new transaction replaces the automatic one.
  EXPECT_NE(t->id, automatic.id);
  EXPECT_EQ(t->request_id, "r1");
  EXPECT_EQ(t->target, (Package{target_, signature, kStepTargetInstaller.size()}));
}

TEST_F(ControlStepTest, WebsiteRequestGoneBeforeInstallingFailsAfterTheDownloadAndKeepsThePackage) {
  const std::string signature = publisher_->publish(target_, kStepTargetInstaller);
  const std::string live = control_answer_json("clear", std::nullopt, control_command_json("update", target_));
  // Only the first report gets the live command; the standing answer set next has none, so the
  // report right before installing sees the request gone.
  service_.queue("POST", std::string(kStepControlPath), ScriptedResponse::json(200, live));
  answer(control_answer_json("clear", target_));
  ControlCache cache;
  // The step fails only after the download has finished.
  EXPECT_EQ(outcome_text(step(cache, true)), kWebsiteRequestChanged);
  // The downloaded package is kept in the cache.
  EXPECT_EQ(cache.downloaded_package, (Package{target_, signature, kStepTargetInstaller.size()}));
  // No transaction is left, no helper runs and the controller's current action is back to None.
  EXPECT_FALSE(load());
  EXPECT_EQ(launches_, 0);
  EXPECT_EQ(controller_->lock()->action, CurrentAction::None);
}

TEST_F(ControlStepTest, UpdateHeldForTheEventUsesItsCachedPackageOnceTheEventEnds) {
  publisher_->publish(target_, kStepTargetInstaller);
  // The first step downloads the target and holds it for the protected event.
  answer(control_answer_json("protected", target_));
  ControlCache cache;
  ASSERT_EQ(outcome_text(step(cache, true)), "ok");
  ASSERT_EQ(desktop_state(*controller_).update.status, UpdateStatus::WaitingForEventEnd);
  EXPECT_EQ(launches_, 0);

  // The second step, with the same cache, installs once the event is clear.
  answer(control_answer_json("clear", target_));
  auto result = step(cache, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  // One manifest fetch and one download across both steps: the second step used the cached
  // package.
  EXPECT_EQ(manifest_fetches(target_), 1u);
  EXPECT_EQ(publisher_->installer_downloads(target_), 1u);
  // The baseline was verified once, by the first step.
  EXPECT_EQ(manifest_fetches(running_), 1u);
}

TEST_F(ControlStepTest, WebsiteRequestIsAcknowledgedAgainAfterTheServiceWasUnreachable) {
  const std::string signature = publisher_->publish(target_, kStepTargetInstaller);
  // Reports without an acknowledgement always get the live command; the one acknowledging it gets
  // acknowledgement_status.
  const std::string live = control_answer_json("clear", std::nullopt, control_command_json("update", target_));
  // Atomic because the handler runs on the service's thread while the test changes the value.
  std::atomic<unsigned> acknowledgement_status{503};
  service_.on("POST", std::string(kStepControlPath), [&](const RecordedRequest& r) {
    if (r.body.find(R"("acknowledgement":null)") != std::string::npos) return ScriptedResponse::json(200, live);
    return ScriptedResponse::json(acknowledgement_status, live);
  });
  ControlCache cache;
  // The 503 makes the acknowledging report fail as an unavailable connection.
  EXPECT_EQ(outcome_text(step(cache, true)), "The Tessil control connection is unavailable.");
  EXPECT_EQ(launches_, 0);
  auto t = load();
  ASSERT_TRUE(t);
  // The transaction stays Prepared but unacknowledged, with its request id, and the current action
  // is back to None.
  EXPECT_EQ(t->phase, P::Prepared);
  EXPECT_FALSE(t->acknowledged);
  EXPECT_EQ(t->request_id, "r1");
  EXPECT_EQ(controller_->lock()->action, CurrentAction::None);

  // The next step hands the same transaction over and acknowledges it now.
  acknowledgement_status = 200;
  auto result = step(cache, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launches_, 1);
  auto now = load();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, t->id);
  EXPECT_TRUE(now->acknowledged);
  EXPECT_EQ(now->target, (Package{target_, signature, kStepTargetInstaller.size()}));
  std::size_t acknowledgements = 0;
  const std::string acknowledgement =
      R"("acknowledgement":{"request_id":"r1","attempt_id":")" + t->id.hyphenated() + R"("})";
  for (const auto& r : control_requests()) acknowledgements += r.body.find(acknowledgement) != std::string::npos;
  // Two: the one refused in the first step and the one accepted now, both naming the same attempt.
  EXPECT_EQ(acknowledgements, 2u);
}

TEST_F(ControlStepTest, WebsiteRequestTheServiceNoLongerAcceptsIsCancelled) {
  publisher_->publish(target_, kStepTargetInstaller);
  const std::string live = control_answer_json("clear", std::nullopt, control_command_json("update", target_));
  service_.on("POST", std::string(kStepControlPath), [&](const RecordedRequest& r) {
    if (r.body.find(R"("acknowledgement":null)") != std::string::npos) return ScriptedResponse::json(200, live);
    // Reports that acknowledge get 409.
    return ScriptedResponse::json(409, R"({"error":"conflict"})");
  });
  ControlCache cache;
  // A refused acknowledgement is a rejected request: the transaction is cancelled, nothing is
  // launched, and the page shows the refusal with the target's version.
  EXPECT_EQ(outcome_text(step(cache, true)), kControlRequestRejected);
  EXPECT_EQ(launches_, 0);
  EXPECT_EQ(load()->phase, P::Cancelled);
  DesktopState state = desktop_state(*controller_);
  EXPECT_EQ(state.update.status, UpdateStatus::Failed);
  EXPECT_EQ(state.update.error, std::string(kWebsiteRequestRefused));
  EXPECT_EQ(state.update.version, target_.version);
}

TEST_F(ControlStepTest, RequestsSentDuringAStepEachGetAStepOfTheirOwnAfterIt) {
  // Without an updater key a step is one report; each report takes 300 ms.
  context_->service.public_key.clear();
  // The service handler runs on its own thread, so arrival times are appended under this mutex.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  ScriptedResponse slow = ScriptedResponse::json(200, control_answer_json("clear", std::nullopt));
  slow.delay = 300ms;
  service_.on("POST", std::string(kStepControlPath), [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    return slow;
  });
  UpdateRequestQueue queue(runtime_.executor());
  // The loop's first tick runs at once and makes the first report.
  auto loop_done = run_loop(queue);
  // The first tick's step is under way: two requests arrive meanwhile.
  ASSERT_TRUE(service_.wait_for_requests(1, 10s));
  // Each send returns once the queue has taken the request, while the step is still running.
  for (bool install : {false, true}) EXPECT_TRUE(send_request(runtime_.executor(), queue, install));
  // Waits for the two steps the requests cause.
  ASSERT_TRUE(service_.wait_for_requests(3, 10s));
  queue.close();
  ASSERT_EQ(loop_done.wait_for(10s), std::future_status::ready);
  // Locked again before reading, as the handler may still be running.
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 3u);
  // One step at a time: each report waits for the one before it to be answered.
  for (std::size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 300ms) << i;
}

// The keyring is locked, as after an automatic sign-in, and the person at the
// desktop answers its prompt only when the test says so.
class ControlStepLockedKeyringTest : public ControlStepTest {
 protected:
  void SetUp() override {
    std::string error;
    locked_keyring_ = SecretServiceSession::start(&error);
    ASSERT_TRUE(locked_keyring_) << error;
    // Run inside ASSERT_NO_FATAL_FAILURE so that a failed base SetUp stops this one too.
    ASSERT_NO_FATAL_FAILURE(ControlStepTest::SetUp());
    // Replaces the base controller with one that is also given the runtime's blocking executor.
    controller_.emplace(new_controller(data_dir_, true, runtime_.executor(), runtime_.blocking_executor()));
    // The prompter holds each prompt until the test answers it.
    prompter_ = KeyringPrompter::start_holding(*locked_keyring_, &error);
    ASSERT_TRUE(prompter_) << error;
    ASSERT_TRUE(locked_keyring_->lock_login_keyring());
  }
  void TearDown() override {
    // The base teardown shuts the runtime down first, so no step is left waiting on the prompter
    // or the session when they are reset.
    ControlStepTest::TearDown();
    prompter_.reset();
    locked_keyring_.reset();
  }

  std::unique_ptr<SecretServiceSession> locked_keyring_;
  std::unique_ptr<KeyringPrompter> prompter_;
};

// The background check never prompts, and a keyring that is only locked is no
// failed update: the page keeps its status, the log stays quiet and an update
// prepared before stays prepared until a later check can read the token. The
// person's own check asks to unlock, as Start does, and goes on once they answer.
TEST_F(ControlStepLockedKeyringTest, ATickWaitsQuietlyAndThePersonsCheckAsksToUnlock) {
  // With the key cleared, a step that can read the token makes one report and does nothing more.
  context_->service.public_key.clear();  // a step is one report
  answer(control_answer_json("clear", std::nullopt));
  // A prepared transaction that must survive the locked keyring untouched.
  save(prepared(package("1.36.0", 'b'), package("1.35.2", 'a')));
  const Update before = desktop_state(*controller_).update;
  // Cleared, so its return below marks the end of the first tick's step.
  set_recovery_status(*controller_, false, false, std::nullopt);

  UpdateRequestQueue queue(runtime_.executor());
  auto loop_done = run_loop(queue);
  // The first tick's step ends with the event taken as protected.
  ASSERT_TRUE(eventually([&] { return desktop_state(*controller_).event_protected; }));
  DesktopState after_tick = desktop_state(*controller_);
  EXPECT_EQ(after_tick.update, before);
  EXPECT_TRUE(after_tick.diagnostics.empty()) << after_tick.diagnostics.front().message;
  EXPECT_EQ(prompter_->prompts(), 0u) << "the background check put a prompt on the desktop";
  // With the token unreadable, the tick sends no report.
  EXPECT_TRUE(control_requests().empty());
  // The prepared transaction is neither cancelled nor handed over.
  EXPECT_EQ(load()->phase, P::Prepared);

  // The person's own check, not the timer's tick.
  ASSERT_TRUE(send_request(runtime_.executor(), queue, false));
  // Waits for a prompt beyond the none seen so far.
  EXPECT_TRUE(prompter_->wait_for_prompt_after(0, 20s)) << "the person's check did not ask to unlock the keyring";
  // Answering with the password unlocks the keyring, so the step can go on with its report.
  prompter_->answer(KeyringPrompter::Answer::Password);
  EXPECT_TRUE(service_.wait_for_requests(1, 20s));
  queue.close();
  ASSERT_EQ(loop_done.wait_for(10s), std::future_status::ready);
  auto reports = control_requests();
  // One report, with the token read from the unlocked keyring, and only the one prompt.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("authorization"), "Bearer " + std::string(kStepToken));
  EXPECT_EQ(prompter_->prompts(), 1u);
  // The prepared transaction is still Prepared after the person's check.
  EXPECT_EQ(load()->phase, P::Prepared);
}

}  // namespace
}  // namespace tessil::test
