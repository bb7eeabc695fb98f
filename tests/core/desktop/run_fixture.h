#pragma once

// A controller on the program's real asynchronous runtime, paired with the
// test service and the test Orbits server over loopback, for the tests of
// starting, running, stopping and closing collection and of the host commands.

#include "desktop/async_runtime.h"
#include "desktop/collection.h"
#include "desktop/controller.h"
#include "desktop/host_commands.h"
#include "desktop/settings.h"
#include "support/disk_threads.h"
#include "support/native_fixture.h"
#include "support/runtime_peers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {

using namespace std::chrono_literals;

// A fresh data directory, removed at the end, once no outbox writes into it.
class TempDataDir {
 public:
  TempDataDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("tessil-run-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDataDir() {
    (void)wait_for_outbox_disk_threads();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes every later settings write fail: the file's place is taken by a
// directory that the atomic replace cannot overwrite (also for root).
inline void block_settings_writes(const std::filesystem::path& data_dir) {
  std::filesystem::remove(data_dir / "settings.json");
  std::filesystem::create_directories(data_dir / "settings.json" / "occupied");
}

class RunFixture : public ::testing::Test {
 public:
  RunFixture() : controller(new_controller(dir.path(), true, runtime.executor(), runtime.blocking_executor())) {
    fill_meeting(orbits);
    serve_healthy(service);
  }

  ~RunFixture() override {
    // Ends any run still going before the peers go away.
    runtime.shutdown();
  }

  Connection loopback_connection(std::optional<std::string> adapter = std::nullopt) const {
    return Connection{service.origin(), "127.0.0.1", orbits.port(), std::move(adapter)};
  }

  // A saved pairing, as a successful save leaves it (without touching the keyring).
  void pair(std::optional<std::string> adapter = std::nullopt) {
    StateLock state = controller.lock();
    Settings next = state->settings;
    next.pairing = Pairing{loopback_connection(std::move(adapter)), Uuid::new_v4()};
    ASSERT_TRUE(write_settings(controller.data_dir(), *state, next));
    state->connection = next.pairing->connection;
  }

  CollectionServices services() {
    CollectionServices s;
    s.open_token = [](const std::filesystem::path&, const Pairing&) -> TextResult<std::string> {
      return TextResult<std::string>(boost::system::in_place_value, kToken);
    };
    s.record_intent = [](const std::filesystem::path&, bool) -> TextStatus { return {}; };
    s.native_bounds = test_orbits::test_bounds();
    return s;
  }

  TextStatus start() { return run(start_collection(controller, services())); }

  // Runs a task on the program's runtime and waits for it from the test thread.
  // On a strand of its own, as the program runs its tasks: the tasks race two
  // operations at a time, which two workers must not complete at once.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    std::promise<T> done;
    auto outcome = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task),
                          [&done](std::exception_ptr e, T value) {
                            if (e) done.set_exception(e);
                            else done.set_value(std::move(value));
                          });
    if (outcome.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return outcome.get();
  }
  void run(boost::asio::awaitable<void> task, std::chrono::milliseconds limit = 20s) {
    run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)), limit);
  }

  // Polls the state until `condition` holds; false after `limit`.
  bool eventually(const std::function<bool(const ControllerState&)>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        StateLock state = controller.lock();
        if (condition(*state)) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::vector<std::string> activity() {
    StateLock state = controller.lock();
    std::vector<std::string> out;
    for (const auto& entry : state->activity) out.push_back(entry.message);
    return out;
  }

  bool logged(std::string_view message) {
    auto lines = activity();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // The position of a line in the activity log, or -1.
  long position(std::string_view message) {
    auto lines = activity();
    auto at = std::find(lines.begin(), lines.end(), message);
    return at == lines.end() ? -1 : at - lines.begin();
  }

  Settings saved_settings() {
    auto loaded = read_settings(read_text(dir.path() / "settings.json"));
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : Settings{};
  }

  TempDataDir dir;
  TestService service;
  test_orbits::OrbitsServer orbits;
  AsyncRuntime runtime{2};
  Controller controller;
};

}  // namespace tessil::test
