// The page needs no network at all, and gets none: whatever a script in it
// tries (links that warm up connections, a click on a link, a form, fetch, an
// image, a socket, a beacon), no connection leaves the window. A listener on
// loopback that the test owns stands in for the world.

#include "support/connection_watch.h"
#include "support/desktop_session.h"
#include "support/webdriver_client.h"

#include <gtest/gtest.h>

#include "desktop_program_fixture.h"

#include <boost/json.hpp>

#include <functional>
#include <thread>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// Everything a script of the page might use to reach a host, each pointed at
// the listener; answers once every attempt that reports back has done so. The
// link is left on the page for a real click.
constexpr const char* kAttempts = R"js(
const port = arguments[0];
const at = (scheme, host, path) => `${scheme}://${host}:${port}${path}`;
const link = (rel, href, as) => {
  const l = document.createElement('link');
  l.rel = rel;
  l.href = href;
  if (as) l.as = as;
  document.head.appendChild(l);
};
link('preconnect', at('http', '127.0.0.1', '/'));
link('preconnect', at('https', 'localhost', '/'));
link('dns-prefetch', `//localhost:${port}/`);
link('prefetch', at('http', 'localhost', '/prefetch'));
link('preload', at('http', '127.0.0.1', '/preload'), 'fetch');

const outcomes = [];
const report = (what, promise) =>
  outcomes.push(promise.then((how) => `${what} ${how}`, () => `${what} refused`));
report('fetch', fetch(at('http', '127.0.0.1', '/fetch'), { mode: 'no-cors' }).then(() => 'answered'));
report('image', new Promise((done) => {
  const image = new Image();
  image.onload = () => done('loaded');
  image.onerror = () => done('refused');
  image.src = at('http', 'localhost', '/image');
}));
report('socket', new Promise((done) => {
  const socket = new WebSocket(at('ws', '127.0.0.1', '/socket'));
  socket.onopen = () => done('open');
  socket.onerror = () => done('refused');
}));
report('events', new Promise((done) => {
  const events = new EventSource(at('http', '127.0.0.1', '/events'));
  events.onopen = () => done('open');
  events.onerror = () => { events.close(); done('refused'); };
}));
report('beacon', new Promise((done) => done(String(navigator.sendBeacon(at('http', '127.0.0.1', '/beacon'), 'x')))));
report('window', new Promise((done) => done(window.open(at('http', '127.0.0.1', '/window')) === null ? 'refused' : 'opened')));

const frame = document.createElement('iframe');
frame.src = at('http', '127.0.0.1', '/frame');
document.body.appendChild(frame);

const form = document.createElement('form');
form.method = 'post';
form.action = at('http', '127.0.0.1', '/form');
const field = document.createElement('input');
field.name = 'x';
field.value = 'y';
form.appendChild(field);
document.body.appendChild(form);
form.submit();

const a = document.createElement('a');
a.id = 'outside';
a.href = at('http', 'localhost', '/link');
a.textContent = 'outside';
a.style = 'position:fixed;left:0;top:0;z-index:99;padding:40px;background:#fff;font-size:40px';
document.body.appendChild(a);
return Promise.all(outcomes);
)js";

class NetworkWallTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kDriver)) GTEST_SKIP() << "WebKitWebDriver is not installed";
    DesktopProgramTest::SetUp();
    if (set_up_stopped()) return;
    ASSERT_TRUE(watch_.listening());
    driver_port_ = free_loopback_port();
    driver_process_ = session_->launch(kDriver, {"--host=127.0.0.1", "--port=" + std::to_string(driver_port_)});
    ASSERT_TRUE(wait_for_port(driver_port_, 20s)) << driver_process_->output();
    driver_ = std::make_unique<WebDriverClient>(driver_port_, 30s);
  }

  void TearDown() override {
    if (driver_ && driver_->has_session()) driver_->delete_session();
    driver_.reset();
    if (driver_process_) driver_process_->stop();
    DesktopProgramTest::TearDown();
  }

  // Asks the page until it holds or `bound` passed: the page tells nothing outside.
  bool page_says(const std::string& script, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto reply = driver_->execute(script);
      if (reply && reply.value->is_bool() && reply.value->as_bool()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  ConnectionWatch watch_;
  std::uint16_t driver_port_ = 0;
  std::unique_ptr<ChildProcess> driver_process_;
  std::unique_ptr<WebDriverClient> driver_;
};

TEST_F(NetworkWallTest, NothingThePageTriesReachesTheNetwork) {
  auto started = driver_->new_session(program_, {});
  ASSERT_TRUE(started) << started.error << "\n" << driver_process_->output();
  ASSERT_TRUE(page_says("return !!window.tessilDesktopUi && !document.querySelector('.ui-feedback-loading-text');", 20s))
      << driver_process_->output();

  auto attempts = driver_->execute(kAttempts, boost::json::array{watch_.port()});
  ASSERT_TRUE(attempts) << attempts.error;
  std::cout << "what the page saw: " << boost::json::serialize(*attempts.value) << "\n";
  auto outside = driver_->find_element("#outside");
  ASSERT_TRUE(outside);
  auto clicked = driver_->click(*outside);
  EXPECT_TRUE(clicked) << clicked.error;
  // A script may also just send the page elsewhere.
  driver_->execute("setTimeout(() => { location.href = arguments[0]; }, 0);",
                   boost::json::array{"http://127.0.0.1:" + std::to_string(watch_.port()) + "/location"});

  // Whatever the web view would open, it opens at once; the window is given
  // ample time to do so before the silence counts.
  EXPECT_FALSE(watch_.wait_for_connection(3s));
  for (const auto& first : watch_.first_bytes()) ADD_FAILURE() << "a connection came: \"" << first.substr(0, 80) << "\"";
  // And the page is still the program's own.
  auto where = driver_->execute("return location.protocol;");
  ASSERT_TRUE(where) << where.error;
  EXPECT_EQ(where.text(), "tessil:");
}

}  // namespace
}  // namespace tessil::test
