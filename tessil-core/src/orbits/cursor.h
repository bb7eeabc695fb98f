#pragma once

#include "base/error.h"
#include "orbits/endpoint.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tessil {

inline constexpr std::uint32_t kMaxItemCount = 100'000;
inline constexpr std::uint32_t kMaxStringLength = 1'048'576;

// A forward reader over one payload. Every read checks that enough bytes remain
// before it moves; a failed read leaves the position where it was.
class PayloadCursor {
 public:
  explicit PayloadCursor(std::span<const std::uint8_t> payload) : bytes_(payload) {}

  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::int32_t> read_i32();
  Result<std::uint64_t> read_u64();
  Result<std::int64_t> read_i64();
  Result<double> read_f64();
  // A view into the payload; valid as long as the payload is.
  Result<std::span<const std::uint8_t>> read_bytes(std::size_t n);
  // A u32 count; above 100000 is Bound "item count".
  Result<std::uint32_t> read_item_count();
  // A str32: length above 1 MiB is Bound "string length" (before the bytes are looked
  // at); bytes that are not UTF-8 are Protocol "non-UTF-8 string".
  Result<std::string> read_string();
  Result<Endpoint> read_endpoint();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  // The next n bytes, advancing past them, or nullptr ("truncated value").
  const std::uint8_t* take(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

TessilError truncated_value();
bool valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tessil
