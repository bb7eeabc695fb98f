#pragma once

// A controller over a temporary data directory, with its own small runtime.

#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/settings.h"
#include "diagnostics/outbox.h"
#include "diagnostics/segment.h"
#include "support/disk_threads.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessil::test {

// A fresh directory under the system's temporary folder, removed afterwards,
// once no outbox writes into it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessil-ctl-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    (void)wait_for_outbox_disk_threads();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::optional<std::string> read_text_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Pairing test_pairing(std::string host = "orbits.local") {
  Pairing pairing;
  pairing.connection = Connection{std::string(builtin_service_origin()), std::move(host), 50000, std::nullopt};
  pairing.credential = Uuid{};
  return pairing;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : controller_(new_controller(dir_.path(), true, runtime_.executor())) {}

  std::filesystem::path settings_file() const { return dir_.path() / "settings.json"; }

  // Makes every later settings write fail: the file's name is taken by a folder.
  void block_settings_writes() {
    std::filesystem::remove(settings_file());
    std::filesystem::create_directory(settings_file());
  }

  // Every diagnostic entry the outbox has written so far, as {level, message},
  // oldest first, after a flush.
  std::vector<std::pair<std::string, std::string>> outbox_entries() {
    DiagnosticsHandle handle = controller_.lock()->outbox;
    std::promise<std::optional<std::string>> flushed;
    auto done = flushed.get_future();
    spawn_task(runtime_.executor(),
               [](DiagnosticsHandle h, std::promise<std::optional<std::string>>& out) -> boost::asio::awaitable<void> {
                 out.set_value(co_await flush_outbox(std::move(h)));
               }(std::move(handle), flushed));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), std::nullopt);
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "diagnostics", ignored))
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : files) {
      auto segment = read_segment(read_text_if_present(file).value_or(""));
      if (!segment) continue;
      for (const auto& e : segment->batch.entries) out.emplace_back(e.level, e.message);
    }
    return out;
  }

  // Runs a command on the controller's runtime and waits for its answer.
  TextStatus run_now(boost::asio::awaitable<TextStatus> command) {
    std::promise<TextStatus> answered;
    auto answer = answered.get_future();
    spawn_task(runtime_.executor(),
               [](boost::asio::awaitable<TextStatus> c, std::promise<TextStatus>& out) -> boost::asio::awaitable<void> {
                 out.set_value(co_await std::move(c));
               }(std::move(command), answered));
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("the command did not answer in time");
    return answer.get();
  }

  // A run task that ignores its stop signal and lives until aborted.
  RunTask live_run() {
    auto signal = make_stop_signal();
    auto task = spawn_task(runtime_.executor(), []() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }());
    return RunTask{std::move(signal.first), std::move(task)};
  }

  // A run task that has already ended by itself.
  RunTask finished_run() {
    RunTask run = live_run();
    run.task.abort();
    EXPECT_TRUE(run.task.wait_blocking(std::chrono::seconds(5)));
    return run;
  }

  TempDir dir_;
  AsyncRuntime runtime_{2, 1};
  Controller controller_;
};

}  // namespace tessil::test
