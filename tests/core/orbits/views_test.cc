/*
 * Exercises the payload decoders and encoders of orbits/views with table-driven gtest cases. It
 * covers PayloadCursor reads, the server directory, the view catalogue, view requests, view
 * descriptors, row batches and unsubscribe frames. Payloads are assembled with the Wire builder,
 * whose chained calls append integers, length-prefixed strings and raw bytes into one Bytes
 * buffer. Each decoder is checked on accepted input and then on a table of malformed forms, where
 * expect_error compares the error kind and the short text. Batch tests first decode a descriptor,
 * because a batch is decoded against the column table of the descriptor it is given.
 */
#include "orbits/views.h"

#include "orbits/cursor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace tessil {
namespace {

// Builds payloads in the wire's little-endian forms.
struct Wire {
  // The accumulated payload. Each chained call appends at the end, so the order of calls is the
  // order on the wire.
  Bytes b;
  Wire& u8(std::uint8_t v) { b.push_back(v); return *this; }
  Wire& u16(std::uint16_t v) { put_u16(b, v); return *this; }
  Wire& u32(std::uint32_t v) { put_u32(b, v); return *this; }
  Wire& u64(std::uint64_t v) { put_u64(b, v); return *this; }
  // A double is written as its raw bit pattern in a u64. This lets NaN and infinity cases
  // elsewhere write exact bits through u64 directly.
  Wire& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  // No length prefix is written. This is used for trailing junk and for strings shorter than their
  // declared length.
  Wire& raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  // The prefix counts bytes, not characters. A multi-byte UTF-8 text therefore gets its encoded
  // byte length.
  Wire& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  Wire& bytes(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
  // Lets a Wire be passed straight to a decoder that takes a byte span. The span views b, so the
  // Wire must outlive the call.
  operator std::span<const std::uint8_t>() const { return b; }
};

// Only the kind and the text are compared. developer() is streamed as failure output only, so its
// wording is not pinned by these tests.
void expect_error(const TessilError& e, TessilError::Kind kind, std::string_view text) {
  EXPECT_EQ(e.kind(), kind) << e.developer();
  EXPECT_EQ(e.text(), text) << e.developer();
}

using K = TessilError::Kind;

// ---- cursor

TEST(PayloadCursor, ReadsCheckWhatRemains) {
  // One failing read: the payload, and the error kind and text it must produce.
  struct Case {
    const char* name;
    Bytes payload;
    K kind;
    const char* text;
  };
  // 100001 is one above the 100000 items accepted in AcceptsTheLimits. 1'048'577 is one byte above
  // 1 MiB. That payload holds only the 4-byte length, yet the expected error is Bound rather than
  // truncated, so the length limit is checked before the remaining bytes. "String length word cut"
  // supplies just 2 of the 4 length bytes.
  const Case cases[] = {
      {"count 100001", Wire().u32(100001).b, K::Bound, "item count"},
      {"string length above 1 MiB in a short payload", Wire().u32(1'048'577).b, K::Bound, "string length"},
      {"string shorter than its length", Wire().u32(5).raw("abcd").b, K::Protocol, "truncated value"},
      {"string length word cut", Bytes{1, 0}, K::Protocol, "truncated value"},
      {"overlong encoding", Wire().str("\xC0\xAF").b, K::Protocol, "non-UTF-8 string"},
      {"surrogate", Wire().str("\xED\xA0\x80").b, K::Protocol, "non-UTF-8 string"},
      {"cut sequence", Wire().str("ab\xE2\x82").b, K::Protocol, "non-UTF-8 string"},
      {"above U+10FFFF", Wire().str("\xF4\x90\x80\x80").b, K::Protocol, "non-UTF-8 string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadCursor cur(c.payload);
    // The expected text picks which read to call: only the item-count case uses read_item_count,
    // and every other case reads a string. The comparison is by content, not by pointer.
    const bool is_count = c.text == std::string_view("item count");
    if (is_count) {
      auto r = cur.read_item_count();
      ASSERT_FALSE(r);
      expect_error(r.error(), c.kind, c.text);
    } else {
      auto r = cur.read_string();
      ASSERT_FALSE(r);
      expect_error(r.error(), c.kind, c.text);
    }
  }
}

TEST(PayloadCursor, AcceptsTheLimits) {
  Wire w;
  // Each value sits on its limit: 100000 items, a string of exactly 1'048'576 bytes, and UTF-8
  // with two-, three- and four-byte characters. The final 14 zero bytes are consumed whole by
  // read_endpoint, since at_end holds right after it.
  w.u32(100000).str(std::string(1'048'576, 'x')).str("Zürich €𝄞").u16(0xBEEF).bytes(Bytes(14, 0));
  PayloadCursor cur(w);
  EXPECT_EQ(cur.read_item_count().value(), 100000u);
  EXPECT_EQ(cur.read_string().value().size(), 1'048'576u);
  EXPECT_EQ(cur.read_string().value(), "Zürich €𝄞");
  EXPECT_EQ(cur.read_u16().value(), 0xBEEF);
  EXPECT_TRUE(cur.read_endpoint());
  EXPECT_TRUE(cur.at_end());
  // Reading past the end fails, and position stays equal to the full payload size.
  EXPECT_FALSE(cur.read_u8());
  EXPECT_EQ(cur.position(), w.b.size());  // a failed read does not move
}

// ---- directory

const ServerIdentity kServer{0x0102030405060708ull, 4242};

// The head is 21 bytes: node (8), a fixed word (4), process count (4), pid (4) and a one-byte
// marker. The process count ends at offset 16, which is why a 16-byte head with two processes
// already fails on the count.
Wire directory_head(std::uint32_t processes = 1, ServerIdentity id = kServer, std::uint8_t marker = 0x16) {
  Wire w;
  w.u64(id.node).u32(0xDEADBEEF).u32(processes).u32(id.pid).u8(marker);
  return w;
}

// A module is its u16 id, its name and two u32 flag words. The defaults a = 0, b = 1 give a Result
// Manager that is accepted; the pairs (0,0) and (1,1) are refused below.
Wire module(std::uint16_t id, std::string_view name, std::uint32_t a = 0, std::uint32_t b = 1) {
  Wire w;
  w.u16(id).str(name).u32(a).u32(b);
  return w;
}

TEST(Directory, FindsTheResultManager) {
  Wire w = directory_head();
  // The name match is exact: "result manager" in lower case is a separate module with id 9 and
  // does not count as a second Result Manager. Bytes after the last module are not examined.
  w.u32(3).bytes(module(2, "Timing Core", 5, 5).b).bytes(module(7, "Result Manager").b)
      .bytes(module(9, "result manager", 3, 3).b).raw("trailing bytes are not examined");
  auto r = decode_directory(w, kServer);
  ASSERT_TRUE(r) << r.error().developer();
  // The endpoint takes node and pid from the server identity and local from the Result Manager's
  // module id, 7.
  EXPECT_EQ(*r, (Endpoint{kServer.node, kServer.pid, 7}));
}

TEST(Directory, RefusesEveryMalformedForm) {
  struct Case {
    const char* name;
    Bytes payload;
    K kind;
    const char* text;
  };
  const Bytes rm = module(7, "Result Manager").b;
  // Cuts or pads the 21-byte head to size bytes. Size 20 keeps everything but the marker.
  const auto head = [](std::uint32_t processes, std::size_t size, ServerIdentity id = kServer) {
    Bytes b = directory_head(processes, id).b;
    b.resize(size);
    return b;
  };
  const auto head20 = [&](std::uint32_t processes, ServerIdentity id = kServer) { return head(processes, 20, id); };
  // A one-process head of 19 or 20 bytes fails as truncated, but two processes fail as soon as the
  // count is read. A marker of 0x17 is reported as an identity mismatch. With 100001 modules the
  // generic item limit fires before the module cap, while 65 fails as Bound before any module
  // bytes are needed. Id 0, a repeated id or name, and a second Result Manager are all
  // "ambiguous". "Result  Manager" with two spaces is not a match.
  const Case cases[] = {
      {"15 bytes", Bytes(15, 0), K::Protocol, "truncated value"},
      {"16 bytes, two processes", head(2, 16), K::Protocol,
       "directory must have exactly one process"},
      {"19 bytes, two processes", head(2, 19), K::Protocol,
       "directory must have exactly one process"},
      {"19 bytes, one process", head(1, 19), K::Protocol, "truncated value"},
      {"node differs", head20(1, {1, kServer.pid}), K::Protocol, "directory identity differs from preamble"},
      {"pid differs", head20(1, {kServer.node, 1}), K::Protocol, "directory identity differs from preamble"},
      {"exactly 20 bytes", head20(1), K::Protocol, "truncated value"},
      {"marker not 0x16", directory_head(1, kServer, 0x17).u32(1).bytes(rm).b, K::Protocol,
       "directory identity differs from preamble"},
      {"65 modules, none present", directory_head().u32(65).b, K::Bound, "directory modules"},
      {"count above the item limit", directory_head().u32(100001).b, K::Bound, "item count"},
      {"module cut short", directory_head().u32(2).bytes(rm).u16(3).b, K::Protocol, "truncated value"},
      {"module id 0", directory_head().u32(2).bytes(rm).bytes(module(0, "Other").b).b, K::Protocol,
       "ambiguous directory module"},
      {"repeated id", directory_head().u32(2).bytes(rm).bytes(module(7, "Other").b).b, K::Protocol,
       "ambiguous directory module"},
      {"repeated name", directory_head().u32(2).bytes(module(3, "X").b).bytes(module(4, "X").b).b, K::Protocol,
       "ambiguous directory module"},
      {"two Result Managers", directory_head().u32(2).bytes(rm).bytes(module(8, "Result Manager").b).b,
       K::Protocol, "ambiguous directory module"},
      {"flags_b 0", directory_head().u32(1).bytes(module(7, "Result Manager", 0, 0).b).b, K::Protocol,
       "unsupported Result Manager flags"},
      {"flags_a 1", directory_head().u32(1).bytes(module(7, "Result Manager", 1, 1).b).b, K::Protocol,
       "unsupported Result Manager flags"},
      {"no Result Manager", directory_head().u32(1).bytes(module(7, "Result  Manager").b).b, K::Protocol,
       "Result Manager missing"},
      {"no modules", directory_head().u32(0).b, K::Protocol, "Result Manager missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_directory(c.payload, kServer);
    ASSERT_FALSE(r);
    expect_error(r.error(), c.kind, c.text);
  }
}

// The module cap is inclusive at 64. The Result Manager is the last module, so local comes out as
// 64.
TEST(Directory, SixtyFourModulesAreAccepted) {
  Wire w = directory_head();
  w.u32(64);
  for (std::uint16_t i = 1; i <= 63; ++i) w.bytes(module(i, "m" + std::to_string(i)).b);
  w.bytes(module(64, "Result Manager").b);
  auto r = decode_directory(w, kServer);
  ASSERT_TRUE(r) << r.error().developer();
  EXPECT_EQ(r->local, 64);
}

// ---- catalogue

Wire catalogue(std::initializer_list<std::string_view> names) {
  Wire w;
  // The catalogue payload is a u32 name count followed by that many length-prefixed names.
  w.u32(static_cast<std::uint32_t>(names.size()));
  for (auto n : names) w.str(n);
  return w;
}

TEST(Catalogue, DecodesTheViewNames) {
  // contains matches whole names only, so "lgView_Runs" is absent although "lgView_RunInfo" and
  // others are offered.
  auto r = decode_catalogue(catalogue({"lgView_LapTimes", "lgView_Events", "lgView_RunInfo", "lgView_Results"}));
  ASSERT_TRUE(r) << r.error().developer();
  EXPECT_EQ(r->names.size(), 4u);
  EXPECT_TRUE(r->contains("lgView_Events"));
  EXPECT_FALSE(r->contains("lgView_Runs"));
}

TEST(Catalogue, RefusesEveryMalformedForm) {
  struct Case {
    const char* name;
    Bytes payload;
    K kind;
    const char* text;
  };
  // A catalogue of RunInfo, Results and LapTimes fails only because of its trailing byte, while
  // RunInfo with LapTimes fails for lacking Results. A count of 100000 is within the limit but
  // backed by one name, so it fails as truncated rather than Bound.
  const Case cases[] = {
      {"empty", {}, K::Protocol, "truncated value"},
      {"results missing", catalogue({"lgView_RunInfo", "lgView_LapTimes"}).b, K::Protocol,
       "required view absent from catalogue"},
      {"nothing offered", catalogue({}).b, K::Protocol, "required view absent from catalogue"},
      {"run info twice", catalogue({"lgView_RunInfo", "lgView_Results", "lgView_RunInfo"}).b, K::Protocol,
       "duplicate catalogue view"},
      {"trailing byte", catalogue({"lgView_RunInfo", "lgView_Results", "lgView_LapTimes"}).u8(0).b, K::Protocol,
       "unexpected trailing bytes"},
      {"hostile count", Wire().u32(100000).str("lgView_RunInfo").b, K::Protocol, "truncated value"},
      {"count above limit", Wire().u32(100001).b, K::Bound, "item count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_catalogue(c.payload);
    ASSERT_FALSE(r);
    expect_error(r.error(), c.kind, c.text);
  }
}

// ---- view request

TEST(ViewRequest, EncodesEachKind) {
  // Each request is paired with its exact expected bytes.
  struct Case {
    ViewRequest request;
    Bytes expected;
  };
  // Layout: view name, subscription, parameter count, name/value string pairs, then a final u32 0.
  // Events and Runs send no parameters whatever their id and flag. Results sends ClassFilter
  // empty, SortType "1" or "0" from the flag, and UniqueID in decimal. The others send only
  // UniqueID, including 4294967295 unchanged.
  const Case cases[] = {
      {{5, 77, ViewKind::Events, true}, Wire().str("lgView_Events").u32(5).u32(0).u32(0).b},
      {{6, 0, ViewKind::Runs, false}, Wire().str("lgView_Runs").u32(6).u32(0).u32(0).b},
      {{1, 12, ViewKind::Results, true},
       Wire().str("lgView_Results").u32(1).u32(3).str("ClassFilter").str("").str("SortType").str("1")
           .str("UniqueID").str("12").u32(0).b},
      {{1, 12, ViewKind::Results, false},
       Wire().str("lgView_Results").u32(1).u32(3).str("ClassFilter").str("").str("SortType").str("0")
           .str("UniqueID").str("12").u32(0).b},
      {{2, 0, ViewKind::RunInfo, true}, Wire().str("lgView_RunInfo").u32(2).u32(1).str("UniqueID").str("0").u32(0).b},
      {{3, 4294967295u, ViewKind::LapTimes, false},
       Wire().str("lgView_LapTimes").u32(3).u32(1).str("UniqueID").str("4294967295").u32(0).b},
      {{4, 900, ViewKind::EventSchedule, false},
       Wire().str("lgView_EventSchedule").u32(4).u32(1).str("UniqueID").str("900").u32(0).b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(view_name(c.request.kind));
    EXPECT_EQ(encode_view_request(c.request), c.expected);
  }
  // Three-field requests use the default of the last member. Events is 4 + 13 name bytes + 4 + 4 +
  // 4 = 29; Runs is 4 + 11 + 12 = 27.
  EXPECT_EQ(encode_view_request({5, 0, ViewKind::Events}).size(), 29u);
  EXPECT_EQ(encode_view_request({5, 0, ViewKind::Runs}).size(), 27u);
}

// ---- descriptor

struct Col {
  // index and label must each be unique within a descriptor. type is the cell type byte that batch
  // rows are decoded by.
  std::uint32_t index;
  std::uint8_t type;
  std::string label;
};

Wire column(const Col& c) {
  Wire w;
  // Column layout: index, one byte, the type, a text, the label, a u32 and two more bytes. The
  // fillers 0xA1, 0xB2, 0xC3 and 0xD4 are distinct, so a field read into the wrong ViewColumn
  // member shows up.
  w.u32(c.index).u8(0xA1).u8(c.type).str("text of " + c.label).str(c.label).u32(0xB2).u8(0xC3).u8(0xD4);
  return w;
}

Wire descriptor(std::uint32_t subscription, const std::vector<Col>& cols) {
  Wire w;
  // Two groups keyed by a u8 are written with key 1 first and key 0 second, then the column count.
  w.u32(subscription).u32(2).u8(1).str("group one").u8(0).str("group zero");
  w.u32(static_cast<std::uint32_t>(cols.size()));
  for (const auto& c : cols) w.bytes(column(c).b);
  return w;
}

TEST(Descriptor, DecodesGroupsAndColumnsInWireOrder) {
  auto r = decode_view_descriptor(descriptor(9, {{4, 3, "lgHeader_Name"}, {1, 0, "lgHeader_RunID"}, {2, 42, "lgHeader_X"}}));
  ASSERT_TRUE(r) << r.error().developer();
  EXPECT_EQ(r->subscription_id, 9u);
  ASSERT_EQ(r->groups.size(), 2u);
  // The first group is key 0 although it came second on the wire, so groups are held ordered by
  // key.
  EXPECT_EQ(r->groups.begin()->second, "group zero");
  ASSERT_EQ(r->columns.size(), 3u);
  // ViewColumn's member order mirrors the field order written by column().
  EXPECT_EQ(r->columns[0], (ViewColumn{4, 0xA1, 3, "text of lgHeader_Name", "lgHeader_Name", 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(r->columns[1].label, "lgHeader_RunID");
  EXPECT_EQ(r->columns[2].cell_type, 42);  // checked only when a row reaches it
}

TEST(Descriptor, RefusesEveryMalformedForm) {
  struct Case {
    const char* name;
    Bytes payload;
    K kind;
    const char* text;
  };
  // 3 bytes fail on the subscription and 7 bytes on the group count. The non-UTF-8 case
  // hand-builds one column whose label is a single 0xFF byte. "Column cut short" drops the final
  // byte of the last column.
  const Case cases[] = {
      {"3 bytes", Bytes(3, 0), K::Protocol, "truncated value"},
      {"7 bytes", Bytes(7, 0), K::Protocol, "truncated value"},
      {"group key twice", Wire().u32(1).u32(2).u8(1).str("a").u8(1).str("b").u32(0).b, K::Protocol,
       "duplicate descriptor group"},
      {"same label", descriptor(1, {{1, 0, "lgHeader_A"}, {2, 0, "lgHeader_A"}}).b, K::Protocol,
       "duplicate column index/label"},
      {"same index", descriptor(1, {{1, 0, "lgHeader_A"}, {1, 0, "lgHeader_B"}}).b, K::Protocol,
       "duplicate column index/label"},
      {"trailing byte", descriptor(1, {{1, 0, "lgHeader_A"}}).u8(0).b, K::Protocol, "unexpected trailing bytes"},
      {"column cut short", [] { Bytes b = descriptor(1, {{1, 0, "lgHeader_A"}}).b; b.pop_back(); return b; }(),
       K::Protocol, "truncated value"},
      {"hostile column count", Wire().u32(1).u32(0).u32(100000).b, K::Protocol, "truncated value"},
      {"column count above limit", Wire().u32(1).u32(0).u32(100001).b, K::Bound, "item count"},
      {"non-UTF-8 label", Wire().u32(1).u32(0).u32(1).u32(1).u8(0).u8(0).str("t").str("\xFF").u32(0).u8(0).u8(0).b,
       K::Protocol, "non-UTF-8 string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_view_descriptor(c.payload);
    ASSERT_FALSE(r);
    expect_error(r.error(), c.kind, c.text);
  }
}

// ---- batch

ViewDescriptor every_type_descriptor() {
  // One column per cell type 0 to 9, with index equal to type, under labels naming the value form
  // each is expected to hold.
  auto d = decode_view_descriptor(descriptor(3, {{0, 0, "u32"}, {1, 1, "i32"}, {2, 2, "f64"}, {3, 3, "text"},
                                                 {4, 4, "i64"}, {5, 5, "composite"}, {6, 6, "i64b"},
                                                 {7, 7, "u32b"}, {8, 8, "u32c"}, {9, 9, "list"}}));
  return d.value();
}

Wire row_head(std::uint32_t key) {
  Wire w;
  // The 14-byte row head: key, then aux values of 4, 2 and 4 bytes.
  w.u32(key).u32(0x11).u16(0x22).u32(0x33);
  return w;
}

// One row of every_type_descriptor with values derived from `k`.
Wire every_type_row(std::uint32_t k) {
  // Most cells are value, flag byte, then display text. The text cell (type 3) is its string
  // followed by the flag, with no display. Flags run 1 to 10 so each cell's flag is distinct.
  Wire w = row_head(k);
  w.u32(k).u8(1).str("u" + std::to_string(k));
  // Negating and casting writes the two's-complement form of -k. For k = 5 this reads back as -5
  // for i32, and as -5'000'000'000'000 for i64 two lines down.
  w.u32(static_cast<std::uint32_t>(-static_cast<std::int32_t>(k))).u8(2).str("-" + std::to_string(k));
  w.f64(k + 0.5).u8(3).str("f");
  w.str("name " + std::to_string(k)).u8(4);
  w.u64(static_cast<std::uint64_t>(-static_cast<std::int64_t>(k) * 1000000000000ll)).u8(5).str("i64");
  w.u64(90061001).u64(7).u8(8).u8(9).u8(10).u8(6).str("25:01:01.001");
  w.u64(k).u8(7).str("");
  w.u32(7).u8(8).str("7");
  w.u32(8).u8(9).str("8");
  // The list cell is a u32 count of 3, three u32 values k, k+1, k+2, then flag and display.
  w.u32(3).u8(10).u32(k).u32(k + 1).u32(k + 2).str("list");
  return w;
}

// One cell as it should read: its display text (none for a text cell), value and flag.
void expect_cell(const ViewRow& row, std::string_view label, std::optional<std::string_view> display,
                 const CellValue& value, std::uint8_t flag) {
  SCOPED_TRACE(label);
  // The cell is looked up by label. A missing label must give an empty optional, not an error.
  const auto cell = row.cell(label);
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->display(), display);
  EXPECT_EQ(cell->value(), value);
  // The kind reported by the cell must agree with cell_kind applied to the expected value's
  // alternative.
  EXPECT_EQ(cell->kind(), cell_kind(value));
  EXPECT_EQ(cell->flag(), flag);
}

TEST(Batch, DecodesEveryCellTypeByLabel) {
  const ViewDescriptor d = every_type_descriptor();
  Wire w;
  // Batch layout: subscription 3, one item (u32 and two strings), row count 2, then the rows.
  w.u32(3).u32(1).u32(77).str("item a").str("item b").u32(2).bytes(every_type_row(5).b).bytes(every_type_row(6).b);
  auto r = decode_view_batch(w, d);
  ASSERT_TRUE(r) << r.error().developer();
  EXPECT_EQ(r->subscription_id, 3u);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0], (BatchItem{77, "item a", "item b"}));
  ASSERT_EQ(r->rows.size(), 2u);
  const ViewRow row = r->rows[0];
  EXPECT_EQ(row.row_key(), 5u);
  EXPECT_EQ(row.row_aux_a(), 0x11u);
  EXPECT_EQ(row.row_aux_b(), 0x22u);
  EXPECT_EQ(row.row_aux_c(), 0x33u);
  ASSERT_EQ(row.size(), 10u);
  // Every row of the batch refers to one column table.
  EXPECT_EQ(&row.columns(), &r->rows[1].columns());

  // Values 5, 6 and 7 as little-endian u32 bytes. The list cell must compare equal to a UInt32List
  // over these 12 bytes with a count of 3.
  const std::uint8_t list_bytes[] = {5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0};
  expect_cell(row, "u32", "u5", std::uint32_t{5}, 1);
  expect_cell(row, "i32", "-5", std::int32_t{-5}, 2);
  expect_cell(row, "f64", "f", 5.5, 3);
  expect_cell(row, "text", std::nullopt, std::string_view("name 5"), 4);
  expect_cell(row, "i64", "i64", std::int64_t{-5'000'000'000'000}, 5);
  expect_cell(row, "composite", "25:01:01.001", Composite{90061001, 7, 8, 9, 10}, 6);
  expect_cell(row, "i64b", "", std::int64_t{5}, 7);
  expect_cell(row, "u32b", "7", std::uint32_t{7}, 8);
  expect_cell(row, "u32c", "8", std::uint32_t{8}, 9);
  expect_cell(row, "list", "list", UInt32List(list_bytes, 3), 10);
  EXPECT_EQ(row.cell("list")->as<UInt32List>()->to_vector(), (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_FALSE(row.cell("lgHeader_Absent").has_value());
  // A value is read only in the form its column gives it.
  EXPECT_EQ(row.cell("u32")->as<std::int32_t>(), std::nullopt);
  EXPECT_EQ(row.cell("text")->as<std::uint32_t>(), std::nullopt);
  EXPECT_EQ(r->rows[1].cell("text")->as<std::string_view>(), "name 6");
  EXPECT_EQ(r->rows[1].row_key(), 6u);
}

TEST(Batch, KeepsItsOwnBytes) {
  const ViewDescriptor d = every_type_descriptor();
  Bytes payload = Wire().u32(3).u32(1).u32(77).str("item a").str("item b").u32(1).bytes(every_type_row(5).b).b;
  // One overload gets a borrowed span, the other gets ownership of a fresh Bytes copy. Both must
  // keep what they need past the payload's lifetime.
  auto copied = decode_view_batch(std::span<const std::uint8_t>(payload), d);
  auto kept = decode_view_batch(Bytes(payload), d);
  ASSERT_TRUE(copied && kept);
  // The caller's buffer is gone; each batch, and every copy of it, reads the same as before.
  std::fill(payload.begin(), payload.end(), 0xFF);
  payload = Bytes();
  const ViewBatch copy = *copied;
  *copied = ViewBatch{};
  for (const ViewBatch* batch : {&copy, static_cast<const ViewBatch*>(&*kept)}) {
    ASSERT_EQ(batch->rows.size(), 1u);
    EXPECT_EQ(batch->items[0], (BatchItem{77, "item a", "item b"}));
    expect_cell(batch->rows[0], "text", std::nullopt, std::string_view("name 5"), 4);
    expect_cell(batch->rows[0], "composite", "25:01:01.001", Composite{90061001, 7, 8, 9, 10}, 6);
    EXPECT_EQ(batch->rows[0].row_key(), 5u);
  }
}

TEST(Batch, TextsAreCheckedAsUtf8WhereverTheyStand) {
  // A text column (type 3) followed by a number column (type 0) whose display string is also
  // checked.
  auto d = decode_view_descriptor(descriptor(2, {{0, 3, "text"}, {1, 0, "number"}})).value();
  struct Case {
    const char* name;
    std::string text;     // the text cell
    std::string display;  // the number cell's display text
    bool accepted;
  };
  // The cases place bad or split UTF-8 around 8-byte boundaries: after a full 8 bytes of ASCII, in
  // the partial tail, across the boundary, and at the very end. Display texts get the same check
  // as text cells.
  const Case cases[] = {
      {"ASCII filling a word and more", "abcdefgh", "abcdefghijklmnopq", true},
      {"two-byte character across a word boundary", "abcdefg\xC3\xA9", "1234567\xC3\xA9xyz", true},
      {"four-byte character at the end", "abcdefghijklmno\xF0\x9D\x84\x9E", "", true},
      {"bad byte after a whole word of ASCII", "abcdefgh\xFF", "", false},
      {"bad byte in the last partial word", "abcdefghij\xC0\xAF", "", false},
      {"cut sequence at the very end", "abcdefghijklmnop\xE2\x82", "", false},
      {"surrogate after ASCII", "abcdefghijkl\xED\xA0\x80", "", false},
      {"bad byte in a display text", "ok", "12345678\x80", false},
      {"bad byte early in a display text", "ok", "\xF5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    // A text cell with flag 0, then the number 9 with flag 0 and the case's display text.
    w.u32(2).u32(0).u32(1).bytes(row_head(1).b).str(c.text).u8(0).u32(9).u8(0).str(c.display);
    auto r = decode_view_batch(w, d);
    if (!c.accepted) {
      ASSERT_FALSE(r);
      expect_error(r.error(), K::Protocol, "non-UTF-8 string");
      continue;
    }
    ASSERT_TRUE(r) << r.error().developer();
    EXPECT_EQ(r->rows[0].cell("text")->as<std::string_view>(), c.text);
    EXPECT_EQ(r->rows[0].cell("number")->display(), c.display);
  }
}

TEST(Batch, ZeroRowsDecodeWhateverTheCellTypes) {
  // Type 10 is unsupported, but with zero rows the batch decodes. The error only arises once a row
  // reaches that column.
  auto d = decode_view_descriptor(descriptor(4, {{0, 10, "bad"}})).value();
  auto r = decode_view_batch(Wire().u32(4).u32(0).u32(0), d);
  ASSERT_TRUE(r) << r.error().developer();
  EXPECT_TRUE(r->rows.empty());
  auto bad = decode_view_batch(Wire().u32(4).u32(0).u32(1).bytes(row_head(1).b).u32(0).u8(0).str(""), d);
  ASSERT_FALSE(bad);
  expect_error(bad.error(), K::Protocol, "unsupported cell type");
}

TEST(Batch, LargestFiniteFloatIsAccepted) {
  auto d = decode_view_descriptor(descriptor(4, {{0, 2, "f"}})).value();
  const double max = std::numeric_limits<double>::max();
  // -max is finite, so the float check rejects only non-finite values, not large magnitudes.
  auto r = decode_view_batch(Wire().u32(4).u32(0).u32(1).bytes(row_head(1).b).f64(-max).u8(0).str("x"), d);
  ASSERT_TRUE(r) << r.error().developer();
  EXPECT_EQ(r->rows[0].cell_at(0).as<double>(), -max);
}

TEST(Batch, RefusesEveryMalformedForm) {
  const ViewDescriptor d = every_type_descriptor();
  auto f64_desc = decode_view_descriptor(descriptor(3, {{0, 2, "f"}})).value();
  auto list_desc = decode_view_descriptor(descriptor(3, {{0, 9, "l"}})).value();
  // Builds a one-row batch for a single f64 column from raw bits, so infinity and NaN patterns
  // reach the decoder.
  const auto one_float_row = [](std::uint64_t bits) {
    return Wire().u32(3).u32(0).u32(1).bytes(row_head(1).b).u64(bits).u8(0).str("x").b;
  };
  struct Case {
    const char* name;
    const ViewDescriptor* desc;
    Bytes payload;
    K kind;
    const char* text;
  };
  // A valid one-row batch of every cell type, used as the base that the trailing-byte and
  // last-byte-missing cases alter.
  Bytes valid = Wire().u32(3).u32(0).u32(1).bytes(every_type_row(1).b).b;
  // A wrong subscription fails from the first 4 bytes alone, before any count is needed. Counts of
  // 100000 that the payload cannot back fail as truncated, while 100001 fails as Bound. A display
  // length of 0xFFFF'FFFF fails as Bound on the string limit, not as truncated.
  const Case cases[] = {
      {"3 bytes", &d, Bytes(3, 3), K::Protocol, "truncated value"},
      {"other subscription, 4 bytes", &d, Wire().u32(4).b, K::Protocol, "batch subscription differs from descriptor"},
      {"no item count", &d, Wire().u32(3).b, K::Protocol, "truncated value"},
      {"trailing byte", &d, Wire().bytes(valid).u8(0).b, K::Protocol, "unexpected trailing bytes"},
      {"last byte missing", &d, Bytes(valid.begin(), valid.end() - 1), K::Protocol, "truncated value"},
      {"infinity", &f64_desc, one_float_row(0x7FF0'0000'0000'0000ull), K::Protocol, "non-finite numeric cell"},
      {"negative infinity", &f64_desc, one_float_row(0xFFF0'0000'0000'0000ull), K::Protocol,
       "non-finite numeric cell"},
      {"NaN", &f64_desc, one_float_row(0x7FF8'0000'0000'0001ull), K::Protocol, "non-finite numeric cell"},
      {"hostile row count", &d, Wire().u32(3).u32(0).u32(100000).b, K::Protocol, "truncated value"},
      {"row count above limit", &d, Wire().u32(3).u32(0).u32(100001).b, K::Bound, "item count"},
      {"hostile item count", &d, Wire().u32(3).u32(100000).b, K::Protocol, "truncated value"},
      {"hostile list count", &list_desc, Wire().u32(3).u32(0).u32(1).bytes(row_head(1).b).u32(100000).u8(0).b,
       K::Protocol, "truncated value"},
      {"list count above limit", &list_desc, Wire().u32(3).u32(0).u32(1).bytes(row_head(1).b).u32(100001).b,
       K::Bound, "item count"},
      {"hostile display length", &f64_desc,
       Wire().u32(3).u32(0).u32(1).bytes(row_head(1).b).f64(1).u8(0).u32(0xFFFF'FFFF).b, K::Bound,
       "string length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_view_batch(c.payload, *c.desc);
    ASSERT_FALSE(r);
    expect_error(r.error(), c.kind, c.text);
  }
}

TEST(Batch, LabelsAreFoundWhateverTheirWireOrder) {
  // Descriptor wire order is Z (index 5), A (3), M (4).
  auto d = decode_view_descriptor(descriptor(1, {{5, 0, "lgHeader_Z"}, {3, 0, "lgHeader_A"}, {4, 0, "lgHeader_M"}}))
               .value();
  Wire w;
  w.u32(1).u32(0).u32(1).bytes(row_head(1).b);
  // Values are written in that same order: 26, 1, 13. Lookup by label must pair each with its own
  // column, not with sorted label order.
  for (std::uint32_t v : {26u, 1u, 13u}) w.u32(v).u8(0).str("");
  auto r = decode_view_batch(w, d);
  ASSERT_TRUE(r) << r.error().developer();
  EXPECT_EQ(r->rows[0].cell("lgHeader_A")->as<std::uint32_t>(), 1u);
  EXPECT_EQ(r->rows[0].cell("lgHeader_M")->as<std::uint32_t>(), 13u);
  EXPECT_EQ(r->rows[0].cell("lgHeader_Z")->as<std::uint32_t>(), 26u);
}

// ---- view frames and unsubscribe

TEST(Unsubscribe, RequestAndAcknowledgementForms) {
  // The request is a u32 0, the subscription id and a u64 0: 16 bytes in all.
  EXPECT_EQ(encode_unsubscribe_request(7), Wire().u32(0).u32(7).u64(0).b);
  // Only the leading u32 is read; later bytes are ignored, unlike the exact-length ack decode.
  EXPECT_EQ(read_subscription_id(Wire().u32(12).u8(1)).value(), 12u);
  expect_error(read_subscription_id(Bytes(3, 0)).error(), K::Protocol, "truncated value");

  // An ack is a u32 status that must be 0, followed by the id, with nothing after it.
  EXPECT_EQ(decode_unsubscribe_ack(Wire().u32(0).u32(7)).value(), 7u);
  expect_error(decode_unsubscribe_ack(Wire().u32(1).u32(7)).error(), K::Protocol,
               "invalid unsubscribe acknowledgement");
  expect_error(decode_unsubscribe_ack(Wire().u32(0).u16(7)).error(), K::Protocol, "truncated value");
  expect_error(decode_unsubscribe_ack(Wire().u32(0).u32(7).u8(0)).error(), K::Protocol, "unexpected trailing bytes");

  // check_unsubscribe_ack reports a wrong id and a bad status word with the same "unexpected"
  // error.
  EXPECT_TRUE(check_unsubscribe_ack(Wire().u32(0).u32(7), 7));
  expect_error(check_unsubscribe_ack(Wire().u32(0).u32(8), 7).error(), K::Protocol,
               "unexpected unsubscribe acknowledgement");
  expect_error(check_unsubscribe_ack(Wire().u32(1).u32(7), 7).error(), K::Protocol,
               "unexpected unsubscribe acknowledgement");
}

}  // namespace
}  // namespace tessil
