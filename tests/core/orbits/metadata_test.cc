/*
 * Checks the decoder that turns two Orbits metadata views, one of events and one of runs, into a
 * NativeInventory. It also checks the builders that turn that inventory into the catalogue and
 * into per-run identity paths. Views holds a descriptor and cell rows for each view, and decode()
 * packs the rows into view batches and calls decode_native_metadata, so each case only edits
 * specs, cells or descriptor columns. Table-driven cases pin the accepted shapes and the exact
 * error kind and text, including which check fires first when several inputs are bad. The last
 * tests encode wire payloads so the view decoder runs in front of the metadata decoder.
 */
#include "orbits/metadata.h"

#include "support/view_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessil {
namespace {

using test::RowCells;

// Parent id that marks a root event; the same value is refused as an event or run id.
constexpr std::uint32_t kRoot = kNativeNoId;

// An expected error: its kind and its exact text.
struct Failure {
  TessilError::Kind kind;
  std::string text;
};

// Shorthands for the two error kinds these decoders return.
Failure protocol(std::string text) { return {TessilError::Kind::Protocol, std::move(text)}; }
Failure bound(std::string text) { return {TessilError::Kind::Bound, std::move(text)}; }

template <class T>
void expect_failure(const Result<T>& result, const Failure& want) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), want.kind) << result.error().developer();
  EXPECT_EQ(result.error().text(), want.text);
}

// Defaults describe a root event named "Event"; tests set only the fields they vary.
struct EventSpec {
  std::uint32_t id;
  std::uint32_t parent = kRoot;
  std::string name = "Event";
};

// Defaults: type 0, not running, has data, date_time 0, and meeting() shows that 0 decodes to no
// scheduled time.
struct RunSpec {
  std::uint32_t id;
  std::uint32_t event;
  std::string name = "Run";
  std::uint32_t type = 0;
  std::int32_t running = 0;
  std::int32_t has_data = 1;
  std::uint32_t date_time = 0;
};

// Cell labels and value types match events_descriptor: ids as u32 and names as strings. The short
// name and date are sent, but a decoded NativeEvent keeps only name and parent.
RowCells event_cells(const EventSpec& e) {
  return RowCells{{"lgHeader_UniqueID", e.id},
                  {"lgHeader_ParentEventID", e.parent},
                  {"lgHeader_Name", e.name},
                  {"lgHeader_ShortName", std::string("EV")},
                  {"lgHeader_Date", std::uint32_t{1750000000}}};
}

RowCells run_cells(const RunSpec& r) {
  return RowCells{{"lgHeader_UniqueID", r.id},
                  {"lgHeader_EventID", r.event},
                  {"lgHeader_Name", r.name},
                  {"lgHeader_IsRunning", r.running},
                  {"lgHeader_HasData", r.has_data},
                  {"lgHeader_Type", r.type},
                  {"lgHeader_DateTime", r.date_time}};
}

// Each column is a label and a cell type; decoding accepts only these exact types for these labels
// (see EveryRequiredColumnWithItsCellType).
ViewDescriptor events_descriptor() {
  return test::descriptor_of({{"lgHeader_UniqueID", 0},
                              {"lgHeader_ParentEventID", 0},
                              {"lgHeader_Name", 3},
                              {"lgHeader_ShortName", 3},
                              {"lgHeader_Date", 7}});
}

// IsRunning and HasData use type 1, filled with signed 32-bit values by run_cells.
ViewDescriptor runs_descriptor() {
  return test::descriptor_of({{"lgHeader_UniqueID", 0},
                              {"lgHeader_EventID", 0},
                              {"lgHeader_Name", 3},
                              {"lgHeader_IsRunning", 1},
                              {"lgHeader_HasData", 1},
                              {"lgHeader_Type", 0},
                              {"lgHeader_DateTime", 8}});
}

// The two metadata views as the session hands them over: the descriptors the decoder
// is given and the rows of each batch, decoded when the inventory is.
struct Views {
  // Each Views starts with complete descriptors, so cases that edit columns change one thing from
  // a valid state.
  ViewDescriptor events_descriptor = tessil::events_descriptor();
  std::vector<RowCells> event_rows;
  ViewDescriptor runs_descriptor = tessil::runs_descriptor();
  std::vector<RowCells> run_rows;

  // Builders return *this so rows chain; rows are kept as cells and turned into batches only by
  // decode.
  Views& event(const EventSpec& e) { return event_row(event_cells(e)); }
  Views& run(const RunSpec& r) { return run_row(run_cells(r)); }
  Views& event_row(const RowCells& cells) {
    event_rows.push_back(cells);
    return *this;
  }
  Views& run_row(const RowCells& cells) {
    run_rows.push_back(cells);
    return *this;
  }
  // Builds fresh batches from the stored rows on every call, so the same Views can be decoded more
  // than once.
  Result<NativeInventory> decode() const {
    const ViewData events = test::view_of(event_rows);
    const ViewData runs = test::view_of(run_rows);
    return decode_native_metadata(events_descriptor, events.batch, runs_descriptor, runs.batch);
  }
};

// A meeting with a sub-event, a run of a type the service does not take and runs with and without dates.
Views meeting() {
  Views v;
  v.event({.id = 40, .name = "Spring Cup"})
      .event({.id = 41, .parent = 40, .name = "Juniors"})
      .event({.id = 7, .name = "Test Day"});
  // Run types map 0 to Practice, 1 to Qualifying and 2 to Race, while type 3 decodes with no kind.
  // A date_time of 0 or 4294967295 decodes to no scheduled time.
  v.run({.id = 103, .event = 41, .name = "Junior Heat", .type = 2, .running = 1, .date_time = 1750003600})
      .run({.id = 101, .event = 40, .name = "Practice 1", .type = 0, .date_time = 1750000000})
      .run({.id = 102, .event = 40, .name = "Qualifying", .type = 1, .date_time = 4294967295u})
      .run({.id = 104, .event = 40, .name = "Parade", .type = 3})
      .run({.id = 5, .event = 7, .name = "Shakedown", .type = 0});
  return v;
}

TEST(NativeMetadata, DecodesEventsAndRuns) {
  const auto inventory = meeting().decode();
  ASSERT_TRUE(inventory.has_value()) << inventory.error().developer();

  EXPECT_EQ(inventory->events.size(), 3u);
  // Events are keyed by id and keep only name and parent id.
  EXPECT_EQ(inventory->events.at(41), (NativeEvent{"Juniors", 40}));
  EXPECT_EQ(inventory->events.at(40).parent_id, kRoot);

  ASSERT_EQ(inventory->runs.size(), 5u);
  EXPECT_EQ(inventory->runs.at(103),
            (NativeRun{"Junior Heat", 1750003600u, 41, true, SessionKind::Race}));
  EXPECT_EQ(inventory->runs.at(101).scheduled_at, 1750000000u);
  EXPECT_EQ(inventory->runs.at(101).kind, SessionKind::Practice);
  EXPECT_EQ(inventory->runs.at(102).scheduled_at, std::nullopt);
  EXPECT_EQ(inventory->runs.at(102).kind, SessionKind::Qualifying);
  EXPECT_EQ(inventory->runs.at(104).kind, std::nullopt);
  EXPECT_EQ(inventory->runs.at(5).scheduled_at, std::nullopt);
  EXPECT_FALSE(inventory->runs.at(5).running);
}

TEST(NativeMetadata, CatalogueHasOneEventPerRootWithItsSupportedRuns) {
  const auto inventory = meeting().decode();
  ASSERT_TRUE(inventory.has_value()) << inventory.error().developer();
  const auto catalogue = build_native_inventory(*inventory);
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().developer();

  // Roots come out in id order, 7 before 40, though 40 was sent first, and a root's runs are in id
  // order with unsupported run 104 left out. A run directly under its root has no group name,
  // while 103 under sub-event 41 carries "Juniors" and the path {40, 41}. Test Day's flag is true,
  // and Spring Cup's is false because Parade has no supported kind.
  const std::vector<TessilCatalogueEvent> expected{
      {7, "Test Day", true, {{{7}, 5, "Shakedown", std::nullopt, SessionKind::Practice, false, std::nullopt, std::nullopt}}},
      {40,
       "Spring Cup",
       false,  // the parade run is not a kind the service takes
       {
           {{40}, 101, "Practice 1", std::nullopt, SessionKind::Practice, false, 1750000000u, std::nullopt},
           {{40}, 102, "Qualifying", std::nullopt, SessionKind::Qualifying, false, std::nullopt, std::nullopt},
           {{40, 41}, 103, "Junior Heat", "Juniors", SessionKind::Race, true, 1750003600u, std::nullopt},
       }},
  };
  EXPECT_EQ(*catalogue, expected);
}

TEST(NativeMetadata, IdentityPathsRunFromRootToOwnEvent) {
  Views v;
  // Event 3 hangs under 9, which hangs under root 1; run 10 is of type 7, which has no supported
  // kind.
  v.event({.id = 1}).event({.id = 9, .parent = 1}).event({.id = 3, .parent = 9}).event({.id = 2});
  v.run({.id = 30, .event = 3}).run({.id = 20, .event = 2}).run({.id = 10, .event = 1, .type = 7});
  const auto inventory = v.decode();
  ASSERT_TRUE(inventory.has_value()) << inventory.error().developer();

  const auto paths = collect_native_events(*inventory);
  ASSERT_TRUE(paths.has_value()) << paths.error().developer();
  // Keys are {root, run}; each value is the event path from the root down to the run's own event.
  const NativeEventPaths expected{
      {{1, 10}, {1}},  // unsupported runs have a path too
      {{1, 30}, {1, 9, 3}},
      {{2, 20}, {2}},
  };
  EXPECT_EQ(*paths, expected);

  // A run deep in the tree is grouped under its own event's name.
  const auto catalogue = build_native_inventory(*inventory);
  ASSERT_TRUE(catalogue.has_value());
  // Root 1 sorts first, and only run 30 is listed under it because run 10 is unsupported.
  ASSERT_EQ(catalogue->front().runs.size(), 1u);
  EXPECT_EQ(catalogue->front().runs.front().group_name, "Event");
  EXPECT_EQ(catalogue->front().runs.front().native_identity, (std::vector<std::uint32_t>{1, 9, 3}));
}

// A chain of `length` events ending at a root: ids 1 (the root) to `length`.
Views chain(std::uint32_t length) {
  // Event 1 is the root and each later id names the previous id as parent, so chain(16) is 16
  // levels deep.
  Views v;
  v.event({.id = 1});
  for (std::uint32_t id = 2; id <= length; ++id) v.event({.id = id, .parent = id - 1});
  return v;
}

struct DecodeCase {
  std::string name;
  std::function<Views()> views;
  std::optional<Failure> failure;  // none: decodes
};

// Starts from a valid root event row with id 1, then replaces the named cell or, given nullopt,
// removes it, so exactly one cell differs.
Views with_event_cell(std::string label, std::optional<test::CellSpec> value) {
  Views v;
  RowCells cells = event_cells({.id = 1});
  if (value) {
    cells.set(label, *value);
  } else {
    cells.erase(label);
  }
  return v.event_row(cells);
}

// Same for a run row: run 2 under root event 1, which is also sent so that only the edited cell
// can fail.
Views with_run_cell(std::string label, std::optional<test::CellSpec> value) {
  Views v;
  v.event({.id = 1});
  RowCells cells = run_cells({.id = 2, .event = 1});
  if (value) {
    cells.set(label, *value);
  } else {
    cells.erase(label);
  }
  return v.run_row(cells);
}

std::vector<DecodeCase> row_cases() {
  const auto metadata_integer = protocol("missing native metadata integer");
  const auto boolean = protocol("invalid native metadata boolean");
  const auto bad_event = protocol("duplicate or invalid native event identity");
  const auto bad_run = protocol("duplicate or invalid native run identity");
  const auto missing_parent = protocol("missing native event parent");
  // Integer cells must be exactly u32, so Int32, Int64 and text all fail as a missing integer.
  // Booleans must be Int32 0 or 1, and has-data is checked although NativeRun keeps no field for
  // it. Ids 0 and kNativeNoId are refused, runs and events have separate id spaces, and only
  // kNativeNoId marks a root, so parent 0 is an unknown event. A chain of 16 events is the deepest
  // accepted.
  return {
      {"empty views", [] { return Views{}; }, std::nullopt},
      {"event id missing", [] { return with_event_cell("lgHeader_UniqueID", std::nullopt); }, metadata_integer},
      {"event id as Int32", [] { return with_event_cell("lgHeader_UniqueID", std::int32_t{1}); }, metadata_integer},
      {"parent as text", [] { return with_event_cell("lgHeader_ParentEventID", std::string("1")); },
       metadata_integer},
      {"event name missing", [] { return with_event_cell("lgHeader_Name", std::nullopt); },
       protocol("missing required native text cell")},
      {"event name as number", [] { return with_event_cell("lgHeader_Name", std::uint32_t{1}); },
       protocol("missing required native text cell")},
      {"event name blank", [] { return with_event_cell("lgHeader_Name", std::string("   ")); },
       bound("native metadata name")},
      // Cells not read are not checked.
      {"short name of another form", [] { return with_event_cell("lgHeader_ShortName", 2.5); }, std::nullopt},
      {"event id 0", [] { return Views{}.event({.id = 0}); }, bad_event},
      {"event id 4294967295", [] { return Views{}.event({.id = kNativeNoId}); }, bad_event},
      {"event id repeated", [] { return Views{}.event({.id = 4}).event({.id = 4, .name = "Other"}); }, bad_event},
      // The name is checked before the identity.
      {"event id 0 with a bad name", [] { return Views{}.event({.id = 0, .name = ""}); },
       bound("native metadata name")},
      {"run id missing", [] { return with_run_cell("lgHeader_UniqueID", std::nullopt); }, metadata_integer},
      {"run type as Int32", [] { return with_run_cell("lgHeader_Type", std::int32_t{0}); }, metadata_integer},
      {"run date-time missing", [] { return with_run_cell("lgHeader_DateTime", std::nullopt); }, metadata_integer},
      {"run event as Int64", [] { return with_run_cell("lgHeader_EventID", std::int64_t{1}); }, metadata_integer},
      {"run name with a tab", [] { return with_run_cell("lgHeader_Name", std::string("Heat\t1")); },
       bound("native metadata name")},
      {"is-running 2", [] { return with_run_cell("lgHeader_IsRunning", std::int32_t{2}); }, boolean},
      {"is-running -1", [] { return with_run_cell("lgHeader_IsRunning", std::int32_t{-1}); }, boolean},
      {"is-running as UInt32", [] { return with_run_cell("lgHeader_IsRunning", std::uint32_t{1}); }, boolean},
      {"has-data 2 although not kept", [] { return with_run_cell("lgHeader_HasData", std::int32_t{2}); }, boolean},
      {"has-data missing", [] { return with_run_cell("lgHeader_HasData", std::nullopt); }, boolean},
      // Cells are read in a fixed order: has-data before the date-time, the name before is-running.
      {"has-data read before date-time",
       [] {
         Views v;
         v.event({.id = 1});
         // HasData 3 is no valid boolean; with DateTime erased, a date-first read would report the
         // missing integer instead.
         return v.run_row(run_cells({.id = 2, .event = 1}).set("lgHeader_HasData", std::int32_t{3}).erase("lgHeader_DateTime"));
       },
       boolean},
      {"name read before is-running",
       [] {
         Views v;
         v.event({.id = 1});
         // If is-running were read first, this row would fail with the boolean error rather than
         // the name bound.
         return v.run_row(
             run_cells({.id = 2, .event = 1, .name = ""}).set("lgHeader_IsRunning", std::int32_t{3}));
       },
       bound("native metadata name")},
      {"run id 0", [] { return Views{}.event({.id = 1}).run({.id = 0, .event = 1}); }, bad_run},
      {"run id 4294967295", [] { return Views{}.event({.id = 1}).run({.id = kNativeNoId, .event = 1}); }, bad_run},
      {"run id repeated", [] { return Views{}.event({.id = 1}).run({.id = 2, .event = 1}).run({.id = 2, .event = 1}); },
       bad_run},
      {"run and event may share an id", [] { return Views{}.event({.id = 1}).run({.id = 1, .event = 1}); },
       std::nullopt},
      {"event rows before run rows",
       [] { return Views{}.event({.id = 0}).run({.id = 0, .event = 1}); }, bad_event},
      {"parent 0 is no event", [] { return Views{}.event({.id = 2, .parent = 0}); }, missing_parent},
      {"parent not sent", [] { return Views{}.event({.id = 2, .parent = 3}); }, missing_parent},
      {"own parent", [] { return Views{}.event({.id = 2, .parent = 2}); }, protocol("cyclic native event hierarchy")},
      {"two events in a cycle",
       [] { return Views{}.event({.id = 2, .parent = 3}).event({.id = 3, .parent = 2}); },
       protocol("cyclic native event hierarchy")},
      {"cycle above a chain",
       [] { return Views{}.event({.id = 1, .parent = 3}).event({.id = 2, .parent = 1}).event({.id = 3, .parent = 2}).event({.id = 4, .parent = 1}); },
       protocol("cyclic native event hierarchy")},
      {"chain of 16 events", [] { return chain(16); }, std::nullopt},
      {"chain of 17 events", [] { return chain(17); }, bound("native event hierarchy depth")},
      {"run under the deepest of 16", [] { return chain(16).run({.id = 1, .event = 16}); }, std::nullopt},
      {"run of an unknown event", [] { return Views{}.event({.id = 1}).run({.id = 2, .event = 3}); }, missing_parent},
      {"run of event 0", [] { return Views{}.event({.id = 1}).run({.id = 2, .event = 0}); }, missing_parent},
  };
}

TEST(NativeMetadata, RowsAndHierarchy) {
  for (const DecodeCase& c : row_cases()) {
    SCOPED_TRACE(c.name);
    // The factory builds each case's Views afresh, so cases share no rows.
    const auto inventory = c.views().decode();
    if (c.failure) {
      expect_failure(inventory, *c.failure);
    } else {
      EXPECT_TRUE(inventory.has_value()) << inventory.error().developer();
    }
  }
}

// Many rows: `roots` root events each with `runs_per_root` runs, plus `children` sub-events of the first root.
Views many(std::uint32_t roots, std::uint32_t runs_per_root, std::uint32_t children = 0, std::uint32_t unsupported = 0) {
  // Root ids run from 1 to roots, and sub-events from 100000 upward under root 1. Run ids count
  // from 1 across all roots; the first `unsupported` runs of each root get type 5 and the rest
  // type 1. For example, many(16, 256) sends 4096 runs.
  Views v;
  for (std::uint32_t r = 1; r <= roots; ++r) v.event({.id = r});
  for (std::uint32_t c = 0; c < children; ++c) v.event({.id = 100000 + c, .parent = 1});
  std::uint32_t run_id = 1;
  for (std::uint32_t r = 1; r <= roots; ++r) {
    for (std::uint32_t n = 0; n < runs_per_root; ++n) {
      v.run({.id = run_id++, .event = r, .type = n < unsupported ? 5u : 1u});
    }
  }
  return v;
}

// Rows without cells, only to be counted.
Views with_empty_rows(Views v, std::size_t events, std::size_t runs) {
  // Resizing an empty Views appends cell-less rows; the limit cases use them where the row count
  // must be refused before any cell is read.
  v.event_rows.resize(events);
  v.run_rows.resize(runs);
  return v;
}

std::vector<DecodeCase> limit_cases() {
  const auto rows = bound("native metadata rows");
  const auto descriptor = protocol("unsupported native metadata descriptor");
  // Removing the last column (the date) is enough to make the events descriptor unsupported.
  const auto drop_events_column = [](Views v) {
    v.events_descriptor.columns.pop_back();
    return v;
  };
  // many(1, 0, 19999) sends one root plus 19999 sub-events, the 20000 event rows allowed, and 16 ×
  // 256 = 4096 run rows are allowed. A root may have up to 256 runs, counting unsupported runs and
  // runs of its sub-events, and there may be up to 128 roots. With 129 roots the root limit is
  // reported even when a run names an unknown event.
  return {
      {"20000 event rows", [] { return many(1, 0, 19999); }, std::nullopt},
      {"20001 event rows", [] { return with_empty_rows(Views{}, 20001, 0); }, rows},
      {"4096 run rows", [] { return many(16, 256); }, std::nullopt},
      {"4097 run rows", [] { return with_empty_rows(Views{}, 0, 4097); }, rows},
      // The checks come in a fixed order: event rows, event columns, run rows, run columns.
      {"too many event rows and a bad descriptor",
       [=] { return drop_events_column(with_empty_rows(Views{}, 20001, 0)); }, rows},
      {"bad events descriptor and too many run rows",
       [=] { return drop_events_column(with_empty_rows(Views{}, 0, 4097)); }, descriptor},
      {"too many run rows and a bad runs descriptor",
       [] {
         Views v = with_empty_rows(Views{}, 0, 4097);
         v.runs_descriptor.columns.clear();
         return v;
       },
       rows},
      {"128 root events", [] { return many(128, 1); }, std::nullopt},
      {"129 root events", [] { return many(129, 0); }, bound("native inventory events")},
      {"129 root events and a run of an unknown event",
       [] { return many(129, 0).run({.id = 1, .event = 999}); }, bound("native inventory events")},
      {"256 runs under one root", [] { return many(1, 256); }, std::nullopt},
      {"257 runs under one root", [] { return many(1, 257); }, bound("native event runs")},
      {"unsupported runs count toward a root's runs", [] { return many(1, 257, 0, 200); }, bound("native event runs")},
      {"runs of sub-events count toward their root",
       [] {
         Views v = many(1, 256, 1);
         return v.run({.id = 5000, .event = 100000});
       },
       bound("native event runs")},
  };
}

TEST(NativeMetadata, Limits) {
  for (const DecodeCase& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    const auto inventory = c.views().decode();
    if (c.failure) {
      expect_failure(inventory, *c.failure);
    } else {
      EXPECT_TRUE(inventory.has_value()) << inventory.error().developer();
    }
  }
}

TEST(NativeMetadata, EveryRequiredColumnWithItsCellType) {
  struct View {
    std::string name;
    // Member pointer to one of the two descriptors, so one loop can edit either view.
    ViewDescriptor Views::*descriptor;
  };
  for (const View& view : {View{"events", &Views::events_descriptor}, View{"runs", &Views::runs_descriptor}}) {
    const std::size_t count = (Views{}.*view.descriptor).columns.size();
    for (std::size_t i = 0; i < count; ++i) {
      Views missing;
      auto& columns = (missing.*view.descriptor).columns;
      SCOPED_TRACE(view.name + " " + columns[i].label);
      // Removing any single required column makes the descriptor unsupported.
      columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(i));
      expect_failure(missing.decode(), protocol("unsupported native metadata descriptor"));

      Views retyped;
      auto& column = (retyped.*view.descriptor).columns[i];
      // 0, 7 and 8 all carry a u32 on the wire, but only the listed type is accepted.
      column.cell_type = column.cell_type == 0 ? 8 : 0;
      expect_failure(retyped.decode(), protocol("unsupported native metadata descriptor"));
    }
  }

  Views extra;
  // An extra column with an unknown label and index is ignored.
  extra.events_descriptor.columns.push_back({.index = 99, .cell_type = 2, .label = "lgHeader_Colour"});
  EXPECT_TRUE(extra.decode().has_value());
}

struct NameCase {
  std::string name;
  std::optional<test::CellSpec> cell;
  std::optional<Failure> failure;
};

TEST(NativeMetadata, Names) {
  const auto bad = bound("native metadata name");
  // The bound is 256 bytes, not characters: 128 two-byte sequences pass. Names made only of blanks
  // fail, including the no-break and ideographic space cases, and so does any control character. A
  // no-break space between other characters is allowed.
  const std::vector<NameCase> cases{
      {"plain", std::string("Heat 1"), std::nullopt},
      {"256 bytes", std::string(256, 'x'), std::nullopt},
      {"257 bytes", std::string(257, 'x'), bad},
      {"256 bytes of two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
         return s;
       }(), std::nullopt},
      {"surrounding blanks", std::string("  Heat 1  "), std::nullopt},
      {"empty", std::string(), bad},
      {"spaces only", std::string("   "), bad},
      {"no-break space only", std::string("\xC2\xA0"), bad},
      {"ideographic space only", std::string("\xE3\x80\x80 "), bad},
      {"tab", std::string("Heat\t1"), bad},
      {"line feed at the end", std::string("Heat 1\n"), bad},
      {"delete", std::string("Heat\x7F"), bad},
      {"C1 control", std::string("Heat \xC2\x85"), bad},
      {"last C1 control", std::string("Heat \xC2\x9F"), bad},
      {"first character after the C1 controls", std::string("Heat \xC2\xA0 1"), std::nullopt},
      {"missing", std::nullopt, protocol("missing required native text cell")},
      {"integer", std::uint32_t{5}, protocol("missing required native text cell")},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    RowCells cells;
    if (c.cell) cells.set("lgHeader_Name", *c.cell);
    const ViewData view = cells.view();
    // native_metadata_name reads the name cell of a single row; with no cell set, the row has no
    // name cell at all.
    const auto name = native_metadata_name(view.batch.rows.front());
    if (c.failure) {
      expect_failure(name, *c.failure);
    } else {
      ASSERT_TRUE(name.has_value()) << name.error().developer();
      // Accepted names come back byte for byte, so "  Heat 1  " keeps its blanks.
      EXPECT_EQ(*name, std::get<std::string>(*c.cell));  // as sent, not trimmed
    }
  }
}

TEST(NativeMetadata, CheckEventHierarchyReturnsTheRoot) {
  const std::map<std::uint32_t, NativeEvent> events{
      {1, {"Root", kRoot}}, {2, {"Child", 1}}, {3, {"Grandchild", 2}}, {4, {"Orphan", 77}}};
  // check_event_hierarchy walks parents up to the root and returns the root's id: 3 to 2 to 1.
  // Orphan 4 points at absent event 77, and id 5 is itself absent; both give missing parent.
  EXPECT_EQ(check_event_hierarchy(events, 1).value(), 1u);
  EXPECT_EQ(check_event_hierarchy(events, 3).value(), 1u);
  expect_failure(check_event_hierarchy(events, 4), protocol("missing native event parent"));
  expect_failure(check_event_hierarchy(events, 5), protocol("missing native event parent"));
}

// Payload bytes of the metadata views as Orbits sends them.
class Payload {
 public:
  // Builds little-endian wire bytes: u16 writes the low byte first and u32 the low half first.
  Payload& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Payload& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Payload& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  // A string is its u32 byte length followed by its bytes, with no terminator.
  Payload& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // A number cell: the value, the flag and the display text.
  Payload& number(std::uint32_t v) { return u32(v).u8(0).str(std::to_string(static_cast<std::int32_t>(v))); }
  Payload& text(std::string_view s) { return str(s).u8(0); }
  // Each row starts with its key followed by ten zero bytes (4 + 2 + 4), 14 bytes in all.
  Payload& row_head(std::uint32_t key) { return u32(key).u32(0).u16(0).u32(0); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Head: subscription, a zero word and the column count. Each column is then written as its index,
// a zero byte, the cell type, an empty string, the label, a zero word and two zero bytes.
std::vector<std::uint8_t> descriptor_payload(std::uint32_t subscription, const ViewDescriptor& like) {
  Payload p;
  p.u32(subscription).u32(0).u32(static_cast<std::uint32_t>(like.columns.size()));
  // Orbits lists the columns in an order of its own; consumers find them by label.
  for (auto column = like.columns.rbegin(); column != like.columns.rend(); ++column) {
    p.u32(column->index).u8(0).u8(column->cell_type).str("").str(column->label).u32(0).u8(0).u8(0);
  }
  return p.bytes();
}

TEST(NativeMetadata, DecodesRowsAsTheViewDecoderDeliversThem) {
  const auto events_descriptor = decode_view_descriptor(descriptor_payload(1, tessil::events_descriptor()));
  const auto runs_descriptor = decode_view_descriptor(descriptor_payload(2, tessil::runs_descriptor()));
  ASSERT_TRUE(events_descriptor.has_value()) << events_descriptor.error().developer();
  ASSERT_TRUE(runs_descriptor.has_value()) << runs_descriptor.error().developer();

  // Cells in the descriptor's (reversed) column order.
  Payload events;
  // Batch head: the same number given to the events descriptor, a zero word, and the row count 2.
  events.u32(1).u32(0).u32(2);
  // Cells in reverse column order: date, short name, name, parent, id; the row key 1 is unrelated
  // to event id 40.
  events.row_head(1).number(1750000000).text("SC").text("Spring Cup").number(kRoot).number(40);
  events.row_head(2).number(1750000000).text("JR").text("Juniors").number(40).number(41);
  Payload runs;
  runs.u32(2).u32(0).u32(1);
  // Reverse order for runs: date-time, type 2 (Race), has-data, is-running, name, event 41, id
  // 103.
  runs.row_head(1).number(1750003600).number(2).number(1).number(1).text("Junior Heat").number(41).number(103);

  const auto events_batch = decode_view_batch(events.bytes(), *events_descriptor);
  const auto runs_batch = decode_view_batch(runs.bytes(), *runs_descriptor);
  ASSERT_TRUE(events_batch.has_value()) << events_batch.error().developer();
  ASSERT_TRUE(runs_batch.has_value()) << runs_batch.error().developer();

  // These descriptors carry their columns reversed relative to events_descriptor() and
  // runs_descriptor(), so this also shows the metadata decoder does not depend on column position.
  const auto inventory = decode_native_metadata(*events_descriptor, *events_batch, *runs_descriptor, *runs_batch);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().developer();
  EXPECT_EQ(inventory->events.at(41), (NativeEvent{"Juniors", 40}));
  EXPECT_EQ(inventory->runs.at(103), (NativeRun{"Junior Heat", 1750003600u, 41, true, SessionKind::Race}));
}

TEST(NativeMetadata, BuildChecksRunsAgainstTheEvents) {
  // The collector keeps an inventory and builds from it again; a run that lost its event is refused.
  NativeInventory inventory;
  // Run 2 names event 9, which is absent; both build_native_inventory and collect_native_events
  // check each run's event against the events map.
  inventory.events.emplace(1, NativeEvent{"Root", kRoot});
  inventory.runs.emplace(2, NativeRun{"Heat", std::nullopt, 9, false, SessionKind::Race});
  expect_failure(build_native_inventory(inventory), protocol("missing native event parent"));
  expect_failure(collect_native_events(inventory), protocol("missing native event parent"));
}

}  // namespace
}  // namespace tessil
