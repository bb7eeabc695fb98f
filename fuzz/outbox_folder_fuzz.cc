// The outbox's whole folder as a start finds it: the input decides which files
// (and folders) it holds, their names and their bytes. The real disk worker
// opens it, takes it over as a start that holds the data directory does, then
// stores an entry, hands a segment out for delivery, takes its acknowledgement
// and answers a flush.
//
// Input: records of [kind: 1 byte][name length: 1 byte][name][content length: 3
// bytes, little-endian][content], read while the input lasts (at most
// kMostFiles). Kind bit 0 makes a folder of that name instead of a file. '/'
// and NUL in a name become '_'; ".", ".." and empty names are skipped.
//
// With TESSIL_OUTBOX_FOLDER_SEEDS set to a folder, the program writes its seed
// inputs there (made with the outbox's own segment encoder) and exits.

#include "desktop/file_io.h"
#include "desktop/local_time.h"
#include "diagnostics/disk_worker.h"
#include "diagnostics/segment.h"
#include "scratch_folder.h"
#include "segment_oracle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMostFiles = 24;

void check(bool holds, int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  __builtin_trap();
}

// Calendar time that stands still a few hours after the seeds' segments were made.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + 12h;
}

struct FolderFile {
  bool folder = false;
  std::string name;
  std::string content;
};

std::vector<FolderFile> decode(std::string_view in) {
  std::vector<FolderFile> files;
  while (in.size() >= 2 && files.size() < kMostFiles) {
    FolderFile f;
    f.folder = (static_cast<unsigned char>(in[0]) & 1) != 0;
    const std::size_t name_size = std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
    f.name = std::string(in.substr(2, name_size));
    in.remove_prefix(2 + name_size);
    std::size_t content_size = 0;
    for (std::size_t i = 0; i < 3 && i < in.size(); ++i) {
      content_size |= std::size_t(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(std::min<std::size_t>(3, in.size()));
    content_size = std::min(content_size, in.size());
    f.content = std::string(in.substr(0, content_size));
    in.remove_prefix(content_size);
    for (char& c : f.name) {
      if (c == '/' || c == '\0') c = '_';
    }
    if (f.name.empty() || f.name == "." || f.name == "..") continue;
    files.push_back(std::move(f));
  }
  return files;
}

void append_record(std::string& out, const FolderFile& f) {
  out.push_back(f.folder ? 1 : 0);
  out.push_back(static_cast<char>(f.name.size()));
  out += f.name;
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((f.content.size() >> (8 * i)) & 0xFF));
  out += f.content;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out.flush()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry of the folder: its kind and, for a file, its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().native();
    out[name] = entry.is_directory() ? std::string("<folder>") : read_file(entry.path());
  }
  return out;
}

template <class T, class Make>
std::optional<T> ask(tessil::DiagnosticsOutbox& outbox, Make make) {
  boost::asio::io_context io;
  auto [sender, receiver] = tessil::make_reply<T>(io.get_executor());
  tessil::handle_outbox_command(outbox, make(std::move(sender)));
  auto answer = boost::asio::co_spawn(io, receiver.receive(), boost::asio::use_future);
  io.run();
  auto got = answer.get();
  check(got.has_value());  // the worker always answers
  return std::move(*got);
}

tessil::Pairing seed_pairing(std::uint16_t port) {
  tessil::Pairing p;
  p.connection = tessil::Connection{"https://quenda.example", "192.168.1.20", port, std::nullopt};
  p.credential = *tessil::Uuid::parse("6f1c1a5e-8d8b-4c59-9d27-0a1b2c3d4e5f");
  return p;
}

tessil::Segment seed_segment(std::chrono::system_clock::duration age, std::uint16_t port, int entries, int samples) {
  const auto created = fixed_now() - age;
  tessil::Segment s;
  s.pairing = seed_pairing(port);
  s.id = tessil::make_segment_id(created, *tessil::Uuid::parse("7c8e2a44-3f1b-4d6e-9a0c-5b2e8f1d3c47"));
  s.captured_at = tessil::utc_timestamp_offset(created);
  s.batch.session_id = "0b7f3c1e-2a4d-4e8f-9c6b-1d2e3f4a5b6c";
  s.batch.collector_version = "1.35.1";
  for (int i = 1; i <= entries; ++i) {
    s.batch.entries.push_back({static_cast<std::uint64_t>(i), "2026-06-01T13:00:00+02:00", i % 2 ? "info" : "error",
                               "Tessil started."});
  }
  for (int i = 1; i <= samples; ++i) {
    s.batch.samples.push_back(
        {static_cast<std::uint64_t>(i), tessil::utc_timestamp_millis(created), 1000, 2, 300, 4000});
  }
  return s;
}

FolderFile segment_file(const tessil::Segment& s) { return {false, s.id + ".json", tessil::write_segment_json(s)}; }

void write_seeds(const fs::path& dir) {
  fs::create_directories(dir);
  const tessil::Segment fresh = seed_segment(1h, 50000, 3, 2);
  const tessil::Segment week_old = seed_segment(24h * 7 + 1s, 50000, 2, 0);
  const tessil::Segment other_pairing = seed_segment(30min, 50001, 1, 3);
  tessil::Segment slash = fresh;
  slash.id = "a/b";
  const std::map<std::string, std::vector<FolderFile>> seeds{
      {"one_segment", {segment_file(fresh)}},
      {"segments_and_leftovers",
       {segment_file(fresh), segment_file(other_pairing), {false, ".tmpAbC123", "half a segm"},
        {false, ".tmp9zZ9zz", std::string(300, 'x')}, {false, ".tmpAbC1234", "not ours"}}},
      {"expired_and_quarantined",
       {segment_file(week_old), segment_file(fresh), {false, "20260101000000000000000-old.corrupt", "x"}}},
      {"unusable_files",
       {{false, "20260101000000000000001-slash.json", tessil::write_segment_json(slash)},
        {false, "20260101000000000000002-cut.json", tessil::write_segment_json(fresh).substr(0, 40)},
        {false, "renamed.json", tessil::write_segment_json(other_pairing)},
        {false, "upper.JSON", "not json"}}},
      {"folders_with_file_names",
       {{true, "a.json", ""}, {true, ".tmpAbC123", ""}, {true, "b.corrupt", ""}, segment_file(fresh)}},
  };
  for (const auto& [name, files] : seeds) {
    std::string bytes;
    for (const FolderFile& f : files) append_record(bytes, f);
    write_file(dir / name, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("TESSIL_OUTBOX_FOLDER_SEEDS")) {
    write_seeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<FolderFile> files = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  const fs::path dir = fuzz::scratch_folder("tessil-outbox-folder-fuzz").fresh() / "diagnostics";
  fs::create_directories(dir);
  for (const FolderFile& f : files) {
    std::error_code ec;
    if (fs::exists(dir / f.name, ec)) continue;  // the first of a name wins
    if (f.folder) {
      fs::create_directory(dir / f.name);
    } else {
      write_file(dir / f.name, f.content);
    }
  }
  const auto before = snapshot(dir);

  // Opening only reads: the folder may still be another running program's.
  tessil::DiagnosticsOutbox outbox = tessil::open_diagnostics_outbox(dir, fixed_now);
  check(snapshot(dir) == before);
  std::size_t usable_files = 0;
  for (const auto& [name, bytes] : before) {
    if (name.size() > 5 && name.ends_with(".json") && bytes != "<folder>" && usable_segment(bytes)) ++usable_files;
  }
  check(outbox.segments.size() == usable_files);

  // A start that holds the data directory takes the folder over.
  tessil::handle_outbox_command(outbox, tessil::outbox_command::TakeFolder{});
  std::size_t total = 0;
  for (const auto& stored : outbox.segments) {
    check(has_records(stored.segment));
    check(stored.json_size == tessil::write_segment_json(stored.segment).size());
    total += stored.json_size;
  }
  check(outbox.segments.size() <= tessil::kMaxSegments && total <= tessil::kMaxOutboxBytes);
  std::set<std::string> segment_files;
  for (const auto& stored : outbox.segments) {
    segment_files.insert(tessil::segment_path(dir, stored.segment.id).filename().native());
  }
  const auto after = snapshot(dir);
  for (const auto& [name, bytes] : after) {
    const fs::path path = dir / name;
    if (bytes == "<folder>") {
      check(before.count(name) == 1);  // folders are never the outbox's to make
      continue;
    }
    // Leftovers and quarantined files are gone; every segment file left reads;
    // a new file is the file of a segment held.
    check(!tessil::is_temporary_file_name(name));
    check(path.extension() != ".corrupt");
    if (path.extension() == ".json") check(usable_segment(bytes).has_value());
    if (before.count(name) == 0) check(segment_files.count(name) == 1);
  }
  // Files that are not the outbox's stay as they were, and so do its folders.
  for (const auto& [name, bytes] : before) {
    const fs::path path = dir / name;
    const bool outbox_file = path.extension() == ".json" || path.extension() == ".corrupt" ||
                             tessil::is_temporary_file_name(name);
    if (bytes == "<folder>" || !outbox_file) check(after.count(name) == 1 && after.at(name) == bytes);
  }

  // The start's first record, delivery of the newest segment, and a flush.
  tessil::append_diagnostic_entry(outbox, seed_pairing(50000), "2026-06-01T14:00:00+02:00", "info", "Tessil started.");
  const tessil::Segment& newest = outbox.segments.back().segment;
  check(newest.batch.session_id == outbox.session_id && newest.batch.entries.size() == 1);
  check(read_file(tessil::segment_path(dir, newest.id)) == tessil::write_segment_json(newest));
  auto offered = ask<std::optional<tessil::Segment>>(outbox, [](auto reply) {
    return tessil::outbox_command::NextBatch{{}, std::move(reply), false};
  });
  check(offered.has_value() && offered->has_value());
  const std::size_t held = outbox.segments.size();
  tessil::handle_outbox_command(outbox, tessil::outbox_command::Acknowledge{**offered});
  check(outbox.segments.size() == held - 1);
  (void)ask<std::optional<std::string>>(
      outbox, [](auto reply) { return tessil::outbox_command::Flush{std::move(reply)}; });
  return 0;
}
