// The operator's whole path through the real program, driven like a person
// would through WebKitWebDriver: paste a token, enter the Orbits address, save,
// start, see both links connected and timing uploaded, stop and close, with a
// screenshot of every step.

#include "desktop/settings.h"
#include "support/desktop_session.h"
#include "support/runtime_peers.h"
#include "support/webdriver_client.h"

#include <gtest/gtest.h>

#include "builtin_service.h"
#include "desktop_program_fixture.h"
#include "x11_probe.h"

#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Talvex Quenda Tessil 1.35.2";
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// Tokens come from Quenda as 64 hex digits.
const std::string kPastedToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Added to the page by the test build: every refusal of the content policy and
// every resource that failed to load is written to the console, which the test
// build copies to its output.
constexpr const char* kPolicyWatch = R"js(
document.addEventListener('securitypolicyviolation', (e) =>
  console.log('POLICY-VIOLATION ' + e.violatedDirective + ' ' + e.blockedURI));
window.addEventListener('error', (e) => {
  if (e.target && e.target !== window) console.log('RESOURCE-FAILED ' + (e.target.src || e.target.href));
}, true);
console.log('POLICY-WATCH ready');
)js";

// The dd beside the dt that reads `label`, as text; null while there is none.
constexpr const char* kFactScript = R"js(
for (const row of document.querySelectorAll('dl.tessil-facts > div')) {
  const dt = row.querySelector('dt');
  if (dt && dt.textContent.trim() === arguments[0]) return row.querySelector('dd').textContent.trim();
}
return null;
)js";

constexpr const char* kButtonScript = R"js(
return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;
)js";

// What the page fetched: each resource with whether it arrived whole.
constexpr const char* kResourcesScript = R"js(
const entries = performance.getEntriesByType('resource').map((r) => r.name + ' ' + (r.transferSize > 0 || r.decodedBodySize > 0 || r.responseEnd > 0));
const images = [...document.images].filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src);
const sheets = [...document.styleSheets].length;
return { entries, broken_images: images, sheets, fonts: document.fonts.status };
)js";

// Polls `check` until it holds or `bound` passed. The page renders on its own
// status polling and tells nothing outside; asking again is the only way to see it.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

class OperatorFlowTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kDriver)) GTEST_SKIP() << "WebKitWebDriver is not installed";
    DesktopProgramTest::SetUp();
    if (set_up_stopped()) return;
    std::ofstream(session_->root() / "policy_watch.js") << kPolicyWatch;

    fill_meeting(orbits_);
    serve_builtin_service(service_);

    // The driver starts the program with its own environment, so the program's
    // settings go through the driver.
    auto environment = builtin_service_environment(service_, session_->root() / "service-roots.pem");
    environment.emplace("TESSIL_TEST_PAGE_SCRIPT", (session_->root() / "policy_watch.js").string());
    driver_port_ = free_loopback_port();
    driver_process_ =
        session_->launch(kDriver, {"--host=127.0.0.1", "--port=" + std::to_string(driver_port_)}, environment);
    ASSERT_TRUE(wait_for_port(driver_port_, 20s)) << driver_process_->output();
    driver_ = std::make_unique<WebDriverClient>(driver_port_, 30s);
  }

  void TearDown() override {
    if (driver_ && driver_->has_session()) driver_->delete_session();
    driver_.reset();
    if (driver_process_) driver_process_->stop();
    DesktopProgramTest::TearDown();
  }

  // What the display shows, as the operator sees it: the web view's own
  // snapshot waits for a paint, and a page without a compositor that has
  // nothing new to paint never gives it one.
  void shot(const std::string& name) { capture_display(std::filesystem::path("operator_flow") / name); }

  // Every file the program keeps, the web view's own storage included, which
  // may hold text as UTF-16.
  void expect_token_in_no_file() {
    std::string wide;
    for (char c : kPastedToken) wide += std::string{c, '\0'};
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data_dir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string bytes = read_program_file(it->path());
      EXPECT_EQ(bytes.find(kPastedToken), std::string::npos) << it->path();
      EXPECT_EQ(bytes.find(wide), std::string::npos) << it->path();
    }
    EXPECT_FALSE(ec) << ec.message();
  }

  std::string element(const std::string& css) {
    std::string error;
    std::optional<std::string> found;
    eventually([&] { return (found = driver_->find_element(css, &error)).has_value(); }, 10s);
    EXPECT_TRUE(found) << css << ": " << error;
    return found.value_or("");
  }

  std::string text_of(const std::string& css) { return driver_->text(element(css)).text(); }

  // The text of `css`, empty while there is no such element.
  std::string text_now(const std::string& css) {
    auto found = driver_->find_element(css);
    return found ? driver_->text(*found).text() : std::string();
  }

  std::string value_of(const std::string& css) {
    return driver_->execute("return document.querySelector(arguments[0]).value;", boost::json::array{boost::json::value(css)}).text();
  }

  std::optional<std::string> fact(const std::string& label) {
    auto reply = driver_->execute(kFactScript, boost::json::array{boost::json::value(label)});
    last_error_ = reply.error;
    if (!reply || !reply.value->is_string()) return std::nullopt;
    return reply.text();
  }

  bool wait_fact(const std::string& label, const std::string& wanted, std::chrono::milliseconds bound) {
    return eventually([&] { return fact(label) == wanted; }, bound);
  }

  void click_button(const std::string& label) {
    std::optional<std::string> button;
    eventually(
        [&] {
          auto reply = driver_->execute(kButtonScript, boost::json::array{boost::json::value(label)});
          if (reply && !reply.value->is_null()) button = WebDriverClient::element_reference(*reply.value);
          return button.has_value();
        },
        10s);
    ASSERT_TRUE(button) << "no enabled button \"" << label << "\"\n" << driver_process_->output();
    auto clicked = driver_->click(*button);
    ASSERT_TRUE(clicked) << clicked.error;
  }

  test_orbits::OrbitsServer orbits_;
  TestService service_{builtin_service_options()};
  std::uint16_t driver_port_ = 0;
  std::unique_ptr<ChildProcess> driver_process_;
  std::unique_ptr<WebDriverClient> driver_;
  std::string last_error_;
};

TEST_F(OperatorFlowTest, SavesStartsStopsAndCloses) {
  auto started = driver_->new_session(program_, {});
  ASSERT_TRUE(started) << started.error << "\n" << driver_process_->output();

  // Loaded: the page's own object is there and the loading view has gone.
  ASSERT_TRUE(eventually(
      [&] {
        auto ready = driver_->execute("return !!window.tessilDesktopUi && !document.querySelector('.ui-feedback-loading-text');");
        last_error_ = ready.error;
        return ready && ready.value->is_bool() && ready.value->as_bool();
      },
      20s))
      << last_error_ << "\n" << driver_process_->output();
  // With nothing saved yet the program opens on the connection page.
  EXPECT_EQ(text_of("main h2"), "Connection");
  shot("01-opened");

  // The connection page, through its navigation link.
  ASSERT_TRUE(driver_->click(element("nav[aria-label=\"Tessil tasks\"] a[href=\"#connection\"]")));
  ASSERT_TRUE(eventually([&] { return text_now("nav a[aria-current=page]") == "Connection"; }, 10s));
  ASSERT_TRUE(driver_->send_keys(element("#token"), kPastedToken));
  ASSERT_TRUE(driver_->send_keys(element("#host"), "127.0.0.1"));
  // Erased with the keyboard as a person would: a clear fires no input event,
  // so the page would keep its default port.
  std::string erase;
  for (int i = 0; i < 6; ++i) erase += "\xee\x80\x83";  // U+E003, the Backspace key
  ASSERT_TRUE(driver_->send_keys(element("#port"), erase + std::to_string(orbits_.port())));
  EXPECT_EQ(value_of("#token"), kPastedToken);
  EXPECT_EQ(value_of("#host"), "127.0.0.1");
  EXPECT_EQ(value_of("#port"), std::to_string(orbits_.port()));
  shot("02-connection-entered");

  auto submitted = driver_->click(element("form button[type=submit]"));
  ASSERT_TRUE(submitted) << submitted.error;
  // A save that worked brings the operator back to the Tessil page.
  ASSERT_TRUE(eventually([&] { return text_now("main h2") == "Tessil"; }, 15s))
      << "notice: " << text_now("main > .ui-notice-error");
  EXPECT_FALSE(driver_->find_element("main > .ui-notice-error"));
  shot("03-saved");
  std::string settings = read_program_file(data_dir() / "settings.json");
  EXPECT_NE(settings.find("\"host\":\"127.0.0.1\""), std::string::npos) << settings;
  EXPECT_NE(settings.find(std::string(builtin_service_origin())), std::string::npos) << settings;
  // The token is sealed, never written out as it was pasted.
  expect_token_in_no_file();

  click_button("Start Tessil");
  ASSERT_TRUE(wait_fact("Tessil", "Running", 15s))
      << fact("Tessil").value_or("(none)") << " " << last_error_ << "\n" << driver_process_->output();
  EXPECT_TRUE(wait_fact("Quenda", "Connected", 30s)) << fact("Quenda").value_or("(none)");
  EXPECT_TRUE(wait_fact("Orbits", "Connected", 30s)) << fact("Orbits").value_or("(none)");
  ASSERT_TRUE(wait_for_route(service_, "POST", "/api/v1/tessil/snapshots", 30s)) << driver_process_->output();
  for (const auto& upload : requests_to(service_, "POST", "/api/v1/tessil/snapshots")) {
    EXPECT_EQ(upload.header("authorization"), "Bearer " + kPastedToken);
  }
  // The page learns of the upload too.
  EXPECT_TRUE(eventually([&] { return fact("Last Successful Upload").value_or("No data yet") != "No data yet"; }, 15s))
      << fact("Last Successful Upload").value_or("(none)");
  // Diagnostics go out while paired; wait for one so that their bodies can be looked at below.
  EXPECT_TRUE(wait_for_route(service_, "POST", "/api/v1/tessil/diagnostics", 15s));
  for (const auto& upload : requests_to(service_, "POST", "/api/v1/tessil/diagnostics")) {
    EXPECT_EQ(upload.header("authorization"), "Bearer " + kPastedToken);
  }
  shot("04-running");

  click_button("Stop Tessil");
  ASSERT_TRUE(wait_fact("Tessil", "Stopped", 20s)) << fact("Tessil").value_or("(none)");
  shot("05-stopped");

  // Every asset arrived and nothing was refused by the content policy.
  auto loaded = driver_->execute(kResourcesScript);
  ASSERT_TRUE(loaded) << loaded.error;
  const auto& report = loaded.value->as_object();
  EXPECT_TRUE(report.at("broken_images").as_array().empty()) << boost::json::serialize(report);
  EXPECT_GT(report.at("sheets").as_int64(), 0) << boost::json::serialize(report);
  EXPECT_EQ(report.at("fonts").as_string(), "loaded") << boost::json::serialize(report);
  std::string output = driver_process_->output();
  EXPECT_NE(output.find("POLICY-WATCH ready"), std::string::npos) << output;
  EXPECT_EQ(output.find("POLICY-VIOLATION"), std::string::npos) << output;
  EXPECT_EQ(output.find("RESOURCE-FAILED"), std::string::npos) << output;
  EXPECT_EQ(output.find("Refused to"), std::string::npos) << output;

  // Closing the window the way the operator does: the program ends and
  // remembers that collection is not wanted at the next start.
  auto window = x11_->find_window(kTitle, 10s);
  ASSERT_TRUE(window.has_value());
  x11_->request_close(*window);
  EXPECT_TRUE(eventually([&] { return !x11_->exists(*window); }, 20s)) << driver_process_->output();
  settings = read_program_file(data_dir() / "settings.json");
  EXPECT_NE(settings.find("\"collection_requested\":false"), std::string::npos) << settings;
  EXPECT_FALSE(requests_to(service_, "DELETE", "/api/v1/tessil/lease").empty());

  // The token travelled in headers only, and nothing the program keeps holds it.
  for (const auto& request : bodies_carrying(service_, kPastedToken)) {
    ADD_FAILURE() << request.method << " " << request.target << " carries the token in its body";
  }
  expect_token_in_no_file();
}

}  // namespace
}  // namespace tessil::test
