// Closing the real program while its diagnostics cannot be saved: the window
// stays open and says why, and once the disk is usable again a second close
// ends the program normally.

#include "support/desktop_session.h"
#include "support/runtime_peers.h"

#include <gtest/gtest.h>

#include "builtin_service.h"
#include "desktop_program_fixture.h"
#include "x11_probe.h"

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWindowTitle = "Talvex Quenda Tessil 1.35.2";
const std::string kCloseToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr const char* kCloseErrorStart =
    "The Tessil remains open because diagnostics could not be saved. Retry closing after the disk problem is "
    "resolved. Details: ";

// Added to the page by the test build: pairs and starts through the host
// commands the page itself uses, then reports every change of the page's error
// notice. ORIGIN, PORT and TOKEN are filled in by the test.
constexpr const char* kCloseProbeTemplate = R"js(
const say = (t) => console.log('CLOSE-PROBE ' + t);
let shown = null;
const watch = () => {
  const notice = document.querySelector('main > .ui-notice-error');
  const text = notice ? notice.textContent.trim() : '';
  if (text === shown) return;
  shown = text;
  say('notice [' + text + ']');
  // Two frames later the notice is on the screen.
  requestAnimationFrame(() => requestAnimationFrame(() => say('painted [' + text + ']')));
  if (text.startsWith('The Tessil remains open')) {
    window.tessilHost.invoke('tessil_state', {}).then(
      (s) => say('activity ' + JSON.stringify(s.diagnostics.map((d) => d.message))),
      (e) => say('activity-refused ' + e));
  }
};
const observe = () => new MutationObserver(watch).observe(document.body, { subtree: true, childList: true, characterData: true });
if (document.body) observe(); else document.addEventListener('DOMContentLoaded', observe);
(async () => {
  try {
    await window.tessilHost.invoke('tessil_save_connection',
      { request: { connection: { server: ORIGIN, host: '127.0.0.1', port: PORT, adapter: null }, token: TOKEN } });
    say('saved');
    await window.tessilHost.invoke('tessil_start', {});
    location.hash = '#tessil';
    say('started');
  } catch (e) {
    say('refused ' + e);
  }
})();
)js";

std::string close_probe_script(std::uint16_t orbits_port) {
  std::string script = kCloseProbeTemplate;
  auto fill = [&](const std::string& name, const std::string& value) {
    script.replace(script.find(name), name.size(), value);
  };
  fill("ORIGIN", boost::json::serialize(boost::json::value(std::string(builtin_service_origin()))));
  fill("PORT", std::to_string(orbits_port));
  fill("TOKEN", boost::json::serialize(boost::json::value(kCloseToken)));
  return script;
}

// The activity messages the probe reported, oldest first.
std::vector<std::string> activity_lines(const std::string& output) {
  const std::string marker = "CLOSE-PROBE activity ";
  const auto at = output.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  boost::system::error_code ec;
  auto parsed = boost::json::parse(output.substr(start, output.find('\n', start) - start), ec);
  std::vector<std::string> lines;
  if (ec || !parsed.is_array()) return lines;
  for (const auto& message : parsed.as_array())
    if (message.is_string()) lines.emplace_back(message.as_string());
  return lines;
}

class CloseFlushTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    DesktopProgramTest::SetUp();
    if (set_up_stopped()) return;
    fill_meeting(orbits_);
    serve_builtin_service(service_);
  }

  void TearDown() override {
    if (program_process_) program_process_->stop();
    DesktopProgramTest::TearDown();
  }

  void screenshot(const std::string& name) { capture_display(std::filesystem::path("close_flush") / name); }

  test_orbits::OrbitsServer orbits_;
  TestService service_{builtin_service_options()};
  std::unique_ptr<ChildProcess> program_process_;
};

TEST_F(CloseFlushTest, UnsavableDiagnosticsKeepTheWindowOpenUntilTheDiskIsBack) {
  const auto script = session_->root() / "close_probe.js";
  std::ofstream(script) << close_probe_script(orbits_.port());
  auto environment = builtin_service_environment(service_, session_->root() / "service-roots.pem");
  environment.emplace("TESSIL_TEST_PAGE_SCRIPT", script.string());
  // Painted without compositing, so that a capture of the display shows the page.
  environment.emplace("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  program_process_ = session_->launch(program_, {}, environment);
  auto& program = *program_process_;

  auto window = x11_->find_window(kWindowTitle, 20s);
  ASSERT_TRUE(window.has_value()) << program.output();
  ASSERT_TRUE(program.wait_for_output("CLOSE-PROBE started", 20s)) << program.output();
  // Collection is live: timing reaches the service.
  ASSERT_TRUE(wait_for_route(service_, "POST", "/api/v1/tessil/snapshots", 30s)) << program.output();

  // The outbox folder becomes a plain file: nothing can be stored there, not
  // even by root, which a permission change would not stop.
  const auto outbox = data_dir() / "diagnostics";
  const auto aside = data_dir() / "diagnostics.aside";
  ASSERT_TRUE(std::filesystem::is_directory(outbox));
  std::filesystem::rename(outbox, aside);
  std::ofstream(outbox) << "not a folder";

  // Stopping the run on close logs while paired, so the final flush meets the
  // failure and the close is refused.
  x11_->request_close(*window);
  ASSERT_TRUE(program.wait_for_output("CLOSE-PROBE painted [" + std::string(kCloseErrorStart), 25s)) << program.output();
  const std::string output = program.output();
  const auto notice = output.find("CLOSE-PROBE painted [" + std::string(kCloseErrorStart));
  const std::string details = output.substr(notice, output.find(']', notice) - notice);
  EXPECT_NE(details.find("Details: Could not persist"), std::string::npos) << details;
  // The activity log: the run stopped, then the flush's own text (a delivery
  // cycle during the stop may have shown the same text before).
  ASSERT_TRUE(program.wait_for_output("CLOSE-PROBE activity ", 10s)) << program.output();
  const auto activity = activity_lines(program.output());
  const auto stopped = std::find(activity.begin(), activity.end(), "Tessil stopped.");
  ASSERT_NE(stopped, activity.end()) << program.output();
  EXPECT_NE(std::find(stopped, activity.end(), details.substr(details.find("Details: ") + 9)), activity.end())
      << program.output();
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(x11_->exists(*window));
  screenshot("01-close-refused");
  // The close still recorded that collection is not wanted, and the run stopped.
  EXPECT_NE(read_program_file(data_dir() / "settings.json").find("\"collection_requested\":false"), std::string::npos);
  EXPECT_FALSE(requests_to(service_, "DELETE", "/api/v1/tessil/lease").empty());

  // The folder is back; the next close ends the program. Nothing is left for
  // its flush to report: the refused close took the message, and the delivery
  // that restarted with the refusal reports whatever its own first cycle met
  // long before the page could show the notice.
  std::filesystem::remove(outbox);
  std::filesystem::rename(aside, outbox);
  x11_->request_close(*window);
  EXPECT_EQ(program.wait_exit(25s), std::optional(0)) << program.output();
  EXPECT_FALSE(x11_->exists(*window));
}

}  // namespace
}  // namespace tessil::test
