// A process killed at any moment while it stores diagnostics leaves only whole
// segment files behind: every file a later launch would load parses completely.

#include "desktop/settings.h"
#include "diagnostics/disk_worker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

namespace tessil::test {
namespace {

namespace fs = std::filesystem;

Pairing kill_test_pairing() {
  Pairing p;
  p.connection.server = "https://quenda.example";
  p.connection.host = "192.168.1.20";
  p.connection.port = 50000;
  p.credential = *Uuid::parse("6f1c1a5e-8d8b-4c59-9d27-0a1b2c3d4e5f");
  return p;
}

// The child: a launch that stores entries (and acknowledges some) until it is killed.
[[noreturn]] void store_until_killed(const fs::path& dir) {
  auto outbox = open_diagnostics_outbox(dir, nullptr);
  const Pairing pairing = kill_test_pairing();
  const std::string message(2000, 'm');
  for (std::uint64_t i = 0;; ++i) {
    append_diagnostic_entry(outbox, pairing, "2026-06-01T14:00:00+02:00", i % 7 ? "info" : "error", message);
    if (i % 50 == 49 && !outbox.segments.empty()) {
      handle_outbox_command(outbox, outbox_command::Acknowledge{outbox.segments.front().segment});
    }
  }
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OutboxKill, KillsWhileWritingLeaveOnlyWholeSegments) {
  std::string pattern = (fs::temp_directory_path() / "tessil-outbox-kill-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = fs::path(pattern) / "diagnostics";

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 25'000);
  int kills = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) store_until_killed(dir);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

    std::error_code ec;
    for (const auto& file : fs::directory_iterator(dir, ec)) {
      const fs::path& path = file.path();
      if (path.extension() != ".json") continue;
      auto segment = read_segment(read_all(path));
      ASSERT_TRUE(segment) << path << ": " << error_chain_text(segment.error());
      EXPECT_EQ(segment->id + ".json", path.filename().string());
      EXPECT_FALSE(segment->batch.entries.empty() && segment->batch.samples.empty()) << path;
    }
  }
  EXPECT_EQ(kills, 200);

  // A launch after all that finds nothing to discard.
  auto outbox = open_diagnostics_outbox(dir, nullptr);
  EXPECT_EQ(outbox.last_error, std::nullopt);
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace tessil::test
