// How fast the window's pixels follow the page: the real test program under
// Xvfb shows a page that swaps its colour five times a second, and the display
// is sampled from outside. Reports changes per second seen on the display, with
// the processors idle and with every processor busy. 5 is the page's own rate.
//
// Needs what the desktop tests need: Xvfb, dbus-daemon and gnome-keyring.

#include "support/desktop_session.h"

#include <benchmark/benchmark.h>

#include "display_flip.h"
#include "x11_probe.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace tessil {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Talvex Quenda Tessil 1.35.2";

void BM_DisplayChangesPerSecond(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  std::string error;
  auto session = test::DesktopSession::start(error);
  if (!session) {
    state.SkipWithError(("no desktop session: " + error).c_str());
    return;
  }
  test::X11Probe x11(session->display());
  const auto flip = session->root() / "flip.js";
  std::ofstream(flip) << test::kFlipScript;
  auto program = session->launch(TESSIL_DESKTOP_TEST_EXE, {}, {{"TESSIL_TEST_PAGE_SCRIPT", flip.string()}});
  auto window = x11.find_window(kTitle, 30s);
  if (!window || !program->wait_for_output("PROBE flipping", 30s) || !test::wait_for_cover(x11, *window, 30s)) {
    state.SkipWithError("the program's page never reached the display");
    return;
  }
  double changes = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::optional<test::BusyProcessors> load;
    if (busy) load.emplace();
    const auto watched = test::watch_display(x11, *window, 10s);
    changes += watched.changes;
    seconds += std::chrono::duration<double>(watched.watched).count();
  }
  state.counters["changes_per_second"] = seconds > 0 ? changes / seconds : 0;
  program->stop();
}
BENCHMARK(BM_DisplayChangesPerSecond)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessil
