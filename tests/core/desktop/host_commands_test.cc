#include "desktop/host_commands.h"

#include "core/desktop/run_fixture.h"
#include "desktop/file_io.h"
#include "desktop/shutdown.h"
#include "desktop/token_store.h"
#include "orbits/network.h"
#include "support/keyring_prompter.h"
#include "support/secret_service_session.h"

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::RunFixture;

// A call as the shell makes it; its answer, counted, arrives on any thread.
struct PendingCall {
  std::shared_ptr<std::promise<HostReply>> answered = std::make_shared<std::promise<HostReply>>();
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
  std::future<HostReply> reply = answered->get_future();
  bool handled = false;

  bool ready(std::chrono::milliseconds within) { return reply.wait_for(within) == std::future_status::ready; }
  HostReply get(std::chrono::milliseconds within = 10s) {
    if (!ready(within)) throw std::runtime_error("command not answered in time");
    return reply.get();
  }
};

class HostCommands : public RunFixture {
 protected:
  PendingCall call(std::string command, boost::json::value args = boost::json::object{}) {
    PendingCall pending;
    auto answered = pending.answered;
    auto answers = pending.answers;
    pending.handled = dispatch_command(controller, queue,
                                       HostCall{std::move(command), std::move(args), [answered, answers](HostReply r) {
                                                  if (answers->fetch_add(1) == 0) answered->set_value(std::move(r));
                                                }});
    return pending;
  }

  // The answer's error text, or "ok: <json>".
  std::string outcome(PendingCall pending, std::chrono::milliseconds within = 10s) {
    HostReply r = pending.get(within);
    return r.ok() ? "ok: " + r.json() : r.error_text();
  }

  UpdateRequestQueue queue{runtime.executor()};
};

TEST_F(HostCommands, OnlyTheNineNamesAreHandled) {
  for (const char* name : {"tessil_State", "TESSIL_STATE", "tessil_status", "", "state", "tessil_start "}) {
    auto pending = call(name);
    EXPECT_FALSE(pending.handled) << name;
    EXPECT_FALSE(pending.ready(0ms)) << name;
  }
}

TEST_F(HostCommands, StateIsAnsweredAtOnceWithTheSnapshot) {
  auto pending = call("tessil_state");
  ASSERT_TRUE(pending.handled);
  ASSERT_TRUE(pending.ready(0ms)) << "answered before dispatch returns";
  HostReply reply = pending.get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.json(), desktop_state_json(desktop_state(controller)));
  const boost::json::value answer = boost::json::parse(reply.json());
  const auto& state = answer.as_object();
  EXPECT_EQ(state.size(), 19u);
  EXPECT_EQ(state.begin()->key(), "version");
  EXPECT_EQ(state.at("version"), "1.35.2");
  EXPECT_TRUE(state.at("connection").is_null());
  EXPECT_EQ(state.at("collector"), "stopped");
  EXPECT_EQ(state.at("diagnostics"), boost::json::array{});
}

TEST_F(HostCommands, StartAndFinishTimingPassTheControllersTexts) {
  EXPECT_EQ(outcome(call("tessil_start")), "Save a connection first.");
  pair();
  // The real token store: no token was ever sealed for this pairing.
  std::string refused = outcome(call("tessil_start"));
  EXPECT_FALSE(refused.starts_with("ok")) << refused;
  EXPECT_FALSE(controller.lock()->run_task);

  EXPECT_EQ(outcome(call("tessil_finish_timing")), "ok: null");
  EXPECT_TRUE(saved_settings().maintenance);
  EXPECT_TRUE(logged("Timing finished for today."));
  controller.lock()->settings_error = "Saved connection must be repaired first.";
  EXPECT_EQ(outcome(call("tessil_finish_timing")), "Saved connection must be repaired first.");
}

TEST_F(HostCommands, StopWithNothingRunningSavesTheIntentAndAnswersNull) {
  pair();
  {
    StateLock state = controller.lock();
    Settings next = state->settings;
    next.collection_requested = true;
    ASSERT_TRUE(write_settings(controller.data_dir(), *state, next));
  }
  EXPECT_EQ(outcome(call("tessil_stop")), "ok: null");
  EXPECT_FALSE(saved_settings().collection_requested);
  StateLock state = controller.lock();
  EXPECT_FALSE(state->collection_requested);
  EXPECT_EQ(state->collector, CollectorState::Stopped);
  EXPECT_EQ(state->action, CurrentAction::None);
}

TEST_F(HostCommands, StopRefusalsChangeNothing) {
  pair();
  controller.lock()->closing = true;
  EXPECT_EQ(outcome(call("tessil_stop")), "The Tessil is closing.");
  {
    StateLock state = controller.lock();
    state->closing = false;
    state->action = CurrentAction::Install;
  }
  EXPECT_EQ(outcome(call("tessil_stop")), "Wait for the current Tessil action to finish.");
  controller.lock()->action = CurrentAction::None;

  // A failed save: the answer is the file's text and the page keeps what the file holds.
  {
    StateLock state = controller.lock();
    Settings next = state->settings;
    next.collection_requested = true;
    ASSERT_TRUE(write_settings(controller.data_dir(), *state, next));
  }
  test::block_settings_writes(dir.path());
  EXPECT_EQ(outcome(call("tessil_stop")), "Could not save Tessil settings.");
  StateLock state = controller.lock();
  EXPECT_TRUE(state->collection_requested);
  EXPECT_EQ(state->action, CurrentAction::None);
}

TEST_F(HostCommands, SecondStopWhileTheFirstWaitsIsRefused) {
  // The lease release takes a second, so the first stop is still waiting.
  service.on("DELETE", "/api/v1/tessil/lease", test::ScriptedResponse{.status = 204, .delay = 1s});
  pair();
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([](const ControllerState& s) { return s.quenda == ConnectionStatus::Connected; }));

  auto first = call("tessil_stop");
  ASSERT_TRUE(eventually([](const ControllerState& s) { return s.action == CurrentAction::Stop; }));
  EXPECT_TRUE(desktop_state(controller).configuration_locked);
  EXPECT_EQ(outcome(call("tessil_stop")), "Wait for the current Tessil action to finish.");
  EXPECT_EQ(outcome(call("tessil_start")), "Wait for the current Tessil action to finish.");
  EXPECT_EQ(outcome(call("tessil_finish_timing")), "Wait for the current Tessil action to finish.");
  EXPECT_FALSE(first.ready(0ms));

  auto answers = first.answers;
  EXPECT_EQ(outcome(std::move(first)), "ok: null");
  EXPECT_EQ(*answers, 1);
  StateLock state = controller.lock();
  EXPECT_EQ(state->action, CurrentAction::None);
  EXPECT_EQ(state->collector, CollectorState::Stopped);
  EXPECT_EQ(state->activity.back().message, "Tessil stopped.");
}

// The commands against the real desktop keyring, which a test can freeze so
// that it answers only when the test lets it: a start or a save then waits on
// the keyring, and the page and the window must not wait with it.
class SlowKeyringCommands : public HostCommands {
 protected:
  void SetUp() override {
    std::string error;
    keyring_ = test::SecretServiceSession::start(&error);
    ASSERT_TRUE(keyring_) << error;
    watch_ = test::KeyringCallWatch::start(*keyring_, &error);
    ASSERT_TRUE(watch_) << error;
  }
  void TearDown() override {
    if (keyring_) keyring_->resume_keyring();
  }

  // A saved pairing for `server` whose token is sealed in the test keyring.
  void pair_with_sealed_token(const std::string& server) {
    Pairing pairing{loopback_connection(), Uuid::new_v4()};
    pairing.connection.server = server;
    auto sealed = protect_token(test::kToken, server, Protection::Protect);
    ASSERT_TRUE(sealed) << sealed.error().text;
    ASSERT_TRUE(write_file_atomic(dir.path(), credential_path(dir.path(), pairing.credential), *sealed));
    StateLock state = controller.lock();
    Settings next = state->settings;
    next.pairing = pairing;
    ASSERT_TRUE(write_settings(controller.data_dir(), *state, next));
    state->connection = pairing.connection;
  }

  // Freezes the keyring, makes the call and returns once it has asked the keyring.
  PendingCall call_waiting_on_keyring(std::string command, boost::json::value args = boost::json::object{}) {
    EXPECT_TRUE(keyring_->pause_keyring());
    const std::size_t asked = watch_->calls();
    PendingCall pending = call(command, std::move(args));
    EXPECT_TRUE(watch_->wait_for_call_after(asked, 10s)) << command << " never asked the keyring";
    return pending;
  }

  // What the page's poll shows; answered before dispatch returns.
  boost::json::object page_state() {
    auto pending = call("tessil_state");
    EXPECT_TRUE(pending.ready(0ms));
    return boost::json::parse(pending.get().json()).as_object();
  }

  // A save of the built-in origin, keeping the saved token when none is given.
  static boost::json::value save_request(std::optional<std::string> token) {
    boost::json::object connection{{"server", std::string(builtin_service_origin())},
                                   {"host", "10.0.0.2"},
                                   {"port", 50000},
                                   {"adapter", nullptr}};
    boost::json::value pasted = token ? boost::json::value(*token) : boost::json::value(nullptr);
    return boost::json::object{{"request", boost::json::object{{"connection", connection}, {"token", pasted}}}};
  }

  std::unique_ptr<test::SecretServiceSession> keyring_;
  std::unique_ptr<test::KeyringCallWatch> watch_;
};

// The keyring is frozen until the page's state has answered, so a state that
// waited for the command would see it fail at the keyring's time limit instead.
TEST_F(SlowKeyringCommands, StateAnswersWhileAStartOrASaveWaitsOnTheKeyring) {
  const std::string pasted(64, 'c');
  struct Case {
    const char* what;
    std::string paired_origin;  // the saved pairing's server
    std::string command;
    boost::json::value args;
  };
  const Case cases[] = {
      {"save with a pasted token", std::string(builtin_service_origin()), "tessil_save_connection",
       save_request(pasted)},
      {"save keeping the saved token", std::string(builtin_service_origin()), "tessil_save_connection",
       save_request(std::nullopt)},
      {"start", service.origin(), "tessil_start", boost::json::object{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(c.paired_origin));
    const std::size_t lines = activity().size();
    PendingCall waiting = call_waiting_on_keyring(c.command, c.args);

    auto shown = page_state();
    EXPECT_FALSE(waiting.ready(0ms)) << "the state answered only once the command had ended";
    EXPECT_EQ(shown.at("collector"), "stopped");
    EXPECT_EQ(activity().size(), lines) << "nothing of the command shows before the keyring answered";

    ASSERT_TRUE(keyring_->resume_keyring());
    EXPECT_EQ(outcome(std::move(waiting)), "ok: null");
    if (c.command == "tessil_save_connection") {
      EXPECT_TRUE(logged("Connection saved."));
      Settings saved = saved_settings();
      ASSERT_TRUE(saved.pairing);
      EXPECT_EQ(saved.pairing->connection.host, "10.0.0.2");
    }
  }
  // The last case started collection with the sealed token.
  EXPECT_TRUE(logged("Tessil started."));
  EXPECT_TRUE(controller.lock()->run_task_alive());
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  auto configs = test::requests_to(service, "GET", "/api/v1/tessil/config");
  ASSERT_FALSE(configs.empty());
  EXPECT_EQ(configs[0].header("authorization"), "Bearer " + test::kToken);
  run(stop_collection(controller));
}

// While a start waits on the keyring, the next command waits for it and then
// sees it done, as if the start had been one step.
TEST_F(SlowKeyringCommands, ACommandDuringTheStartsKeyringWaitComesAfterTheStart) {
  struct Case {
    std::string follower;
    boost::json::value args;
    std::string answer;
    bool still_running;
  };
  const Case cases[] = {
      {"tessil_start", boost::json::object{}, "Stop the Tessil first.", true},
      {"tessil_save_connection", save_request(std::string(64, 'f')), "Stop the Tessil first.", true},
      {"tessil_finish_timing", boost::json::object{}, "Stop the Tessil first.", true},
      {"tessil_stop", boost::json::object{}, "ok: null", false},
  };
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(service.origin()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.follower);
    PendingCall first = call_waiting_on_keyring("tessil_start");
    PendingCall follower = call(c.follower, c.args);
    page_state();
    EXPECT_FALSE(first.ready(0ms));

    ASSERT_TRUE(keyring_->resume_keyring());
    EXPECT_EQ(outcome(std::move(first)), "ok: null");
    EXPECT_EQ(outcome(std::move(follower), 20s), c.answer);
    const auto lines = activity();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Tessil started."), 1);
    {
      StateLock state = controller.lock();
      EXPECT_EQ(state->run_task_alive(), c.still_running);
      EXPECT_EQ(state->collection_requested, c.still_running);
      if (!c.still_running) {
        EXPECT_EQ(state->collector, CollectorState::Stopped);
        EXPECT_EQ(lines.back(), "Tessil stopped.") << "the run that the start began is the one the stop ended";
      }
    }
    if (c.still_running) run(stop_collection(controller));
    controller.lock()->activity.clear();
  }
}

// The window's close never waits on the keyring: it goes ahead, and the start
// that was waiting is then refused as any start during a close is.
TEST_F(SlowKeyringCommands, ACloseDuringTheStartsKeyringWaitGoesAheadAndTheStartIsRefused) {
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(service.origin()));
  PendingCall start = call_waiting_on_keyring("tessil_start");
  EXPECT_EQ(request_close(controller), CloseOutcome::CloseWithoutLiveRun);
  EXPECT_FALSE(start.ready(0ms)) << "the close did not wait for the start";

  ASSERT_TRUE(keyring_->resume_keyring());
  EXPECT_EQ(outcome(std::move(start)), "The Tessil is closing.");
  EXPECT_FALSE(saved_settings().collection_requested);
  StateLock state = controller.lock();
  EXPECT_FALSE(state->run_task);
  EXPECT_EQ(state->collector, CollectorState::Stopped);
  EXPECT_FALSE(state->collection_requested);
}

// A save whose token was sealed while a close began is refused, and the token
// file it wrote goes with it.
TEST_F(SlowKeyringCommands, ACloseDuringTheSavesKeyringWaitLeavesNoNewTokenFile) {
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(std::string(builtin_service_origin())));
  const std::string settings_before = test::read_text(dir.path() / "settings.json");
  auto token_files = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("credential-")) ++n;
    return n;
  };
  ASSERT_EQ(token_files(), 1u);
  PendingCall save = call_waiting_on_keyring("tessil_save_connection", save_request(std::string(64, 'd')));
  EXPECT_EQ(request_close(controller), CloseOutcome::CloseWithoutLiveRun);

  ASSERT_TRUE(keyring_->resume_keyring());
  EXPECT_EQ(outcome(std::move(save)), "The Tessil is closing.");
  EXPECT_EQ(token_files(), 1u);
  Settings saved = saved_settings();
  ASSERT_TRUE(saved.pairing);
  EXPECT_EQ(saved.pairing->connection.host, "127.0.0.1") << "the saved connection stays";
  EXPECT_FALSE(logged("Connection saved."));
}

// A keyring that answers only after three seconds, with one start waiting on
// it and a second command waiting for its turn: the runtime's workers stay
// free, so that the close, the delivery and the control task go on meanwhile.
TEST_F(SlowKeyringCommands, CommandsWaitingOnASlowKeyringLeaveTheRuntimeFree) {
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(service.origin()));
  PendingCall first = call_waiting_on_keyring("tessil_start");
  std::thread answer_late([this] {
    std::this_thread::sleep_for(3s);
    keyring_->resume_keyring();
  });
  PendingCall second = call("tessil_start");
  // Time for the second command to reach its turn.
  std::this_thread::sleep_for(300ms);

  std::promise<std::chrono::steady_clock::time_point> ran;
  auto ran_at = ran.get_future();
  const auto posted = std::chrono::steady_clock::now();
  boost::asio::post(runtime.executor(), [&ran] { ran.set_value(std::chrono::steady_clock::now()); });
  const bool ran_in_time = ran_at.wait_for(10s) == std::future_status::ready;
  const bool keyring_still_slow = !first.ready(0ms);
  answer_late.join();
  ASSERT_TRUE(ran_in_time);
  EXPECT_TRUE(keyring_still_slow) << "the keyring answered before the handler was posted";
  EXPECT_LT(ran_at.get() - posted, 100ms) << "a handler posted to the runtime waited for the keyring";

  EXPECT_EQ(outcome(std::move(first)), "ok: null");
  EXPECT_EQ(outcome(std::move(second)), "Stop the Tessil first.");
  run(stop_collection(controller));
}

// A keyring that is not there at all, or a locked one with no prompter on the
// desktop to ask, answers at once: the command gives its text well inside the
// keyring's time limit. A locked keyring has its own text, which says how to
// unlock it; the token and the keyring are fine.
TEST_F(SlowKeyringCommands, ALockedOrAbsentKeyringRefusesAtOnce) {
  const std::string locked_text = "The desktop keyring is locked. Start Tessil or Save Connection asks to unlock it.";
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(service.origin()));
  const struct {
    bool locked;
    std::string start;
    std::string save;
  } cases[] = {
      {true, locked_text, locked_text},
      {false, "The desktop keyring could not open the saved Tessil Token. Enter it again in Connection.",
       "The desktop keyring could not protect the Tessil Token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked ? "locked" : "absent");
    if (c.locked) ASSERT_TRUE(keyring_->lock_login_keyring());
    else keyring_->stop_keyring();
    EXPECT_EQ(outcome(call("tessil_start"), 4s), c.start);
    EXPECT_EQ(outcome(call("tessil_save_connection", save_request(std::string(64, 'e'))), 4s), c.save);
    EXPECT_FALSE(controller.lock()->run_task);
  }
}

// A keyring that is unlocked and still cannot open the token keeps the text
// that asks for the token again: here the key that sealed it is gone.
TEST_F(SlowKeyringCommands, AnUnlockedKeyringWithoutTheKeyAsksForTheTokenAgain) {
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(std::string(builtin_service_origin())));
  std::string error;
  watch_.reset();
  keyring_.reset();
  keyring_ = test::SecretServiceSession::start(&error);
  ASSERT_TRUE(keyring_) << error;
  EXPECT_EQ(outcome(call("tessil_start")),
            "The desktop keyring could not open the saved Tessil Token. Enter it again in Connection.");
  EXPECT_EQ(outcome(call("tessil_save_connection", save_request(std::nullopt))),
            "The desktop keyring could not open the saved Tessil Token. Enter it again in Connection.");
  EXPECT_FALSE(controller.lock()->run_task);
}

// The keyring is locked, and someone at the desktop answers the keyring's
// unlock prompt: a start or a save asks to unlock it and waits for the answer
// with the page and the runtime going on.
class LockedKeyringCommands : public SlowKeyringCommands {
 protected:
  void start_prompter(test::KeyringPrompter::Answer answer, std::chrono::milliseconds after) {
    std::string error;
    prompter_ = test::KeyringPrompter::start(*keyring_, answer, after, &error);
    ASSERT_TRUE(prompter_) << error;
  }

  // True when a handler posted to the runtime runs within `bound`.
  bool runtime_answers_within(std::chrono::milliseconds bound) {
    std::promise<void> ran;
    auto done = ran.get_future();
    boost::asio::post(runtime.executor(), [&ran] { ran.set_value(); });
    return done.wait_for(bound) == std::future_status::ready;
  }

  void start_holding_prompter() {
    std::string error;
    prompter_ = test::KeyringPrompter::start_holding(*keyring_, &error);
    ASSERT_TRUE(prompter_) << error;
  }
  void TearDown() override {
    set_unlock_wait(0ms);
    SlowKeyringCommands::TearDown();
  }

  std::unique_ptr<test::KeyringPrompter> prompter_;
};

TEST_F(LockedKeyringCommands, AStartOrASaveUnlocksTheKeyringThroughItsPromptAndGoesOn) {
  struct Case {
    const char* what;
    std::string paired_origin;
    std::string command;
    boost::json::value args;
  };
  const Case cases[] = {
      {"save with a pasted token", std::string(builtin_service_origin()), "tessil_save_connection",
       save_request(std::string(64, 'a'))},
      {"start", service.origin(), "tessil_start", boost::json::object{}},
  };
  // The person takes a while to type the password.
  ASSERT_NO_FATAL_FAILURE(start_prompter(test::KeyringPrompter::Answer::Password, 2s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(c.paired_origin));
    ASSERT_TRUE(keyring_->lock_login_keyring());
    const std::size_t prompts = prompter_->prompts();
    PendingCall waiting = call(c.command, c.args);
    ASSERT_TRUE(prompter_->wait_for_prompt_after(prompts, 20s)) << "the command never asked to unlock the keyring";

    EXPECT_TRUE(runtime_answers_within(1s)) << "the runtime waited on the prompt";
    auto shown = page_state();
    EXPECT_EQ(shown.at("collector"), "stopped");
    EXPECT_FALSE(waiting.ready(0ms)) << "the command did not wait for the person's answer";

    EXPECT_EQ(outcome(std::move(waiting), 30s), "ok: null");
  }
  EXPECT_TRUE(logged("Connection saved."));
  EXPECT_TRUE(logged("Tessil started."));
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  auto configs = test::requests_to(service, "GET", "/api/v1/tessil/config");
  ASSERT_FALSE(configs.empty());
  EXPECT_EQ(configs[0].header("authorization"), "Bearer " + test::kToken);
  run(stop_collection(controller));
}

// A dismissed prompt is the person's answer: the command says at once, well
// inside the wait for an answer, that the keyring is still locked.
TEST_F(LockedKeyringCommands, ADismissedPromptGivesTheLockedKeyringsTextAtOnce) {
  const std::string locked_text = "The desktop keyring is locked. Start Tessil or Save Connection asks to unlock it.";
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(service.origin()));
  ASSERT_TRUE(keyring_->lock_login_keyring());
  ASSERT_NO_FATAL_FAILURE(start_prompter(test::KeyringPrompter::Answer::Dismiss, 0ms));

  EXPECT_EQ(outcome(call("tessil_start"), 30s), locked_text);
  EXPECT_EQ(prompter_->prompts(), 1u);
  EXPECT_EQ(outcome(call("tessil_save_connection", save_request(std::string(64, 'b'))), 30s), locked_text);
  EXPECT_EQ(prompter_->prompts(), 2u);
  StateLock state = controller.lock();
  EXPECT_FALSE(state->run_task);
  EXPECT_EQ(state->collector, CollectorState::Stopped);
}

// The person is away when Start asks to unlock: the start stops waiting and
// says the keyring is locked, and the prompt stays up. The next Start waits on
// that same prompt and goes on once the person answers it.
TEST_F(LockedKeyringCommands, AStartThatStoppedWaitingLeavesItsPromptToTheNextStart) {
  const std::string locked_text = "The desktop keyring is locked. Start Tessil or Save Connection asks to unlock it.";
  ASSERT_NO_FATAL_FAILURE(pair_with_sealed_token(service.origin()));
  ASSERT_TRUE(keyring_->lock_login_keyring());
  ASSERT_NO_FATAL_FAILURE(start_holding_prompter());
  set_unlock_wait(1s);
  EXPECT_EQ(outcome(call("tessil_start"), 30s), locked_text);
  EXPECT_EQ(prompter_->prompts(), 1u);
  EXPECT_TRUE(keyring_->login_keyring_locked()) << "the keyring no longer answers";
  EXPECT_TRUE(keyring_->keyring_running()) << "the keyring daemon ended";

  set_unlock_wait(60s);
  PendingCall again = call("tessil_start");
  EXPECT_FALSE(prompter_->wait_for_prompt_after(1, 3s)) << "the second start put up a prompt of its own";
  EXPECT_FALSE(again.ready(0ms)) << "the second start did not wait for the person";
  prompter_->answer(test::KeyringPrompter::Answer::Password);
  EXPECT_EQ(outcome(std::move(again), 30s), "ok: null");
  EXPECT_EQ(prompter_->prompts(), 1u);
  EXPECT_TRUE(logged("Tessil started."));
  run(stop_collection(controller));
}

TEST_F(HostCommands, SaveConnectionArgumentIsCheckedBeforeAnythingRuns) {
  pair();
  const std::string before = test::read_text(dir.path() / "settings.json");
  EXPECT_EQ(outcome(call("tessil_save_connection")),
            "The command tessil_save_connection needs the argument request.");
  EXPECT_EQ(outcome(call("tessil_save_connection", boost::json::object{{"request", 5}})),
            "The argument request of the command tessil_save_connection is malformed.");
  EXPECT_EQ(test::read_text(dir.path() / "settings.json"), before);

  // A well-formed request reaches the controller, which refuses it while busy.
  controller.lock()->closing = true;
  boost::json::value request = boost::json::parse(
      R"({"connection":{"server":"https://quenda.example","host":"10.0.0.2","port":50000,"adapter":null},"token":null})");
  EXPECT_EQ(outcome(call("tessil_save_connection", boost::json::object{{"request", request}})),
            "The Tessil is closing.");
}

TEST_F(HostCommands, UpdateRequestsWithoutASavedConnectionAskForOneAndQueueNothing) {
  // The control step has nothing to report with yet and waits quietly, so
  // the page hears why at once instead of seeing nothing happen.
  auto receiver = queue.take_receiver();
  ASSERT_TRUE(receiver);
  for (const char* command : {"tessil_check_update", "tessil_install_update"}) {
    EXPECT_EQ(outcome(call(command)), "Save a connection first.") << command;
  }
  EXPECT_EQ(receiver->try_receive(), std::nullopt);
  EXPECT_TRUE(controller.lock()->activity.empty()) << "a refused request logs nothing";

  pair();
  EXPECT_EQ(outcome(call("tessil_check_update")), "ok: null");
  EXPECT_EQ(receiver->try_receive(), std::optional<bool>(false));
}

TEST_F(HostCommands, UpdateRequestsWaitAtFourAndFailOnceTheControlTaskHasGone) {
  pair();
  auto receiver = queue.take_receiver();
  ASSERT_TRUE(receiver);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(call(i % 2 ? "tessil_check_update" : "tessil_install_update")), "ok: null");
  auto fifth = call("tessil_install_update");
  EXPECT_FALSE(fifth.ready(200ms)) << "a fifth request waits for room";
  EXPECT_EQ(receiver->try_receive(), std::optional<bool>(true));
  EXPECT_EQ(outcome(std::move(fifth)), "ok: null");
  for (bool expected : {false, true, false, true}) EXPECT_EQ(receiver->try_receive(), std::optional<bool>(expected));

  auto waiting = std::vector<PendingCall>{};
  for (int i = 0; i < 5; ++i) waiting.push_back(call("tessil_check_update"));
  receiver.reset();  // the control task ended
  for (auto& pending : waiting) {
    std::string text = outcome(std::move(pending));
    EXPECT_TRUE(text == "ok: null" || text == "The update controller is unavailable.") << text;
  }
  EXPECT_EQ(outcome(call("tessil_check_update")), "The update controller is unavailable.");
}

TEST_F(HostCommands, NetworkAdaptersAnswerTheListedRows) {
  auto listed = list_ipv4_adapters();
  std::string answer = outcome(call("tessil_network_adapters"));
  if (!listed) {
    EXPECT_EQ(answer, "Could not list the computer's IPv4 network adapters.");
    return;
  }
  EXPECT_EQ(answer, "ok: " + network_adapters_json(network_adapter_rows(*listed)));
}

TEST_F(HostCommands, DiscoveryAnswersItsTexts) {
  auto discover = [&](boost::json::value adapter) {
    return outcome(call("tessil_discover_orbits", boost::json::object{{"adapter", adapter}}), 10s);
  };
  EXPECT_EQ(outcome(call("tessil_discover_orbits")),
            "The command tessil_discover_orbits needs the argument adapter.");
  EXPECT_EQ(discover(7), "The argument adapter of the command tessil_discover_orbits is malformed.");
  for (const char* text : {"", "timing-pc", "fe80::1", "10.0.0", "10.0.0.256", " 127.0.0.1"})
    EXPECT_EQ(discover(text), "Select an IPv4 network adapter.") << text;
  // TEST-NET-1: documentation addresses no adapter carries.
  EXPECT_EQ(discover("192.0.2.77"), "The selected network adapter is unavailable.");

  auto listed = list_ipv4_adapters();
  ASSERT_TRUE(listed);
  auto loopback = std::find_if(listed->begin(), listed->end(),
                               [](const Ipv4AdapterEntry& e) { return e.address.to_string() == "127.0.0.1"; });
  ASSERT_NE(loopback, listed->end());
  EXPECT_EQ(discover("127.0.0.1"), "Orbits discovery could not complete on this network adapter.");
}

}  // namespace
}  // namespace tessil
