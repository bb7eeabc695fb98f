#pragma once

// Shared pieces of the update tests: a private temporary data directory, an
// autostart folder of its own, stand-in programs written as shell scripts,
// transactions to put on disk, and a service publishing signed releases.

#include "support/disk_threads.h"
#include "support/minisign_tool.h"
#include "support/release_publisher.h"
#include "support/scratch_directory.h"
#include "support/test_service.h"
#include "update/recovery_records.h"
#include "update/release.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace tessil::test {

class UpdateDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessil-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_dir_ = root_ / "data dir";
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) saved_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }

  void TearDown() override {
    if (saved_config_) {
      ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Here rather than in TearDown: a fixture's own controller and runtime are
  // gone by now, and with them every outbox handle, so the disk thread can end.
  ~UpdateDirFixture() override {
    if (root_.empty()) return;
    (void)wait_for_outbox_disk_threads();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path recovery() const { return recovery_directory(data_dir_); }

  // An executable shell script at `path`.
  static void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static Package package(std::string version, char digit) {
    return Package{TessilReleaseIdentity{std::move(version), std::string(40, digit)}, "sig", 10};
  }

  Transaction transaction(TransactionPhase phase) const {
    Transaction t;
    t.id = Uuid::new_v4();
    t.target = package("1.36.0", 'b');
    t.previous = package("1.35.2", 'a');
    t.phase = phase;
    t.executable = root_ / "install dir" / "quenda-tessil";
    t.settings = boost::json::object{{"collection_requested", true}};
    return t;
  }

  void save(const Transaction& t) const { ASSERT_TRUE(save_transaction(transaction_path(data_dir_), t)); }

  std::optional<Transaction> load() const {
    auto t = load_transaction(transaction_path(data_dir_));
    if (!t) return std::nullopt;
    return *t;
  }

  // Polls `condition` every 5 ms for at most `limit`.
  template <class Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::optional<std::string> saved_config_;
};

// A test service publishing releases signed with a key made once for the suite
// (making one runs the real minisign tool), and a fresh data directory per test.
class ReleaseServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ScratchDirectory;
    key_ = new MinisignKey(keys_->path());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
    key_ = nullptr;
    keys_ = nullptr;
  }

  static inline ScratchDirectory* keys_ = nullptr;
  static inline MinisignKey* key_ = nullptr;
  boost::asio::io_context io_;
  TestService service_;
  ReleasePublisher publisher_{service_, *key_};
  ScratchDirectory data_;
};

}  // namespace tessil::test
