// An outbox segment file as found on disk at start: the input is the whole file.
// The real disk worker loads the folder, takes it over as a start does (keeping
// or discarding the file), ages what it kept, hands it out for delivery, takes
// its acknowledgement and then stores a new entry beside it.

#include "diagnostics/disk_worker.h"
#include "scratch_folder.h"
#include "segment_oracle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file's name as the outbox writes them; its stem need not match the id inside.
constexpr std::string_view kFileName = "20260601115500123456789-7c8e2a44-3f1b-4d6e-9a0c-5b2e8f1d3c47.json";

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Calendar time that stands still a few hours after the seeds were written.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + 12h;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out.flush()));
}

// Whatever was read writes back to JSON that reads the same, and its batch, the
// body of the upload, is JSON too.
void check_round_trip(const tessil::Segment& segment) {
  const std::string text = tessil::write_segment_json(segment);
  auto again = tessil::read_segment(text);
  check(again.has_value() && tessil::write_segment_json(*again) == text);
  boost::system::error_code ec;
  (void)boost::json::parse(tessil::batch_json(segment.batch), ec);
  check(!ec);
}

// The segment the worker hands out for delivery, as the delivery task receives it.
std::optional<tessil::Segment> next_batch(tessil::DiagnosticsOutbox& outbox) {
  boost::asio::io_context io;
  auto [sender, receiver] = tessil::make_reply<std::optional<tessil::Segment>>(io.get_executor());
  tessil::handle_outbox_command(outbox, tessil::outbox_command::NextBatch{{}, std::move(sender), true});
  auto answer = boost::asio::co_spawn(io, receiver.receive(), boost::asio::use_future);
  io.run();
  auto got = answer.get();
  check(got.has_value());  // the worker always answers
  return std::move(*got);
}

std::string text_of(const tessil::Segment& segment) { return tessil::write_segment_json(segment); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<tessil::Segment> usable = usable_segment(bytes);
  if (usable) check_round_trip(*usable);

  const fs::path dir = fuzz::scratch_folder("tessil-segment-fuzz").fresh() / "diagnostics";
  fs::create_directories(dir);
  const fs::path file = dir / kFileName;
  write_file(file, bytes);

  tessil::DiagnosticsOutbox outbox = tessil::open_diagnostics_outbox(dir, fixed_now);
  check(fs::exists(file));  // opening only reads
  tessil::handle_outbox_command(outbox, tessil::outbox_command::TakeFolder{});
  check(outbox.segments.size() <= 1);
  for (const auto& stored : outbox.segments) {
    check(has_records(stored.segment));
    check(stored.json_size == tessil::write_segment_json(stored.segment).size());
  }
  if (!usable) {
    // An unusable file is deleted and said so.
    check(outbox.segments.empty() && !fs::exists(file));
    check(outbox.last_error.has_value() &&
          outbox.last_error->starts_with("Discarded corrupt diagnostics segment " + std::string(kFileName) + ": "));
  } else if (!outbox.segments.empty()) {
    check(outbox.segments.front().segment.id == usable->id);
  }

  // Delivery takes what was kept and the service acknowledges all of it.
  const std::optional<tessil::Segment> offered = next_batch(outbox);
  check(offered.has_value() == !outbox.segments.empty());
  if (offered) {
    check(text_of(*offered) == text_of(outbox.segments.front().segment));
    tessil::handle_outbox_command(outbox, tessil::outbox_command::Acknowledge{*offered});
    check(outbox.segments.empty());
    std::error_code absent;  // an id too long for a file name makes the check itself fail
    check(!fs::exists(tessil::segment_path(dir, offered->id), absent));
  }

  // The next record of this launch goes to a new segment of its own.
  const tessil::Pairing pairing = offered ? offered->pairing : tessil::Pairing{};
  tessil::append_diagnostic_entry(outbox, pairing, "2026-06-01T12:00:00+00:00", "info", "Connection saved.");
  check(outbox.segments.size() == 1);
  const tessil::Segment& stored = outbox.segments.front().segment;
  check(!offered || stored.id != offered->id);
  std::ifstream in(tessil::segment_path(dir, stored.id), std::ios::binary);
  const std::string on_disk{std::istreambuf_iterator<char>(in), {}};
  check(on_disk == text_of(stored));
  return 0;
}
