// Orbits client throughput over loopback against the test Orbits server: frames
// and bytes per second through status reads, full reads with row batches of
// growing size, and metadata reads.

#include "orbits/client.h"
#include "support/native_fixture_model.h"
#include "support/orbits_server.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace test_orbits;

// Steps the context one handler at a time until the coroutine has stored its result. restart() is
// needed because run_one() leaves the context stopped once it runs out of work. If the coroutine
// never completes, this loop never returns.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> coro) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(coro)); }, asio::detached);
  while (!out) {
    io.restart();
    io.run_one();
  }
  return std::move(*out);
}

// Six columns. Row key i holds position i, 20 laps, best time 83,000,000 + i and total
// 1,700,000,000 + i.
Table wide_results(std::uint32_t rows) {
  Table t;
  t.columns = {{"lgHeader_Pos", cell_type::kUInt32}, {"lgHeader_No", cell_type::kText},
               {"lgHeader_Name", cell_type::kText},  {"lgHeader_Laps", cell_type::kUInt32},
               {"lgHeader_BestTm", cell_type::kInt64}, {"lgHeader_TotalTm", cell_type::kInt64}};
  for (std::uint32_t i = 1; i <= rows; ++i) {
    t.rows.push_back(Row{i,
                         {{"lgHeader_Pos", u32_cell(i)},
                          {"lgHeader_No", text_cell(std::to_string(i))},
                          {"lgHeader_Name", text_cell("Driver " + std::to_string(i))},
                          {"lgHeader_Laps", u32_cell(20)},
                          {"lgHeader_BestTm", i64_cell(83'000'000 + i)},
                          {"lgHeader_TotalTm", i64_cell(1'700'000'000 + i)}}});
  }
  return t;
}

// Fills the server with the meeting and one race that has `rows` results and one lap-times entry
// per row. The client is capped at 10,000 frames and 134,217,728 bytes (128 MiB).
struct Setup {
  explicit Setup(std::uint32_t rows = 2) {
    fill_meeting(server);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> laps;
    // Row i gets the pair (100,000 + i, i); for example, rows = 10 gives 100,001 to 100,010.
    for (std::uint32_t i = 1; i <= rows; ++i) laps.emplace_back(100'000 + i, i);
    server.set_run(kRace, run_info_table({kRace, kMeeting, "R", 1, "Race 1"}), wide_results(rows),
                   lap_times_table(laps));
    NativeBounds bounds;
    bounds.total_frames = 10'000;
    bounds.total_bytes = 134'217'728;
    client = new_native_client("127.0.0.1", server.port(), std::nullopt, bounds);
  }
  // Counters are differences from the snapshot taken before the loop. kIsRate divides them by
  // elapsed time.
  void report(benchmark::State& state, const LinkMetricsSnapshot& before) {
    const auto after = snapshot_link_metrics(*client.metrics);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(after.frames - before.frames),
                                                    benchmark::Counter::kIsRate);
    // Counts bytes in both directions, read plus written, reported with a 1024 base.
    state.counters["bytes/s"] =
        benchmark::Counter(static_cast<double>(after.bytes_read + after.bytes_written - before.bytes_read -
                                               before.bytes_written),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
    // Any failure recorded by the link during the timed loop marks the run as an error, even if
    // every call returned a value.
    if (after.failures != before.failures) state.SkipWithError("a read failed");
  }

  OrbitsServer server;
  asio::io_context io;
  // Members are built in declaration order, so server exists before the constructor body uses its
  // port. This initial client is overwritten there.
  NativeClient client = new_native_client("127.0.0.1", 1, std::nullopt, NativeBounds{});
};

void BM_StatusRead(benchmark::State& state) {
  Setup s;
  // One untimed read first, so the connection's setup falls outside the before/after difference.
  if (!run_on(s.io, read_native_run(s.client, kRace))) std::abort();
  const auto before = snapshot_link_metrics(*s.client.metrics);
  for (auto _ : state) {
    auto r = run_on(s.io, read_native_run(s.client, kRace));
    if (!r) state.SkipWithError("status read failed");
  }
  s.report(state, before);
}
BENCHMARK(BM_StatusRead)->UseRealTime();

// The three calls must happen in this order. Each call's error ends the read and is returned
// unchanged.
asio::awaitable<Result<FullReadData>> full_read(NativeClient& client) {
  auto handle = co_await start_full_read(client, kRace);
  if (!handle) co_return handle.error();
  auto info = co_await full_read_run_info(client, *handle);
  if (!info) co_return info.error();
  co_return co_await finish_full_read(client, std::move(*handle), Status{});
}

void BM_FullRead(benchmark::State& state) {
  Setup s(static_cast<std::uint32_t>(state.range(0)));
  if (!run_on(s.io, full_read(s.client))) std::abort();
  const auto before = snapshot_link_metrics(*s.client.metrics);
  for (auto _ : state) {
    auto r = run_on(s.io, full_read(s.client));
    if (!r) state.SkipWithError("full read failed");
    benchmark::DoNotOptimize(r);
  }
  s.report(state, before);
  // Setup gives the Results table and the LapTimes table `rows` rows each, hence 2 × range(0)
  // items per read.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);  // Results and LapTimes rows
}
BENCHMARK(BM_FullRead)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

void BM_MetadataRead(benchmark::State& state) {
  Setup s;
  std::vector<RunSpec> runs;
  for (std::uint32_t i = 1; i <= static_cast<std::uint32_t>(state.range(0)); ++i)
    runs.push_back({1000 + i, 10, "Run " + std::to_string(i), i % 3, 0, 1, 1'700'000'000 + i});
  s.server.set_runs(runs);
  const auto before = snapshot_link_metrics(*s.client.metrics);
  for (auto _ : state) {
    auto r = run_on(s.io, read_native_metadata(s.client));
    if (!r) state.SkipWithError("metadata read failed");
  }
  s.report(state, before);
}
BENCHMARK(BM_MetadataRead)->Arg(200)->UseRealTime();

}  // namespace
}  // namespace tessil
