/*
 * Waits until no thread of this process carries the name kDiskThreadName, scanning /proc/self/task
 * every 2 ms until none is found or the limit passes.
 */
#include "support/disk_threads.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace tessil::test {

namespace {

// The thread's name as Linux keeps it (15 characters).
constexpr std::string_view kDiskThreadName = "tessil-diagnost";

bool disk_thread_running() {
  std::error_code ec;
  // If the task list cannot be read, the loop ends and the thread counts as not running.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kDiskThreadName) return true;
  }
  return false;
}

}  // namespace

bool wait_for_outbox_disk_threads(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (disk_thread_running()) {
    // Returns false when the deadline passes while such a thread is still listed.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tessil::test
