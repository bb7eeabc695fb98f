// Decoding data batches of 1, 4 and 16 MiB, each figure against its floor measured
// in the same run: memcpy_ratio is the decode time over the time to copy the same
// bytes into a buffer already in use; held_per_byte is the memory the decoded batch
// holds over the batch's own size.

#include "orbits/views.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// ---- a counting allocator for this program: live and peak heap bytes

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace tessil;

constexpr std::size_t kMiB = 1024 * 1024;

struct Wire {
  Bytes b;
  Wire& u8(std::uint8_t v) { b.push_back(v); return *this; }
  Wire& u16(std::uint16_t v) { put_u16(b, v); return *this; }
  Wire& u32(std::uint32_t v) { put_u32(b, v); return *this; }
  Wire& u64(std::uint64_t v) { put_u64(b, v); return *this; }
  Wire& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

struct Column {
  std::uint8_t type;
  std::string label;
};

// A results view as Orbits might describe it: numbers with their display texts, names, times.
const std::vector<Column> kResultsColumns = {
    {0, "lgHeader_Position"}, {3, "lgHeader_Number"},   {3, "lgHeader_FirstName"}, {3, "lgHeader_LastName"},
    {3, "lgHeader_Class"},    {0, "lgHeader_Laps"},     {5, "lgHeader_TotalTime"}, {5, "lgHeader_BestTime"},
    {0, "lgHeader_BestLap"},  {5, "lgHeader_Diff"},     {5, "lgHeader_Gap"},       {2, "lgHeader_Speed"},
    {1, "lgHeader_Status"},   {4, "lgHeader_Transponder"}, {9, "lgHeader_Sectors"},
};

// The densest cells the wire allows: every cell an empty text (5 bytes), 40 to a row so
// that 16 MiB fit within the 100000 rows a batch may hold.
std::vector<Column> minimal_columns() {
  std::vector<Column> columns;
  for (int i = 0; i < 40; ++i) columns.push_back({3, "lgHeader_Column" + std::to_string(i)});
  return columns;
}

Bytes descriptor_payload(const std::vector<Column>& columns) {
  Wire w;
  w.u32(1).u32(0).u32(static_cast<std::uint32_t>(columns.size()));
  for (std::uint32_t i = 0; i < columns.size(); ++i) {
    w.u32(i).u8(0).u8(columns[i].type).str(columns[i].label).str(columns[i].label).u32(0).u8(0).u8(0);
  }
  return w.b;
}

void put_cell(Wire& w, std::uint8_t type, std::uint32_t k, bool realistic) {
  switch (type) {
    case 0: w.u32(k).u8(0).str(realistic ? std::to_string(k) : ""); break;
    case 1: w.u32(0).u8(0).str(""); break;
    case 2: w.u64(std::bit_cast<std::uint64_t>(123.456 + k)).u8(0).str("123.456"); break;
    case 3: w.str(!realistic ? "" : k % 3 ? "Alexandra" : "Vandenberghe-Lindqvist").u8(0); break;
    case 4: w.u64(1000000 + k).u8(0).str(std::to_string(1000000 + k)); break;
    case 5: w.u64(83456000 + k).u64(0).u8(0).u8(0).u8(0).u8(0).str("1:23.456"); break;
    case 9: w.u32(3).u8(0).u32(28123).u32(27456).u32(27877).str("28.123 27.456 27.877"); break;
  }
}

// A batch of about `size` bytes against the descriptor of `columns`.
Bytes batch_payload(const std::vector<Column>& columns, bool realistic, std::size_t size) {
  Wire rows;
  std::uint32_t count = 0;
  while (rows.b.size() < size - 4096 && count < 100000) {
    rows.u32(count).u32(0).u16(0).u32(0);
    for (const Column& c : columns) put_cell(rows, c.type, count, realistic);
    ++count;
  }
  Wire w;
  w.u32(1).u32(0).u32(count);
  w.b.insert(w.b.end(), rows.b.begin(), rows.b.end());
  return w.b;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void decode_batch(benchmark::State& state, const std::vector<Column>& columns, bool realistic) {
  const auto descriptor = decode_view_descriptor(descriptor_payload(columns)).value();
  const Bytes payload = batch_payload(columns, realistic, static_cast<std::size_t>(state.range(0)) * kMiB);
  // The floor's destination has been written before, so copying into it costs no page faults.
  Bytes copy(payload.size(), 1);
  double decode_seconds = 0;
  double copy_seconds = 0;
  double held_ratio = 0;
  double peak_ratio = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto before = g_live.load();
    g_peak.store(before);
    const auto start = std::chrono::steady_clock::now();
    auto batch = decode_view_batch(payload, descriptor);
    decode_seconds += seconds_since(start);
    const auto held = g_live.load() - before;
    const auto peak = g_peak.load() - before;
    if (!batch) {
      state.SkipWithError("decode failed");
      break;
    }
    rows = batch->rows.size();
    held_ratio = static_cast<double>(held) / static_cast<double>(payload.size());
    peak_ratio = static_cast<double>(peak) / static_cast<double>(payload.size());
    benchmark::DoNotOptimize(batch);

    state.PauseTiming();
    *batch = ViewBatch{};
    const auto copy_start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    copy_seconds += seconds_since(copy_start);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["batch_MiB"] = static_cast<double>(payload.size()) / (1024.0 * 1024.0);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["memcpy_ratio"] = copy_seconds > 0 ? decode_seconds / copy_seconds : 0;
  state.counters["held_per_byte"] = held_ratio;
  state.counters["peak_per_byte"] = peak_ratio;
}

// The argument is the batch size in MiB: memory per batch byte should stay flat as it grows.
void BM_DecodeResultsBatch(benchmark::State& state) { decode_batch(state, kResultsColumns, true); }
void BM_DecodeDensestBatch(benchmark::State& state) { decode_batch(state, minimal_columns(), false); }

BENCHMARK(BM_DecodeResultsBatch)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDensestBatch)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
