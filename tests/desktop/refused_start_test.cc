// A start of the real program that finds the installation owned by another
// process ("application.lock" held) ends refused, and until then leaves that
// process's diagnostics alone: its outbox is shared, and whatever a refused start
// sent and removed from it, the running program would send again.

#include "desktop/local_time.h"
#include "desktop/settings.h"
#include "diagnostics/segment.h"
#include "support/desktop_session.h"
#include "update/platform.h"

#include <gtest/gtest.h>

#include "builtin_service.h"
#include "desktop_program_fixture.h"
#include "x11_probe.h"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Talvex Quenda Tessil 1.35.2";
constexpr const char* kDiagnosticsRoute = "/api/v1/tessil/diagnostics";
constexpr const char* kWaitingMessage = "Recorded by the running Tessil, not yet delivered.";

// Every file of a folder with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

std::size_t posts_carrying(const TestService& service, const std::string& text) {
  std::size_t count = 0;
  for (const auto& request : requests_to(service, "POST", kDiagnosticsRoute)) {
    if (request.body.find(text) != std::string::npos) ++count;
  }
  return count;
}

class RefusedStartTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    DesktopProgramTest::SetUp();
    if (set_up_stopped()) return;
    serve_builtin_service(service_);
    environment_ = builtin_service_environment(service_, session_->root() / "service-roots.pem");
  }

  void TearDown() override {
    if (program_process_) program_process_->stop();
    DesktopProgramTest::TearDown();
  }

  // Pairs through the page's own command, so that the token is sealed in the
  // session's keyring as the operator's would be, then closes the program.
  void pair_and_close() {
    std::string script = R"js(
      window.tessilHost.invoke('tessil_save_connection', { request: { connection:
          { server: ORIGIN, host: '127.0.0.1', port: 50000, adapter: null }, token: TOKEN } })
        .then(() => console.log('PAIRING saved'), (e) => console.log('PAIRING refused ' + e));
    )js";
    script.replace(script.find("ORIGIN"), 6,
                   boost::json::serialize(boost::json::value(std::string(builtin_service_origin()))));
    script.replace(script.find("TOKEN"), 5, "'" + std::string(64, 'e') + "'");
    std::ofstream(session_->root() / "pair.js") << script;
    auto environment = environment_;
    environment.emplace("TESSIL_TEST_PAGE_SCRIPT", (session_->root() / "pair.js").string());

    program_process_ = session_->launch(program_, {}, environment);
    ASSERT_TRUE(program_process_->wait_for_output("PAIRING saved", 30s)) << program_process_->output();
    auto window = x11_->find_window(kTitle, 20s);
    ASSERT_TRUE(window.has_value()) << program_process_->output();
    x11_->request_close(*window);
    ASSERT_EQ(program_process_->wait_exit(20s), std::optional(0)) << program_process_->output();
    program_process_.reset();
  }

  // Records the running program has not delivered yet, under the saved pairing.
  void put_waiting_records() {
    auto settings = load_settings(data_dir());
    ASSERT_TRUE(settings && settings->pairing) << "no pairing was saved";
    const auto now = std::chrono::system_clock::now();
    Segment waiting;
    waiting.pairing = *settings->pairing;
    waiting.id = make_segment_id(now, Uuid::new_v4());
    waiting.captured_at = utc_timestamp_offset(now);
    waiting.batch = {Uuid::new_v4().hyphenated(), "1.35.2", {{1, local_timestamp_now(), "info", kWaitingMessage}}, {}};
    fs::create_directories(data_dir() / "diagnostics");
    std::ofstream(data_dir() / "diagnostics" / (waiting.id + ".json")) << write_segment_json(waiting);
  }

  TestService service_{builtin_service_options()};
  std::map<std::string, std::string> environment_;
  std::unique_ptr<ChildProcess> program_process_;
};

TEST_F(RefusedStartTest, SendsNothingAndLeavesTheOutboxAsItWas) {
  pair_and_close();
  if (HasFatalFailure()) return;
  put_waiting_records();
  if (HasFatalFailure()) return;
  const auto outbox_before = folder_bytes(data_dir() / "diagnostics");
  const auto posts_before = requests_to(service_, "POST", kDiagnosticsRoute).size();

  {
    // The test holds the installation as a running program does.
    auto running = os::try_lock_file(data_dir() / "application.lock");
    ASSERT_TRUE(running);
    // The refused start is kept at its lock step long enough for a delivery it
    // had started to send and acknowledge what it found.
    auto environment = environment_;
    environment.emplace("LD_PRELOAD", TESSIL_REFUSED_LOCK_HOLD);
    environment.emplace("TESSIL_TEST_REFUSED_LOCK_HOLD_MS", "8000");
    auto refused = session_->launch(program_, {}, environment);
    ASSERT_EQ(refused->wait_exit(60s), std::optional(101)) << refused->output();
    const std::string output = refused->output();
    EXPECT_NE(output.find("refused-lock-hold: holding"), std::string::npos) << "the start was not held\n" << output;
    EXPECT_NE(output.find("Another Tessil process owns this installation."), std::string::npos) << output;

    EXPECT_EQ(requests_to(service_, "POST", kDiagnosticsRoute).size(), posts_before)
        << "the refused start delivered diagnostics";
    EXPECT_EQ(folder_bytes(data_dir() / "diagnostics"), outbox_before);
  }

  // The records were deliverable all along: the start that owns the folder sends them.
  program_process_ = session_->launch(program_, {}, environment_);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (posts_carrying(service_, kWaitingMessage) == 0 && std::chrono::steady_clock::now() < deadline) {
    service_.wait_for_requests(service_.requests().size() + 1, 1s);
  }
  EXPECT_EQ(posts_carrying(service_, kWaitingMessage), 1u) << program_process_->output();
}

}  // namespace
}  // namespace tessil::test
