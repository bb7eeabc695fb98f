// Where the token lives in the running program. The operator pastes it once on
// the Connection page; from then on no other process of the same user may read
// the program's memory, and the program itself keeps no stray copies of it: a
// look through its writable memory after a save finds the token only where the
// service connection needs it.

#include "support/desktop_session.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include "builtin_service.h"
#include "desktop_program_fixture.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

// The page makes the token itself from this seed, so that the token reaches the
// program only the way a pasted one does: typed into the page's field and sent
// with the page's own save. (A token in this script's text would sit in the
// program's memory as part of the script.)
constexpr std::uint32_t kTokenSeed = 0x5eed7e55;

std::string seeded_token(std::uint32_t x) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    token.push_back(kHex[x & 15]);
  }
  return token;
}

// Fills the Connection page as an operator would and saves; keeps a hold of the
// token field so that it can tell what the field still holds once the page has
// moved on.
constexpr const char* kSaveScriptTemplate = R"js(
const say = (t) => console.log('TOKEN-PROBE ' + t);
const token = (() => {
  let x = SEED >>> 0;
  let text = '';
  for (let i = 0; i < 64; ++i) {
    x = (x ^ (x << 13)) >>> 0;
    x = (x ^ (x >>> 17)) >>> 0;
    x = (x ^ (x << 5)) >>> 0;
    text += '0123456789abcdef'[x & 15];
  }
  return text;
})();
const fill = (field, text) => {
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
let field = null;
const step = setInterval(() => {
  if (field === null) {
    field = document.getElementById('token');
    if (field === null) return;
    fill(field, token);
    fill(document.getElementById('host'), '127.0.0.1');
    document.querySelector('form').requestSubmit();
    return;
  }
  const notice = document.querySelector('main > .ui-notice-error');
  if (notice) {
    clearInterval(step);
    say('refused ' + notice.textContent.trim());
  } else if (location.hash === '#tessil') {
    clearInterval(step);
    say('saved field=' + (field.value === '' ? 'empty' : 'kept'));
  }
}, 50);
)js";

// The program runs as an ordinary user, as it does for the operator: what other
// processes of that user may see is the question, and an administrator's
// process is open to the administrator's other processes whatever it does.
class TokenExposureTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    session_user_ = unprivileged_user();
    if (!session_user_) GTEST_SKIP() << "this system has no unprivileged account to run the program as";
    DesktopProgramTest::SetUp();
    if (set_up_stopped()) return;
    serve_builtin_service(service_);
    std::string script = kSaveScriptTemplate;
    script.replace(script.find("SEED"), 4, std::to_string(kTokenSeed));
    std::ofstream(session_->root() / "save.js") << script;
  }

  std::unique_ptr<ChildProcess> start() {
    auto environment = builtin_service_environment(service_, session_->root() / "service-roots.pem");
    environment.emplace("TESSIL_TEST_PAGE_SCRIPT", (session_->root() / "save.js").string());
    return session_->launch(program_, {}, environment);
  }

  // A process of the session's user that runs until stopped, once it runs as that user.
  std::unique_ptr<ChildProcess> ordinary_process() {
    auto process = session_->launch("/bin/sh", {"-c", "echo running && exec sleep 60"});
    EXPECT_TRUE(process && process->wait_for_output("running", 10s));
    return process;
  }

  TestService service_{builtin_service_options()};
};

std::string describe(const std::vector<MemoryHit>& hits) {
  std::ostringstream out;
  for (const auto& hit : hits) {
    out << std::hex << "  0x" << hit.address << " after \"" << hit.before << "\" in " << hit.region << "\n";
  }
  return out.str();
}

TEST_F(TokenExposureTest, NoOtherProcessReadsTheProgramAndASaveLeavesNoStrayCopies) {
  const std::string token = seeded_token(kTokenSeed);
  auto program = start();
  ASSERT_TRUE(program->wait_for_output("TOKEN-PROBE saved", 30s)) << program->output();
  // The page lets go of the token once it is saved.
  EXPECT_NE(program->output().find("TOKEN-PROBE saved field=empty"), std::string::npos) << program->output();

  // Not even a process of the same user may look into the program, and the
  // same look does work on an ordinary process of that user.
  EXPECT_EQ(same_user_can_read_memory(program->pid()), std::optional(false));
  auto ordinary = ordinary_process();
  EXPECT_EQ(same_user_can_read_memory(ordinary->pid()), std::optional(true));
  ordinary->stop();

  // The saved pairing is in use: diagnostics went out with the token.
  ASSERT_TRUE(wait_for_route(service_, "POST", "/api/v1/tessil/diagnostics", 30s)) << program->output();
  for (const auto& upload : requests_to(service_, "POST", "/api/v1/tessil/diagnostics")) {
    EXPECT_EQ(upload.header("authorization"), "Bearer " + token);
  }

  auto narrow = find_in_writable_memory(program->pid(), token);
  auto wide = find_in_writable_memory(program->pid(), utf16le(token));
  ASSERT_TRUE(narrow && wide) << "the program's memory could not be read";
  std::vector<MemoryHit> headers, calls, others;
  for (const auto& hit : *narrow) {
    // The head of a freed copy may be overwritten by the allocator's own
    // bookkeeping, so a copy of the page's call is known by its middle.
    if (hit.before.ends_with("Bearer ")) headers.push_back(hit);
    else if (hit.before.find(R"("args":{"request":{"connection":)") != std::string::npos) calls.push_back(hit);
    else others.push_back(hit);
  }
  std::cout << "token copies in the program after a save: " << narrow->size() << " (" << headers.size()
            << " in request headers, " << calls.size() << " in the page's call as the web view passed it on)\n"
            << describe(*narrow);
  RecordProperty("token_copies", static_cast<int>(narrow->size()));
  // The requests to the service carry it in their header (and the header's value
  // on its way there); the web view keeps copies of the page's call that the
  // program cannot reach (the message as it arrived, the script value, the text
  // handed out). Nothing else holds it: not the call's text, not its parsed
  // arguments, not the request read from them.
  EXPECT_TRUE(others.empty()) << describe(others);
  EXPECT_LE(calls.size(), 3u) << describe(calls);
  EXPECT_TRUE(wide->empty()) << describe(*wide);
  for (const auto& child : child_processes(program->pid())) {
    if (auto hits = find_in_writable_memory(child.pid, token)) {
      std::cout << "  in " << child.name << ": " << hits->size() << "\n";
    }
  }
}

TEST_F(TokenExposureTest, TheRecoveryHelperIsClosedToOtherProcessesToo) {
  // The helper waits for the program it replaces; this one never ends on its own.
  auto replaced = ordinary_process();
  const auto data = session_->home() / "helper-data";
  auto helper = session_->launch(program_, {"--tessil-recovery", data.string(), std::to_string(replaced->pid())});
  // It says it is ready once it holds its lock, then waits.
  const auto ready = data / "recovery" / "helper-ready.json";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << helper->output();
  ASSERT_TRUE(helper->running());

  EXPECT_EQ(same_user_can_read_memory(helper->pid()), std::optional(false));
  EXPECT_EQ(same_user_can_read_memory(replaced->pid()), std::optional(true));
  // What it writes (records, the helper copy, settings put back) is the user's alone.
  EXPECT_EQ(process_umask(helper->pid()), std::optional<mode_t>(077));
  struct stat folder{}, record{};
  ASSERT_EQ(::stat((data / "recovery").c_str(), &folder), 0);
  ASSERT_EQ(::stat(ready.c_str(), &record), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(record.st_mode & 07777, 0600u);

  replaced->stop();
  EXPECT_EQ(helper->wait_exit(20s), std::optional(0)) << helper->output();
}

}  // namespace
}  // namespace tessil::test
