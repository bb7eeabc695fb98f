// A process killed at any moment while it writes its files (diagnostics
// segments, the settings, recovery records) leaves only whole files behind:
// every file a later launch would load parses completely, and the temporary
// files of the writes that were cut short are gone after the next start.

#include "desktop/file_io.h"
#include "desktop/settings.h"
#include "diagnostics/disk_worker.h"
#include "update/recovery_records.h"
#include "update/startup.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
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

Transaction kill_test_transaction() {
  Transaction t;
  t.id = *Uuid::parse("0b9e5d2a-4c1f-4e8a-9f3b-7d6c5e4a3b21");
  t.target = Package{TessilReleaseIdentity{"1.36.0", std::string(40, 'b')}, "sig", 10};
  t.previous = Package{TessilReleaseIdentity{"1.35.2", std::string(40, 'a')}, "sig", 10};
  t.phase = TransactionPhase::Complete;
  t.executable = "/opt/quenda-tessil/quenda-tessil";
  t.settings = boost::json::object{{"collection_requested", false}};
  // A record of some size, as one carrying a protected token file is.
  t.credential_file = "credential-6f1c1a5e-8d8b-4c59-9d27-0a1b2c3d4e5f.bin";
  t.credential = std::vector<std::uint8_t>(16'000, 0xab);
  return t;
}

// The child: a launch that stores entries (and acknowledges some), saves its
// settings and its recovery record, over and over until it is killed.
[[noreturn]] void write_until_killed(const fs::path& data_dir) {
  auto outbox = open_diagnostics_outbox(data_dir / "diagnostics", nullptr);
  const Pairing pairing = kill_test_pairing();
  Settings settings;
  settings.pairing = pairing;
  settings.pairing->connection.server = std::string(builtin_service_origin());
  Transaction transaction = kill_test_transaction();
  const std::string message(2000, 'm');
  for (std::uint64_t i = 0;; ++i) {
    append_diagnostic_entry(outbox, pairing, "2026-06-01T14:00:00+02:00", i % 7 ? "info" : "error", message);
    if (i % 50 == 49 && !outbox.segments.empty()) {
      handle_outbox_command(outbox, outbox_command::Acknowledge{outbox.segments.front().segment});
    }
    settings.collection_requested = i % 2 == 0;
    (void)save_settings(data_dir, settings);
    transaction.acknowledged = i % 2 == 0;
    (void)save_transaction(transaction_path(data_dir), transaction);
  }
}

// Every temporary file of a whole-file write below `dir`.
std::vector<fs::path> temporaries_below(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temporary_file_name(it->path().filename().native())) found.push_back(it->path());
  }
  return found;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KillsWhileWriting, LeaveOnlyWholeFilesAndTheNextStartRemovesTheRest) {
  std::string pattern = (fs::temp_directory_path() / "tessil-write-kill-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  const fs::path data_dir = root / "data";
  const fs::path dir = data_dir / "diagnostics";

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 25'000);
  int kills = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_until_killed(data_dir);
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
    if (fs::exists(data_dir / kSettingsFileName)) {
      ASSERT_TRUE(load_settings(data_dir)) << "round " << round;
    }
    if (fs::exists(transaction_path(data_dir))) {
      ASSERT_TRUE(load_transaction(transaction_path(data_dir))) << "round " << round;
    }
  }
  EXPECT_EQ(kills, 200);
  std::cout << "temporary files left by the kills: " << temporaries_below(data_dir).size() << "\n";

  // One clean start: the data directory is taken over (the sign-in entry goes
  // to a folder of the test's), and the outbox tidies its own folder once told.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved_config = config ? std::optional<std::string>(config) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  auto owned = take_ownership(data_dir, {"/opt/quenda-tessil/quenda-tessil"});
  if (saved_config) ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(owned) << owned.error().message;
  auto outbox = open_diagnostics_outbox(dir, nullptr);
  EXPECT_EQ(outbox.last_error, std::nullopt);
  handle_outbox_command(outbox, outbox_command::TakeFolder{});

  for (const auto& left : temporaries_below(data_dir)) ADD_FAILURE() << "left behind: " << left;
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessil::test
