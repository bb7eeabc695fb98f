#pragma once

// A page that swaps its colour five times a second, and what the X display
// shows of it: the program's painting seen from outside, as a person sees it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "x11_probe.h"

namespace tessil::test {

// Covers the page with one colour and swaps it for the other every 200 ms.
inline constexpr const char* kFlipScript = R"js(
const cover = document.createElement('div');
cover.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#ff0000';
document.documentElement.appendChild(cover);
let red = true;
setInterval(() => { red = !red; cover.style.background = red ? '#ff0000' : '#0000ff'; }, 200);
console.log('PROBE flipping');
)js";

inline const std::set<unsigned long> kFlipColours{0xff0000UL, 0x0000ffUL};

// Keeps every processor busy while it lives.
class BusyProcessors {
 public:
  BusyProcessors() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyProcessors() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BusyProcessors(const BusyProcessors&) = delete;
  BusyProcessors& operator=(const BusyProcessors&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// What the window's middle showed while it was watched.
struct DisplayChanges {
  int changes = 0;
  std::set<unsigned long> seen;
  bool readable = true;  // false when the window could not be read any more
  std::chrono::steady_clock::duration watched{};
};

// Waits, at most `bound`, until the window's middle shows one of the page's colours.
inline bool wait_for_cover(X11Probe& x11, Window window, std::chrono::steady_clock::duration bound) {
  using namespace std::chrono_literals;
  const auto [width, height] = x11.size(window);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto shown = x11.pixel(window, width / 2, height / 2);
    if (shown && kFlipColours.contains(*shown)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Looks at the middle of `window` every 20 ms until `enough` changes were seen or `bound` passed.
inline DisplayChanges watch_display(X11Probe& x11, Window window, std::chrono::steady_clock::duration bound,
                                    int enough = -1) {
  using namespace std::chrono_literals;
  const auto [width, height] = x11.size(window);
  DisplayChanges out;
  std::optional<unsigned long> last;
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < bound && (enough < 0 || out.changes < enough)) {
    auto shown = x11.pixel(window, width / 2, height / 2);
    if (!shown) {
      out.readable = false;
      break;
    }
    out.seen.insert(*shown);
    if (last && *shown != *last) ++out.changes;
    last = shown;
    std::this_thread::sleep_for(20ms);
  }
  out.watched = std::chrono::steady_clock::now() - began;
  return out;
}

}  // namespace tessil::test
