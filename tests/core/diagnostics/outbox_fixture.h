/*
 * Helpers for outbox tests: a temporary folder that deletes itself, a wall clock the test moves by
 * hand, a sample pairing, raw file reading and writing, and calls that send commands to a
 * DiagnosticsOutbox. The request helpers pair each command with a reply whose executor is a local
 * io_context, then run that context for up to two seconds to collect the answer. A TestWallClock
 * hands out a callable bound to itself, so the clock must outlive the outbox using it.
 */
#pragma once

#include "desktop/settings.h"
#include "diagnostics/disk_worker.h"
#include "diagnostics/one_shot.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/await_result.h"

namespace tessil::test {

// A fresh folder under the system's temporary directory, removed afterwards.
class OutboxTempDir {
 public:
  OutboxTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessil-outbox-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX inside pattern's own buffer, so pattern holds the real
    // folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  OutboxTempDir(const OutboxTempDir&) = delete;
  OutboxTempDir& operator=(const OutboxTempDir&) = delete;
  ~OutboxTempDir() {
    // Errors go into ec so that cleanup never throws from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Calendar time that moves only when the test says; safe across threads.
class TestWallClock {
 public:
  TestWallClock() : now_(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + std::chrono::hours(12)) {}
  std::chrono::system_clock::time_point now() {
    std::lock_guard lock(mutex_);
    // Successive reads differ, as the real clock's do.
    now_ += std::chrono::nanoseconds(1000);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  OutboxWallClock function() {
    // Captures this, so the clock must outlive every copy of the returned function.
    return [this] { return now(); };
  }

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

inline Pairing test_pairing(std::string_view credential = "6f1c1a5e-8d8b-4c59-9d27-0a1b2c3d4e5f") {
  Pairing p;
  p.connection.server = "https://quenda.example";
  p.connection.host = "192.168.1.20";
  p.connection.port = 50000;
  // The credential must parse, because the result is dereferenced directly.
  p.credential = *Uuid::parse(credential);
  return p;
}

inline std::string read_segment_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// File names of a folder, sorted.
inline std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // A missing or unreadable folder leaves the set empty instead of throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Every ".json" file of the folder read back as a segment.
inline std::vector<Segment> segments_on_disk(const std::filesystem::path& dir) {
  std::vector<Segment> out;
  for (const std::string& name : file_names(dir)) {
    if (!name.ends_with(".json")) continue;
    auto s = read_segment(read_segment_text(dir / name));
    // An unparsable segment fails the test under its file name, but the remaining segments are
    // still returned.
    EXPECT_TRUE(s) << name;
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// Sends a request command to an outbox handled on the test's thread and returns the answer.
template <class T, class MakeCommand>
std::optional<T> ask(DiagnosticsOutbox& outbox, MakeCommand make) {
  boost::asio::io_context io;
  // The answer can only be collected by running io here, because the reply is bound to this local
  // io_context.
  auto [reply, answer] = make_reply<T>(io.get_executor());
  handle_outbox_command(outbox, make(std::move(reply)));
  // Yields nullopt if no answer arrives within two seconds or the sender is dropped unanswered.
  return await_result(io, answer.receive(), std::chrono::seconds(2));
}

inline std::optional<std::string> flush_now(DiagnosticsOutbox& outbox, bool before_close = false) {
  auto answer = ask<std::optional<std::string>>(outbox, [before_close](ReplySender<std::optional<std::string>> r) {
    return outbox_command::Flush{std::move(r), before_close};
  });
  EXPECT_TRUE(answer.has_value());
  // An empty answer, already flagged as a failure, and an answered nullopt both return nullopt, so
  // callers cannot tell them apart.
  return answer ? *answer : std::nullopt;
}

inline std::optional<Segment> next_batch(DiagnosticsOutbox& outbox, std::vector<std::string> excluded = {},
                                         bool newest_first = true) {
  auto answer = ask<std::optional<Segment>>(outbox, [&](ReplySender<std::optional<Segment>> r) {
    // The lambda runs once, so moving excluded out of the captured parameter is fine.
    return outbox_command::NextBatch{std::move(excluded), std::move(r), newest_first};
  });
  EXPECT_TRUE(answer.has_value());
  return answer ? *answer : std::nullopt;
}

inline void add_entry(DiagnosticsOutbox& outbox, const Pairing& pairing, std::string level = "info",
                      std::string message = "Connection saved.") {
  // Every entry gets the same fixed timestamp; only level and message vary.
  handle_outbox_command(outbox, outbox_command::Entry{pairing, "2026-06-01T14:00:00+02:00", std::move(level),
                                                      std::move(message)});
}

}  // namespace tessil::test
