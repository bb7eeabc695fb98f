#include "update/startup.h"

#include "core/desktop/run_fixture.h"
#include "core/update/update_fixture.h"
#include "desktop/app_handle.h"
#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/file_io.h"
#include "desktop/local_time.h"
#include "desktop/token_store.h"
#include "diagnostics/outbox.h"
#include "diagnostics/outbox_link.h"
#include "diagnostics/segment.h"
#include "support/await_result.h"
#include "support/keyring_prompter.h"
#include "support/runtime_peers.h"
#include "support/secret_service_session.h"
#include "support/test_service.h"
#include "update/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

namespace tessil::test {
namespace {

class StartupTest : public UpdateDirFixture {
 protected:
  std::vector<std::string> plain_start() const { return {"/opt/tessil/quenda-tessil"}; }
  std::vector<std::string> relaunch_of(const Uuid& id, std::string helper = "4321") const {
    return {"/opt/tessil/quenda-tessil", "--tessil-transaction", id.hyphenated(), std::move(helper)};
  }
  std::string autostart() const { return read_file(os::autostart_entry_path()); }
  // A start that succeeds runs the control task, which reports to the built-in
  // service that no test may reach: without a recovery folder it has no
  // installation identifier and ends at once.
  void keep_the_control_task_quiet() const {
    std::filesystem::create_directories(data_dir_);
    std::ofstream(recovery()) << "not a folder";
  }
};

TEST(RelaunchArgumentsTest, RecognisesOnlyTheExactSwitchAndAUuid) {
  Uuid id = Uuid::new_v4();
  auto parsed = parse_relaunch_arguments({"p", "--tessil-transaction", id.hyphenated(), "+77"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->transaction, id);
  EXPECT_EQ(parsed->helper_process, 77u);

  EXPECT_FALSE(parse_relaunch_arguments({"p", "--tessil-transaction"}));
  EXPECT_FALSE(parse_relaunch_arguments({"p", "--TESSIL-TRANSACTION", id.hyphenated()}));
  EXPECT_FALSE(parse_relaunch_arguments({"p", "--tessil-transaction", "not-a-uuid"}));
  EXPECT_FALSE(parse_relaunch_arguments({"p", "x", "--tessil-transaction", id.hyphenated()}));

  for (const char* bad : {"12x", "-5", "4294967296"}) {
    auto no_helper = parse_relaunch_arguments({"p", "--tessil-transaction", id.hyphenated(), bad});
    ASSERT_TRUE(no_helper) << bad;
    EXPECT_FALSE(no_helper->helper_process) << bad;
  }
  auto without = parse_relaunch_arguments({"p", "--tessil-transaction", id.hyphenated()});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->helper_process);
}

TEST_F(StartupTest, DecisionTable) {
  using P = TransactionPhase;
  auto record = [&](P phase, bool acknowledged) {
    Transaction t = transaction(phase);
    t.acknowledged = acknowledged;
    return std::optional<Transaction>(t);
  };
  auto own = [](const std::optional<Transaction>& t) {
    return std::optional<RelaunchArguments>(RelaunchArguments{t->id, std::nullopt});
  };
  auto other = std::optional<RelaunchArguments>(RelaunchArguments{Uuid::new_v4(), 5u});

  EXPECT_EQ(decide_startup(std::nullopt, std::nullopt), StartupDecision::RegisterSignin);
  for (P phase : {P::Complete, P::Recovered, P::Cancelled, P::Failed}) {
    auto t = record(phase, true);
    EXPECT_EQ(decide_startup(t, own(t)), StartupDecision::RegisterSignin);
  }
  EXPECT_EQ(decide_startup(record(P::Prepared, true), std::nullopt), StartupDecision::Continue);
  for (P phase : {P::Installing, P::Starting, P::RollingBack, P::Recovering}) {
    EXPECT_EQ(decide_startup(record(phase, false), std::nullopt), StartupDecision::Continue);
    auto t = record(phase, true);
    EXPECT_EQ(decide_startup(t, own(t)), StartupDecision::Continue);
    EXPECT_EQ(decide_startup(t, std::nullopt), StartupDecision::HandToHelper);
    EXPECT_EQ(decide_startup(t, other), StartupDecision::HandToHelper);
  }
}

TEST_F(StartupTest, PlainStartProtectsTheFolderRegistersAndLocks) {
  std::filesystem::create_directories(data_dir_);
  ::chmod(data_dir_.c_str(), 0755);
  auto owned = take_ownership(data_dir_, plain_start());
  ASSERT_TRUE(owned) << owned.error().message;
  EXPECT_EQ(owned->decision, StartupDecision::RegisterSignin);
  EXPECT_TRUE(owned->lock.held());

  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The entry starts the running executable.
  auto exe = os::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_NE(autostart().find("\nExec=" + os::quote_exec_argument(exe->string()) + "\n"), std::string::npos);

  // A second process on the same folder is refused; the first keeps its lock.
  auto second = take_ownership(data_dir_, plain_start());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kLockHeld);
  EXPECT_TRUE(owned->lock.held());
  EXPECT_FALSE(os::try_lock_file(data_dir_ / "application.lock"));
}

TEST_F(StartupTest, TakingTheFolderRemovesWhatInterruptedWritesLeft) {
  const std::vector<std::string> leftovers{".tmpAbC123", ".tmp9zZ9zz"};
  // Names that only look like ours, and the folder's real files, stay.
  const std::vector<std::string> others{".tmpAbC12", ".tmpAbC1234", "x.tmpAbC123", ".tmp-bC123", "settings.json"};
  for (bool helper_runs : {false, true}) {
    SCOPED_TRACE(helper_runs ? "while a helper runs" : "with no helper");
    std::filesystem::create_directories(recovery());
    for (const auto& folder : {data_dir_, recovery()}) {
      for (const auto& name : leftovers) std::ofstream(folder / name) << "half a record";
      for (const auto& name : others) std::ofstream(folder / name) << "{}";
    }
    // The recovery folder is also the helper's, which may be writing there.
    std::optional<os::FileLock> helper;
    if (helper_runs) helper.emplace(std::move(*os::try_lock_file(recovery() / "helper.lock")));

    auto owned = take_ownership(data_dir_, plain_start());
    ASSERT_TRUE(owned) << owned.error().message;
    for (const auto& name : leftovers) {
      EXPECT_FALSE(std::filesystem::exists(data_dir_ / name)) << name;
      EXPECT_EQ(std::filesystem::exists(recovery() / name), helper_runs) << name;
    }
    for (const auto& name : others) {
      EXPECT_TRUE(std::filesystem::exists(data_dir_ / name)) << name;
      EXPECT_TRUE(std::filesystem::exists(recovery() / name)) << name;
    }
  }
}

// A shell without a window that keeps nothing: start-up's steps need no more
// to refuse a start.
class BareShell final : public AppHandle {
 public:
  void exit(int) override {}
  void post(std::function<void()> task) override { task(); }
  WindowHandle* window(std::string_view) override { return nullptr; }

 protected:
  bool put_state(std::type_index, std::shared_ptr<void>) override { return false; }
  std::shared_ptr<void> find_state(std::type_index) const override { return nullptr; }
};

// Every file of a folder with its bytes.
std::map<std::string, std::string> folder_bytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

TEST_F(StartupTest, ARefusedStartLeavesTheOutboxOfTheRunningOneUntouched) {
  auto first = take_ownership(data_dir_, plain_start());
  ASSERT_TRUE(first) << first.error().message;

  // The running program's outbox holds what its own next limits run would change:
  // a segment that has just turned eight days old, files it could not read, and
  // the temporary file of a write it is making.
  const std::filesystem::path outbox = data_dir_ / "diagnostics";
  std::filesystem::create_directories(outbox);
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
  Segment expired;
  expired.pairing.connection = Connection{"https://quenda.example", "192.168.1.20", 50000, std::nullopt};
  expired.id = make_segment_id(old, Uuid::new_v4());
  expired.captured_at = utc_timestamp_offset(old);
  expired.batch = {Uuid::new_v4().hyphenated(), "1.35.2", {{1, "2026-06-01T14:00:00+02:00", "info", "kept"}}, {}};
  std::ofstream(outbox / (expired.id + ".json")) << write_segment_json(expired);
  std::ofstream(outbox / "20260101000000000000000-unreadable.json") << "{\"id\":";
  std::ofstream(outbox / "20260101000000000000001-earlier.corrupt") << "x";
  std::ofstream(outbox / ".tmpAbC123") << "half a segm";
  const auto before = folder_bytes(outbox);

  AsyncRuntime runtime(1, 1);
  {
    Controller second = new_controller(data_dir_, false, runtime.executor());
    BareShell shell;
    EXPECT_EQ(setup_control(shell, second), std::optional<std::string>(kLockHeld));
    // Whatever the second program's outbox does on its own, it has done by the time
    // a flush is answered or given up.
    boost::asio::io_context io;
    (void)await_result(io, flush_outbox(second.lock()->outbox), std::chrono::seconds(10));
  }
  EXPECT_EQ(folder_bytes(outbox), before);
  EXPECT_TRUE(first->lock.held());
}

// Delivery sends the outbox's records and removes what the service took: a
// start that is about to be refused would send the running program's records
// beside it. Only a start that holds the data directory delivers.
TEST_F(StartupTest, OnlyAStartThatHoldsTheLockDeliversDiagnostics) {
  std::string error;
  auto keyring = SecretServiceSession::start(&error);
  ASSERT_TRUE(keyring) << error;
  TestService service;
  service.on("POST", "/api/v1/tessil/diagnostics", ScriptedResponse::json(200, "{}"));

  // Records waiting in the outbox, under a pairing whose token is in the keyring.
  const std::string token(64, 'd');
  Pairing pairing{Connection{service.origin(), "127.0.0.1", 50000, std::nullopt}, Uuid::new_v4()};
  std::filesystem::create_directories(data_dir_ / "diagnostics");
  auto sealed = protect_token(token, pairing.connection.server, Protection::Protect);
  ASSERT_TRUE(sealed) << sealed.error().text;
  ASSERT_TRUE(write_file_atomic(data_dir_, credential_path(data_dir_, pairing.credential), *sealed));
  const auto now = std::chrono::system_clock::now();
  Segment waiting;
  waiting.pairing = pairing;
  waiting.id = make_segment_id(now, Uuid::new_v4());
  waiting.captured_at = utc_timestamp_offset(now);
  waiting.batch = {Uuid::new_v4().hyphenated(), "1.35.2", {{1, utc_timestamp_offset(now), "info", "Tessil stopped."}},
                   {}};
  std::ofstream(data_dir_ / "diagnostics" / (waiting.id + ".json")) << write_segment_json(waiting);
  keep_the_control_task_quiet();

  auto running = take_ownership(data_dir_, plain_start());
  ASSERT_TRUE(running) << running.error().message;
  // Declared before the runtime: the tasks of a start keep a reference to it.
  BareShell shell;
  AsyncRuntime runtime(2);
  Controller refused = new_controller(data_dir_, false, runtime.executor(), runtime.blocking_executor());
  ASSERT_EQ(setup_control(shell, refused), std::optional<std::string>(kLockHeld));
  EXPECT_FALSE(refused.lock()->delivery_task) << "a refused start delivers";

  // The running program has ended; the next start owns the folder and delivers.
  running->lock.release();
  Controller owner = new_controller(data_dir_, false, runtime.executor(), runtime.blocking_executor());
  ASSERT_EQ(setup_control(shell, owner), std::nullopt);
  EXPECT_TRUE(owner.lock()->delivery_task);
  EXPECT_TRUE(service.wait_for_requests(1, std::chrono::seconds(30)));
  auto posts = requests_to(service, "POST", "/api/v1/tessil/diagnostics");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer " + token);
  EXPECT_NE(posts[0].body.find("Tessil stopped."), std::string::npos) << posts[0].body;

  for (Controller* controller : {&refused, &owner}) controller->lock()->closing = true;
  runtime.shutdown();
}

// Until the disk thread has its folder, the outbox expires, trims and tidies
// nothing: a hand-over that could not be sent must not pass unseen.
TEST_F(StartupTest, AnOutboxThatCannotTakeItsFolderSaysSo) {
  keep_the_control_task_quiet();
  BareShell shell;
  AsyncRuntime runtime(1, 1);
  // A disk thread that has gone.
  auto link = std::make_shared<diagnostics_detail::OutboxLink>();
  link->entries->close_receiver();
  ControllerState initial;
  initial.outbox = DiagnosticsHandle(link);
  Controller controller(data_dir_, std::move(initial), runtime.executor());
  ASSERT_EQ(setup_control(shell, controller), std::nullopt);
  std::vector<std::string> activity;
  for (const auto& line : controller.lock()->activity) activity.push_back(line.message);
  EXPECT_NE(std::find(activity.begin(), activity.end(),
                      std::string(kOutboxNotTakenPrefix) + "sending on a closed channel"),
            activity.end())
      << ::testing::PrintToString(activity);
  controller.lock()->closing = true;
  runtime.shutdown();
}

TEST_F(StartupTest, PreparedRecordLeavesTheSigninEntryAlone) {
  ASSERT_TRUE(register_signin_recovery({"/helper", "--tessil-recovery", "/data"}));
  save(transaction(TransactionPhase::Prepared));
  auto owned = take_ownership(data_dir_, plain_start());
  ASSERT_TRUE(owned) << owned.error().message;
  EXPECT_EQ(owned->decision, StartupDecision::Continue);
  EXPECT_NE(autostart().find("Exec=/helper --tessil-recovery /data\n"), std::string::npos);
  EXPECT_TRUE(owned->lock.held());
}

TEST_F(StartupTest, InterruptedUpdateGoesBackToTheHelperWithoutTheLock) {
  Transaction t = transaction(TransactionPhase::Starting);
  t.acknowledged = true;
  save(t);
  for (const auto& arguments : {plain_start(), relaunch_of(Uuid::new_v4())}) {
    auto owned = take_ownership(data_dir_, arguments);
    ASSERT_TRUE(owned) << owned.error().message;
    EXPECT_EQ(owned->decision, StartupDecision::HandToHelper);
    EXPECT_FALSE(owned->lock.held());
    EXPECT_TRUE(os::try_lock_file(data_dir_ / "application.lock"));
  }
  auto own = take_ownership(data_dir_, relaunch_of(t.id));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->decision, StartupDecision::Continue);
  ASSERT_TRUE(own->relaunch);
  EXPECT_EQ(own->relaunch->helper_process, 4321u);
}

TEST_F(StartupTest, UnreadableRecordCountsAsNone) {
  std::filesystem::create_directories(recovery());
  std::ofstream(transaction_path(data_dir_)) << "{\"id\":";
  auto owned = take_ownership(data_dir_, plain_start());
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->decision, StartupDecision::RegisterSignin);
  EXPECT_FALSE(owned->record);
}

TEST_F(StartupTest, FolderThatCannotBeMadeFailsFirst) {
  std::ofstream(root_ / "file") << "x";
  auto owned = take_ownership(root_ / "file" / "data", plain_start());
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().message, kCreateDataDirFailed);
  auto lock = lock_installation(root_ / "file" / "data", "application.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, kLockDirectoryFailed);
}

TEST_F(StartupTest, SigninRegistrationFailureIsReported) {
  // The autostart folder cannot be made where a file stands.
  std::ofstream(root_ / "config") << "x";
  auto owned = take_ownership(data_dir_, plain_start());
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().message, kRegisterSigninFailed);
}

TEST_F(StartupTest, InstallationIdIsKeptAndACorruptOneReplaced) {
  auto first = load_installation_id(data_dir_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(Uuid::parse(*first));
  EXPECT_EQ(*load_installation_id(data_dir_), *first);
  std::ofstream(installation_path(data_dir_)) << "\"not a uuid\"";
  auto replaced = load_installation_id(data_dir_);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(*load_installation_id(data_dir_), *replaced);
}

// Collection that the saved settings ask for resumes during start-up as one
// synchronous step with no prompt. When it fails, the activity log and the
// page's snapshot say why: a locked keyring tells the operator to press Start,
// which can unlock it; a token that an unlocked keyring cannot open has to be
// entered again. Only the second counts against the version that started: a
// keyring is locked at every automatic sign-in, and a supervised relaunch then
// must not be taken for a version that cannot collect.
TEST(StartupResume, AResumeThatFailsSaysWhyAndNeverPrompts) {
  const struct {
    const char* name;
    bool lock_keyring;
    bool bend_token_file;
    std::string why;
    bool auto_start_ok;
  } cases[] = {
      {"locked keyring", true, false,
       "The desktop keyring is locked. Start Tessil or Save Connection asks to unlock it.", true},
      {"token file the keyring's key does not open", false, true,
       "The desktop keyring could not open the saved Tessil Token. Enter it again in Connection.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto keyring = SecretServiceSession::start(&error);
    ASSERT_TRUE(keyring) << error;
    auto prompter =
        KeyringPrompter::start(*keyring, KeyringPrompter::Answer::Password, std::chrono::milliseconds(0), &error);
    ASSERT_TRUE(prompter) << error;
    TempDataDir dir;
    AsyncRuntime runtime{2};
    Controller controller = new_controller(dir.path(), true, runtime.executor(), runtime.blocking_executor());
    Pairing pairing{Connection{"http://127.0.0.1:9", "127.0.0.1", 50000, std::nullopt}, Uuid::new_v4()};
    auto sealed = protect_token(kToken, pairing.connection.server, Protection::Protect);
    ASSERT_TRUE(sealed) << sealed.error().text;
    if (c.bend_token_file) sealed->back() = static_cast<char>(sealed->back() ^ 0x01);
    ASSERT_TRUE(write_file_atomic(dir.path(), credential_path(dir.path(), pairing.credential), *sealed));
    {
      StateLock state = controller.lock();
      Settings next = state->settings;
      next.pairing = pairing;
      next.collection_requested = true;
      ASSERT_TRUE(write_settings(controller.data_dir(), *state, next));
    }
    if (c.lock_keyring) {
      ASSERT_TRUE(keyring->lock_login_keyring());
    }

    EXPECT_EQ(resume_collection(controller), c.auto_start_ok);
    DesktopState shown = desktop_state(controller);
    ASSERT_FALSE(shown.diagnostics.empty());
    EXPECT_EQ(shown.diagnostics.back().message, "Tessil could not resume collection: " + c.why);
    EXPECT_EQ(shown.collector, CollectorState::Stopped);
    EXPECT_EQ(prompter->prompts(), 0u) << "the start-up put a prompt on the desktop";
    runtime.shutdown();
  }
}

}  // namespace
}  // namespace tessil::test
