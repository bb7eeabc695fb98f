// The real desktop program on a private X display: its window, a second start,
// the close, a start-up failure and the page's way to the host.

#include "support/desktop_session.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include "builtin_service.h"
#include "desktop_program_fixture.h"
#include "display_flip.h"
#include "x11_probe.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Talvex Quenda Tessil 1.35.2";

// Added to the page by the test build; reports what the page could and could not do.
constexpr const char* kPageProbe = R"js(
console.log('PROBE ready');
window.tessilHost.invoke('tessil_state', {}).then(
  (s) => console.log('PROBE state ' + JSON.stringify(s)),
  (e) => console.log('PROBE state-error ' + typeof e + ' ' + e));
window.tessilHost.invoke('tessil_no_such_command', {}).then(
  (v) => console.log('PROBE unknown-resolved ' + JSON.stringify(v)),
  (e) => console.log('PROBE unknown-rejected ' + typeof e + ' ' + e));
const inline = document.createElement('script');
inline.textContent = 'window.tessilInlineRan = true;';
document.head.appendChild(inline);
setTimeout(() => console.log('PROBE inline ' + (window.tessilInlineRan ? 'ran' : 'refused')), 300);
)js";

// Saves a connection, then tells the update status and what a check for updates gets.
constexpr const char* kNoCommitScript = R"js(
const request = { connection: { server: '@ORIGIN@', host: '127.0.0.1', port: 50000, adapter: null },
                  token: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef' };
window.tessilHost.invoke('tessil_save_connection', { request }).then(
  () => window.tessilHost.invoke('tessil_state', {}).then((state) => {
    console.log('NO-COMMIT status ' + state.update.status + (state.connection ? ' with' : ' without') + ' connection');
    return window.tessilHost.invoke('tessil_check_update', {}).then(
      () => console.log('NO-COMMIT check accepted'),
      (e) => console.log('NO-COMMIT check refused ' + e));
  }),
  (e) => console.log('NO-COMMIT save refused ' + e));
)js";

// Before any connection is saved: opens Diagnostics, presses "Check for Updates"
// once it is there, and tells the status and the message the page then shows.
constexpr const char* kCheckUnsavedScript = R"js(
const checkButton = () =>
  [...document.querySelectorAll('main button')].find((b) => b.textContent === 'Check for Updates');
const until = (ready, then, left) => {
  if (ready()) then();
  else if (left > 0) setTimeout(() => until(ready, then, left - 1), 100);
  else console.log('CHECK gave up');
};
// After the first page is chosen, which is Connection while nothing is saved.
until(() => document.querySelector('main h2'), () => {
  window.location.hash = '#diagnostics';
  until(() => checkButton() && !checkButton().disabled, () => {
    window.tessilHost.invoke('tessil_state', {}).then((state) => {
      console.log('CHECK status ' + state.update.status + (state.connection ? ' with' : ' without') + ' connection');
      checkButton().click();
      until(() => document.querySelector('.ui-notice-error'),
            () => console.log('CHECK message ' + document.querySelector('.ui-notice-error').textContent), 300);
    });
  }, 300);
}, 300);
)js";

class ProgramTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    DesktopProgramTest::SetUp();
    if (set_up_stopped()) return;
    probe_path_ = session_->root() / "probe.js";
    std::ofstream(probe_path_) << kPageProbe;
  }

  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> overrides = {}) {
    overrides.emplace("TESSIL_TEST_PAGE_SCRIPT", probe_path_.string());
    return session_->launch(program_, {}, overrides);
  }

  // Starts the program and waits for its window and its page.
  std::pair<std::unique_ptr<ChildProcess>, Window> start_shown() {
    auto program = start();
    auto window = x11_->find_window(kTitle, 20s);
    EXPECT_TRUE(window.has_value()) << program->output();
    EXPECT_TRUE(program->wait_for_output("PROBE ready", 20s)) << program->output();
    return {std::move(program), window.value_or(kNoWindow)};
  }

  void screenshot(const std::string& name) { capture_display(name); }

  std::filesystem::path probe_path_;
};

TEST_F(ProgramTest, ShowsItsWindowWithTitleSizeAndMinimum) {
  auto [program, window] = start_shown();
  ASSERT_NE(window, kNoWindow);
  EXPECT_EQ(x11_->size(window), std::pair(760, 660));
  EXPECT_EQ(x11_->min_size(window), std::optional(std::pair(420, 480)));
  // The page has painted once its scripts have run their course.
  EXPECT_TRUE(program->wait_for_output("PROBE inline", 10s));
  screenshot("program-started");
  EXPECT_TRUE(program->running());
}

TEST_F(ProgramTest, PageReachesTheHostOnlyThroughInvoke) {
  auto [program, window] = start_shown();
  ASSERT_TRUE(program->wait_for_output("PROBE inline", 10s)) << program->output();
  ASSERT_TRUE(program->wait_for_output("PROBE state", 10s)) << program->output();
  ASSERT_TRUE(program->wait_for_output("PROBE unknown-", 10s)) << program->output();
  std::string out = program->output();
  EXPECT_NE(out.find("PROBE state {"), std::string::npos) << out;
  EXPECT_NE(out.find("\"version\":\"1.35.2\""), std::string::npos) << out;
  // A refusal reaches the page as a plain string, not an Error object.
  EXPECT_NE(out.find("PROBE unknown-rejected string "), std::string::npos) << out;
  EXPECT_NE(out.find("PROBE inline refused"), std::string::npos) << out;
}

// The names of the threads of every WebKitWebProcess that `parent` started.
std::vector<std::string> web_process_threads(pid_t parent) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& child : child_processes(parent)) {
    if (!child.name.starts_with("WebKitWebProces")) continue;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(child.pid) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::string name = read_program_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
  }
  return names;
}

// A page that changes a few words a second is painted where it changes, not
// composited by a GL renderer that redraws the whole window each time (in
// software, on every core, when there is no GPU).
TEST_F(ProgramTest, ThePageIsPaintedWithoutACompositor) {
  auto [program, window] = start_shown();
  ASSERT_TRUE(program->wait_for_output("PROBE inline", 10s)) << program->output();
  const auto threads = web_process_threads(program->pid());
  ASSERT_FALSE(threads.empty()) << "no web process found";
  for (const std::string& name : threads) {
    EXPECT_EQ(name.find("Compositor"), std::string::npos) << name;
    EXPECT_FALSE(name.starts_with("llvmpipe")) << name;
    EXPECT_FALSE(name.starts_with("SkiaGPU")) << name;
  }
}

// What the window shows on the display follows the page, also while every
// processor is busy: painting never waits for something that does not come.
// How fast it follows under load is a figure of bench/display_bench.cc.
TEST_F(ProgramTest, TheDisplayFollowsThePageUnderLoad) {
  const auto flip = session_->root() / "flip.js";
  std::ofstream(flip) << kFlipScript;
  auto program = start({{"TESSIL_TEST_PAGE_SCRIPT", flip.string()}});
  auto window = x11_->find_window(kTitle, 20s);
  ASSERT_TRUE(window.has_value()) << program->output();
  ASSERT_TRUE(program->wait_for_output("PROBE flipping", 30s)) << program->output();
  ASSERT_TRUE(wait_for_cover(*x11_, *window, 30s)) << "the page never reached the display";

  BusyProcessors busy;
  // The page swaps five times a second; a window that stopped painting shows one colour from here on.
  const auto followed = watch_display(*x11_, *window, 60s, 4);
  ASSERT_TRUE(followed.readable);
  EXPECT_GE(followed.changes, 4);
  EXPECT_EQ(followed.seen, kFlipColours);
}

TEST_F(ProgramTest, SecondStartExitsZeroAndBringsTheFirstForward) {
  auto [first, window] = start_shown();
  ASSERT_NE(window, kNoWindow);
  x11_->focus_root();
  auto second = start();
  EXPECT_EQ(second->wait_exit(15s), std::optional(0)) << second->output();
  EXPECT_TRUE(x11_->wait_focus_in(window, 10s));
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(x11_->exists(window));
}

TEST_F(ProgramTest, CloseSavesCollectionNotRequestedAndExitsZero) {
  auto [program, window] = start_shown();
  ASSERT_NE(window, kNoWindow);
  x11_->request_close(window);
  EXPECT_EQ(program->wait_exit(20s), std::optional(0)) << program->output();
  std::string settings = read_program_file(data_dir() / "settings.json");
  EXPECT_NE(settings.find("\"collection_requested\":false"), std::string::npos) << settings;
}

TEST_F(ProgramTest, BuildWithoutASourceCommitHasUpdatesOffAndNeverReports) {
#ifndef TESSIL_DESKTOP_TEST_NO_COMMIT_EXE
  GTEST_SKIP() << "the program's build without a source commit is not configured";
#else
  TestService service(builtin_service_options());
  serve_builtin_service(service);
  auto environment = builtin_service_environment(service, session_->root() / "roots.pem");
  // The updater key is there (any text does: no installer is ever checked), so
  // the missing commit alone turns updates off.
  environment.emplace("TESSIL_TEST_UPDATER_PUBLIC_KEY", "dW50cnVzdGVkIGNvbW1lbnQ6IGFueSBrZXkK");
  std::string script = kNoCommitScript;
  script.replace(script.find("@ORIGIN@"), 8, builtin_service_origin());
  auto script_path = session_->root() / "no-commit.js";
  std::ofstream(script_path) << script;
  environment.emplace("TESSIL_TEST_PAGE_SCRIPT", script_path.string());

  auto program = session_->launch(TESSIL_DESKTOP_TEST_NO_COMMIT_EXE, {}, environment);
  ASSERT_TRUE(program->wait_for_output("NO-COMMIT check", 30s)) << program->output();
  const std::string out = program->output();
  // Shown from the start, and kept once a connection is saved.
  EXPECT_NE(out.find("NO-COMMIT status disabled with connection"), std::string::npos) << out;
  // The control task ended at once: the check has nobody to go to, and the
  // service never heard from this build.
  EXPECT_NE(out.find("NO-COMMIT check refused The update controller is unavailable."), std::string::npos) << out;
  EXPECT_TRUE(requests_to(service, "POST", "/api/v1/tessil/control").empty());
#endif
}

TEST_F(ProgramTest, CheckForUpdatesBeforeAConnectionIsSavedSaysSo) {
  TestService service(builtin_service_options());
  serve_builtin_service(service);
  auto environment = builtin_service_environment(service, session_->root() / "roots.pem");
  environment.emplace("TESSIL_TEST_UPDATER_PUBLIC_KEY", "dW50cnVzdGVkIGNvbW1lbnQ6IGFueSBrZXkK");
  auto script_path = session_->root() / "check-unsaved.js";
  std::ofstream(script_path) << kCheckUnsavedScript;
  environment.emplace("TESSIL_TEST_PAGE_SCRIPT", script_path.string());

  auto program = session_->launch(program_, {}, environment);
  ASSERT_TRUE(program->wait_for_output("CHECK status", 60s)) << program->output();
  EXPECT_TRUE(program->wait_for_output("CHECK message", 60s)) << program->output();
  const std::string out = program->output();
  EXPECT_EQ(out.find("CHECK status disabled"), std::string::npos) << "this build has the updater key\n" << out;
  EXPECT_NE(out.find("without connection"), std::string::npos) << out;
  EXPECT_NE(out.find("CHECK message Save a connection first."), std::string::npos) << out;
  EXPECT_TRUE(requests_to(service, "POST", "/api/v1/tessil/control").empty());
}

TEST_F(ProgramTest, StartupFailureExits101AndLeavesNothingInTheTemporaryFolder) {
  // The data folder lies under a file, so the program's directory cannot be made.
  std::ofstream(session_->root() / "blocker") << "x";
  auto program = start({{"XDG_DATA_HOME", (session_->root() / "blocker" / "data").string()}});
  EXPECT_EQ(program->wait_exit(20s), std::optional(101)) << program->output();
  // A start that fails again at every sign-in must not fill the system's temporary folder.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(session_->temp_dir()))
    left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << ::testing::PrintToString(left) << "\n"
                            << program->output();
}

}  // namespace
}  // namespace tessil::test
