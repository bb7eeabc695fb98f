// Throughput of writing and strictly reading the largest documents the Tessil
// exchanges: a snapshot of a long race and a configuration with many scopes.
#include "service/json/document.h"
#include "service/model/configuration.h"
#include "service/model/snapshot.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace tessil {
namespace {

// Builds a snapshot with `rows` timing rows and rows × laps_per_row laps; the benchmarks use 300 ×
// 100, so 300 rows and 30,000 lap entries.
TessilSnapshot race_snapshot(std::uint32_t rows, std::uint32_t laps_per_row) {
  TessilSnapshot s;
  s.snapshot_id = "11111111-2222-4333-8444-555555555555";
  s.collector_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  s.sequence = 1234;
  s.observed_at = "2026-06-14T09:30:05.250+00:00";
  s.source_event_name = "Spring Championship Round 3";
  s.source_event_key = "orbits:1201";
  s.event_id = "evt_5f2c";
  s.native_run_id = 88;
  s.run_name = "MX1 Race 2";
  s.kind = SessionKind::Race;
  s.running = true;
  s.source_lifecycle = TessilSourceLifecycle{SourcePhase::InProgress, 1781429405000000, 1'512'000'000, 64};
  for (std::uint32_t r = 0; r < rows; ++r) {
    TessilTimingRow row;
    // Every field is offset by r, so no two rows encode to the same text. Row r gets result id
    // 1000 + r and position r + 1.
    row.native_result_id = 1000 + r;
    row.transponders = {4'000'000 + r};
    row.transponder_alias = "T" + std::to_string(r);
    row.best_lap_us = 61'234'567 + r;
    row.total_time_us = 1'500'000'000 + r;
    row.classification.position = r + 1;
    row.classification.laps = laps_per_row;
    row.classification.number = std::to_string(100 + r);
    // The name holds embedded quotes and escaped non-ASCII bytes, so writing has to escape the
    // quotes and reading has to accept multi-byte text.
    row.classification.name = "Rider \"" + std::to_string(r) + "\" M\xC3\xBCller";
    row.classification.class_name = "MX1";
    row.classification.total_time_ms = 1'500'000 + r;
    row.classification.best_lap_ms = 61'234;
    s.rows.push_back(std::move(row));
  }
  // Laps are appended row by row and keyed by 1000 + r, the same value as that row's
  // native_result_id. Lap l of every row has lap time 61,000,000 + l.
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t l = 1; l <= laps_per_row; ++l) {
      s.laps.push_back(TessilLap{1000 + r, 0, l, 61'000'000 + l, std::nullopt, 36'000'000'000 + l * 61'000'000});
    }
  }
  return s;
}

// A configuration as the service would send it, written by hand since only the service writes one.
std::string configuration_text(int scopes) {
  // Returns one run object whose native_run_id and name both end in n. For example, n = 17 gives
  // native_run_id 17 and name "Race 17".
  auto run = [](int n) {
    return R"({"native_identity":[1201,)" + std::to_string(n) + R"(],"native_run_id":)" + std::to_string(n) +
           R"(,"name":"Race )" + std::to_string(n) +
           R"(","group_name":"MX1","kind":"race","running":false,"scheduled_at_unix_seconds":1781429405,)"
           R"("start_time_local_us":null})";
  };
  // Returns one binding that pairs native_run_id n with session "ses_n", so each run in a scope
  // has a matching binding.
  auto binding = [](int n) {
    return R"({"native_run_id":)" + std::to_string(n) + R"(,"session_id":"ses_)" + std::to_string(n) +
           R"(","kind":"race","paused":false})";
  };
  std::string text =
      R"({"protocol_version":2,"tessil_id":"tsl_1","organization_name":"Club","event_id":"evt_5f2c",)"
      R"("event_name":"Spring","source_event_name":"Spring","apply_timing":true,"poll_interval_ms":1000,)"
      R"("rescan_revision":4,"bindings":[],"routing_status":"matched","routing_message":"","scopes":[)";
  // Each scope gets 8 runs and 8 bindings numbered s × 8 + r. With 128 scopes the run ids run from
  // 0 to 1023 without repeats; scope 2, for example, holds 16 to 23.
  for (int s = 0; s < scopes; ++s) {
    // The comma goes before every element except the first, which keeps the array valid JSON. The
    // (r ? "," : "") expressions below do the same.
    if (s) text += ',';
    text += R"({"source_event_key":"orbits:)" + std::to_string(s) + R"(","native_event_id":)" + std::to_string(s) +
            R"(,"source_event_name":"Round )" + std::to_string(s) +
            R"(","event_id":"evt_5f2c","event_name":"Spring","start_date":"2026-06-13","end_date":"2026-06-14",)"
            R"("routing_status":"matched","routing_message":"approved","runs":[)";
    for (int r = 0; r < 8; ++r) text += (r ? "," : "") + run(s * 8 + r);
    text += R"(],"bindings":[)";
    for (int r = 0; r < 8; ++r) text += (r ? "," : "") + binding(s * 8 + r);
    text += "]}";
  }
  // Closes the scopes array and the top-level object. The text is only valid once this line has
  // run.
  text += R"(],"historical_requests":[]})";
  return text;
}

void BM_WriteSnapshot(benchmark::State& state) {
  // The snapshot is built once, outside the loop, so only the writing is timed.
  const TessilSnapshot snapshot = race_snapshot(300, 100);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each iteration means the writer's buffer growth counts as part of the cost.
    std::string out;
    write_tessil_snapshot(snapshot, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSnapshot)->Unit(benchmark::kMillisecond);

void BM_ReadSnapshot(benchmark::State& state) {
  // The text is encoded once. Every iteration then decodes the same bytes, so the input size stays
  // constant.
  const std::string text = encode_document(race_snapshot(300, 100));
  for (auto _ : state) {
    auto snapshot = decode_document_as<TessilSnapshot>(text);
    if (!snapshot) state.SkipWithError("snapshot did not read");
    benchmark::DoNotOptimize(snapshot);
  }
  // The input never changes, so the total bytes are iterations × text size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond);

void BM_WriteConfiguration(benchmark::State& state) {
  // The configuration is only read; what the Tessil writes of it is its scopes (the digests hash them).
  const auto configuration = read_tessil_configuration(configuration_text(128));
  // Without a configuration there are no scopes to write, so the run stops here instead of timing
  // an empty loop.
  if (!configuration) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    // All 128 scopes are appended to one string, so each iteration's byte count is the sum of
    // their encodings.
    for (const auto& scope : configuration->scopes) write_tessil_event_scope(scope, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteConfiguration)->Unit(benchmark::kMicrosecond);

void BM_ReadConfiguration(benchmark::State& state) {
  // This is the same 128-scope text that BM_WriteConfiguration parses, read afresh every
  // iteration.
  const std::string text = configuration_text(128);
  for (auto _ : state) {
    auto configuration = read_tessil_configuration(text);
    if (!configuration) state.SkipWithError("configuration did not read");
    benchmark::DoNotOptimize(configuration);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadConfiguration)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessil
