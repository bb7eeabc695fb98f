// The collection runtime's costs: the CPU work of one live read step of runs of
// growing size (native views to snapshot, fingerprint and JSON), and the process CPU a
// connected runtime uses over a minute of real time when nothing changes.

#include "service/model/snapshot.h"
#include "runtime/main_loop.h"
#include "runtime/fingerprint.h"
#include "runtime/snapshot_rows.h"
#include "runtime/stop_signal.h"
#include "support/runtime_peers.h"
#include "orbits/views.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tessil {
namespace {

using namespace std::chrono_literals;

// The payloads Orbits sends for one view: its descriptor and its first batch.
struct ViewPayloads {
  test_orbits::Bytes descriptor;
  test_orbits::Bytes batch;
};

ViewPayloads payloads_of(const test_orbits::Table& table) {
  return {test_orbits::encode_descriptor(1, table), test_orbits::encode_batch(1, table)};
}

ViewData decode_view(const ViewPayloads& p) {
  auto descriptor = decode_view_descriptor(p.descriptor);
  if (!descriptor) std::abort();
  auto batch = decode_view_batch(p.batch, *descriptor);
  if (!batch) std::abort();
  return {std::move(*descriptor), std::move(*batch)};
}

std::vector<std::uint32_t> row_keys(std::uint32_t rows) {
  std::vector<std::uint32_t> keys;
  for (std::uint32_t k = 1; k <= rows; ++k) keys.push_back(k);
  return keys;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One full read of a run of `rows` competitors with `laps` laps each, from the bytes
// Orbits sent to the JSON text that would be uploaded. floor_ratio is the step's time
// over its floor measured in the same run: the SHA-256 digest of the upload text and
// one copy of it into a buffer already in use.
void BM_LiveReadStep(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  const auto laps_per_row = static_cast<std::uint32_t>(state.range(1));
  const ViewPayloads run_info = payloads_of(test::dated_run_info_table(
      {test::kRunningRace, test::kMeetingName, "R", 1, "Race 1"}, std::nullopt, test::kMeetingDate));
  const ViewPayloads results = payloads_of(test::snapshot_results_table(row_keys(rows)));
  const ViewPayloads laps = payloads_of(test::snapshot_lap_times_table(test::lap_rows(rows, laps_per_row)));
  auto configuration = read_tessil_configuration(test::configuration_json());
  if (!configuration) std::abort();
  const SnapshotStamp stamp{Uuid::new_v4(), 1, Uuid::new_v4(), std::chrono::system_clock::now()};

  std::string copy;
  double step_seconds = 0;
  double floor_seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FullReadData data{decode_view(run_info), decode_view(results), decode_view(laps), test::kRunningRace};
    auto snapshot = build_run_snapshot(data, test::kMeetingName, stamp);
    if (!snapshot) state.SkipWithError(error_chain_text(snapshot.error()).c_str());
    if (!snapshot) break;
    auto fingerprint = snapshot_fingerprint(*snapshot, *configuration);
    if (!fingerprint) std::abort();
    std::string json;
    write_tessil_snapshot(*snapshot, json);
    step_seconds += seconds_since(start);
    bytes = json.size();
    benchmark::DoNotOptimize(fingerprint);
    benchmark::DoNotOptimize(json);

    state.PauseTiming();
    if (copy.size() != json.size()) copy.assign(json.size(), ' ');
    const auto floor_start = std::chrono::steady_clock::now();
    auto digest = sha256(json);
    std::memcpy(copy.data(), json.data(), json.size());
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    floor_seconds += seconds_since(floor_start);
    state.ResumeTiming();
  }
  const double lap_count = static_cast<double>(rows) * laps_per_row;
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["laps"] = lap_count;
  state.counters["us_per_lap"] =
      state.iterations() > 0 ? step_seconds * 1e6 / static_cast<double>(state.iterations()) / lap_count : 0;
  state.counters["floor_ratio"] = floor_seconds > 0 ? step_seconds / floor_seconds : 0;
}
// A batch holds at most 100000 rows, so the largest run is 1,000 competitors of 100 laps.
BENCHMARK(BM_LiveReadStep)->Args({30, 10})->Args({300, 100})->Args({1000, 100})->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The real runtime on the system clock, connected to both test peers, a running
// race whose data never changes: process CPU over 60 s of real time. The peers
// run in this process, so their share (answering every read) is included.
void BM_IdleConnectedRuntime(benchmark::State& state) {
  for (auto _ : state) {
    test::TestService service;
    test_orbits::OrbitsServer orbits;
    test::fill_meeting(orbits);
    test::serve_healthy(service);
    test::RecordingSink sink;
    boost::asio::io_context io;
    auto context = create_collector(test::loopback_settings(service, orbits), make_system_clock(), io.get_executor());
    if (!context) std::abort();
    auto [stop, receiver] = make_stop_signal();
    boost::asio::co_spawn(io, run_collector_runtime(std::move(*context), std::move(receiver), sink),
                          boost::asio::detached);
    std::thread runner([&] { io.run(); });

    // Connected and the first upload done before the minute starts.
    while (service.requests().size() < 3) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2s);
    const std::size_t requests_before = service.requests().size();
    const double before = cpu_seconds();
    std::this_thread::sleep_for(60s);
    const double used = cpu_seconds() - before;
    state.counters["cpu_ms_per_60s"] = used * 1000.0;
    state.counters["service_requests_per_60s"] = static_cast<double>(service.requests().size() - requests_before);
    state.counters["events"] = static_cast<double>(sink.size());

    stop.send(true);
    runner.join();
  }
}
BENCHMARK(BM_IdleConnectedRuntime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tessil
