// The view payload decoders. The first input byte picks the decoder:
//   0 directory (server identity taken from the payload itself), 1 catalogue,
//   2 descriptor, 3 descriptor then batch (u32 descriptor length, descriptor, batch),
//   4 unsubscribe acknowledgement.

#include "orbits/cursor.h"
#include "orbits/views.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

using namespace tessil;

// A decoder may refuse its input only with a Protocol or Bound error; a refusal of any other kind
// traps.
void expect_decoder_error(const TessilError& e) {
  if (!e.is(TessilError::Kind::Protocol) && !e.is(TessilError::Kind::Bound)) __builtin_trap();
}

// Reads n bytes at `at` as a little-endian number, counting bytes past the end as zero, so a short
// input gives a smaller value instead of a read out of range: bytes 01 02 read with n 4 give
// 0x0201.
std::uint64_t load(std::span<const std::uint8_t> p, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && at + i < p.size(); ++i) v |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
  return v;
}

bool utf8(std::string_view text) {
  return valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Each descriptor column must be found both by label and by position, with equal value, display
// and flag, and its value kind must match the column type. Only columns of cell type 3 have no
// display. Texts must be UTF-8, doubles finite, and a list's vector as long as its size.
void check_row(const ViewRow& row, const ViewDescriptor& d) {
  if (row.size() != d.columns.size() || row.columns().size() != d.columns.size()) __builtin_trap();
  for (std::size_t i = 0; i < d.columns.size(); ++i) {
    const ViewColumn& column = d.columns[i];
    const auto cell = row.cell(column.label);
    if (!cell) __builtin_trap();
    const ViewCell at = row.cell_at(i);
    const CellValue value = cell->value();
    if (value != at.value() || cell->display() != at.display() || cell->flag() != at.flag()) __builtin_trap();
    if (cell_kind(value) != cell_kind_of_type(column.cell_type)) __builtin_trap();
    const auto display = cell->display();
    if ((column.cell_type == 3) == display.has_value()) __builtin_trap();
    if (display && !utf8(*display)) __builtin_trap();
    if (const auto* text = std::get_if<std::string_view>(&value); text && !utf8(*text)) __builtin_trap();
    if (const auto* f = std::get_if<double>(&value); f && !std::isfinite(*f)) __builtin_trap();
    if (const auto* list = std::get_if<UInt32List>(&value); list && list->to_vector().size() != list->size()) {
      __builtin_trap();
    }
  }
  (void)row.row_key();
  (void)row.row_aux_c();
}

void fuzz_batch(std::span<const std::uint8_t> input) {
  if (input.size() < 4) return;
  // The declared descriptor length is clamped to what follows the four length bytes: a header of
  // 1000 with 10 bytes after it gives a 10-byte descriptor and an empty batch.
  const std::size_t length = std::min<std::size_t>(load(input, 0, 4), input.size() - 4);
  auto descriptor = decode_view_descriptor(input.subspan(4, length));
  if (!descriptor) return expect_decoder_error(descriptor.error());
  auto batch = decode_view_batch(input.subspan(4 + length), *descriptor);
  if (!batch) return expect_decoder_error(batch.error());
  // A batch decoded against a descriptor must carry that descriptor's subscription.
  if (batch->subscription_id != descriptor->subscription_id) __builtin_trap();
  for (const ViewRow row : batch->rows) check_row(row, *descriptor);
  for (std::size_t i = 0; i < batch->items.size(); ++i) {
    const BatchItem item = batch->items[i];
    if (!utf8(item.item_text_a) || !utf8(item.item_text_b)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      // The node comes from payload bytes 0 to 7 and the pid from bytes 16 to 19, so a decoded
      // directory can be held to echoing both.
      const ServerIdentity server{load(input, 0, 8), static_cast<std::uint32_t>(load(input, 16, 4))};
      auto r = decode_directory(input, server);
      // The comma returns 0 once the error kind has been checked.
      if (!r) return expect_decoder_error(r.error()), 0;
      if (r->local == 0 || r->node != server.node || r->pid != server.pid) __builtin_trap();
      break;
    }
    case 1: {
      auto r = decode_catalogue(input);
      if (!r) return expect_decoder_error(r.error()), 0;
      if (!r->contains("lgView_RunInfo") || !r->contains("lgView_Results") || !r->contains("lgView_LapTimes")) {
        __builtin_trap();
      }
      break;
    }
    case 2: {
      auto r = decode_view_descriptor(input);
      if (!r) return expect_decoder_error(r.error()), 0;
      // Each label must find its own column's index, so a descriptor that decodes has no repeated
      // labels.
      auto labels = make_column_labels(*r);
      for (std::size_t i = 0; i < r->columns.size(); ++i) {
        if (labels->find(r->columns[i].label) != i) __builtin_trap();
      }
      break;
    }
    case 3:
      fuzz_batch(input);
      break;
    case 4: {
      auto r = decode_unsubscribe_ack(input);
      if (!r) return expect_decoder_error(r.error()), 0;
      // The ack's own check must accept the same bytes it was decoded from.
      if (!check_unsubscribe_ack(input, *r)) __builtin_trap();
      break;
    }
  }
  return 0;
}
