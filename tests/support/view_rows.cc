/*
 * Builds decoded view data for tests by encoding rows with the test_orbits encoders and decoding
 * them with the real decoders. RowCells keeps labelled cells in insertion order. view_of takes the
 * column layout from the first row, checks every row against it with non-fatal gtest expectations,
 * encodes a descriptor and a batch, decodes both, and returns an empty ViewData when either
 * decoding fails.
 */
#include "support/view_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tessil::test {
namespace {

// The table is indexed by the variant's alternative, so its order must follow CellSpec's
// alternatives: index 0 gives kUInt32, index 3 kText.
std::uint8_t cell_type_of(const CellSpec& value) {
  using namespace test_orbits::cell_type;
  static constexpr std::uint8_t kTypes[] = {kUInt32, kInt32, kFloat64, kText, kInt64, kComposite, kList};
  return kTypes[value.index()];
}

}  // namespace

// A repeated label replaces the earlier value through set, keeping the earlier position.
RowCells::RowCells(std::initializer_list<std::pair<std::string, CellSpec>> cells) {
  for (const auto& [label, value] : cells) set(label, value);
}

// Insertion order becomes column order. Setting an existing label changes its value but not its
// place.
RowCells& RowCells::set(std::string_view label, CellSpec value) {
  auto found = std::ranges::find(entries_, label, &Entry::label);
  if (found == entries_.end()) {
    entries_.push_back(Entry{std::string(label), std::move(value)});
  } else {
    found->value = std::move(value);
  }
  return *this;
}

// A missing label records a non-fatal failure and changes nothing.
RowCells& RowCells::display(std::string_view label, std::string text) {
  auto found = std::ranges::find(entries_, label, &Entry::label);
  EXPECT_NE(found, entries_.end()) << "no cell " << label;
  if (found != entries_.end()) found->display = std::move(text);
  return *this;
}

// Removes every entry with that label; later cells move up one column.
RowCells& RowCells::erase(std::string_view label) {
  std::erase_if(entries_, [&](const Entry& e) { return e.label == label; });
  return *this;
}

ViewData RowCells::view(std::uint32_t row_key) const { return view_of({{row_key, *this}}); }

// An empty list yields a table with no columns and no rows, still encoded and decoded. When a
// row's layout differs, only the cells up to the shorter count are copied, after the failures are
// recorded.
ViewData view_of(const std::vector<std::pair<std::uint32_t, RowCells>>& rows) {
  test_orbits::Table table;
  if (!rows.empty()) {
    for (const auto& entry : rows.front().second.entries()) {
      table.columns.push_back({entry.label, cell_type_of(entry.value)});
    }
  }
  for (const auto& [key, cells] : rows) {
    test_orbits::Row row{key, {}};
    EXPECT_EQ(cells.entries().size(), table.columns.size()) << "rows of one batch have one layout";
    for (std::size_t i = 0; i < cells.entries().size() && i < table.columns.size(); ++i) {
      const auto& entry = cells.entries()[i];
      EXPECT_EQ(entry.label, table.columns[i].label) << "rows of one batch have one layout";
      EXPECT_EQ(cell_type_of(entry.value), table.columns[i].cell_type) << "rows of one batch have one layout";
      row.cells[entry.label] = test_orbits::Cell{entry.value, entry.display};
    }
    table.rows.push_back(std::move(row));
  }

  // Descriptor and batch are encoded with the same first argument, 1, so the batch decodes against
  // this descriptor.
  auto descriptor = decode_view_descriptor(test_orbits::encode_descriptor(1, table));
  EXPECT_TRUE(descriptor) << descriptor.error().developer();
  if (!descriptor) return {};
  auto batch = decode_view_batch(test_orbits::encode_batch(1, table), *descriptor);
  EXPECT_TRUE(batch) << batch.error().developer();
  if (!batch) return {};
  return ViewData{std::move(*descriptor), std::move(*batch)};
}

// Keys are assigned 1, 2, 3 in list order.
ViewData view_of(const std::vector<RowCells>& rows) {
  std::vector<std::pair<std::uint32_t, RowCells>> keyed;
  std::uint32_t key = 0;
  for (const RowCells& cells : rows) keyed.emplace_back(++key, cells);
  return view_of(keyed);
}

// Rows with no cells give a view of keys only: {7, 9} yields two rows keyed 7 and 9 and no
// columns.
ViewData keyed_rows(const std::vector<std::uint32_t>& keys) {
  std::vector<std::pair<std::uint32_t, RowCells>> rows;
  for (std::uint32_t key : keys) rows.emplace_back(key, RowCells{});
  return view_of(rows);
}

// Built directly rather than through the encoder; column indexes run from 0 in list order.
ViewDescriptor descriptor_of(std::initializer_list<std::pair<std::string, std::uint8_t>> columns) {
  ViewDescriptor descriptor;
  std::uint32_t index = 0;
  for (const auto& [label, cell_type] : columns) {
    ViewColumn column;
    column.index = index++;
    column.cell_type = cell_type;
    column.label = label;
    descriptor.columns.push_back(std::move(column));
  }
  return descriptor;
}

}  // namespace tessil::test
