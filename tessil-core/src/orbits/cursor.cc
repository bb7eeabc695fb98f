/*
 * Reads little-endian integers, doubles, byte views, bounded counts, UTF-8 strings and endpoints
 * from one payload, moving a position forward. Every read goes through take, which returns null
 * without moving when too few bytes remain, and each reader turns that null into the "truncated
 * value" protocol error. read_string checks its length prefix, then its bytes, then their UTF-8
 * form, and puts the position back on any of those failures. valid_utf8 is the byte-level check it
 * relies on.
 */
#include "orbits/cursor.h"

#include <bit>
#include <cstring>

namespace tessil {

namespace {

// Builds the value byte by byte, lowest first, in a 64-bit accumulator; e.g. bytes 0x34 0x12 read
// as u16 give 0x1234.
template <class T>
T load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

TessilError truncated_value() { return TessilError::protocol("truncated value"); }

const std::uint8_t* PayloadCursor::take(std::size_t n) {
  // Compares n against remaining() rather than computing pos_ + n, so a huge n cannot wrap the sum
  // and pass.
  if (n > remaining()) return nullptr;
  const std::uint8_t* p = bytes_.data() + pos_;
  pos_ += n;
  return p;
}

Result<std::uint8_t> PayloadCursor::read_u8() {
  const auto* p = take(1);
  if (!p) return truncated_value();
  return *p;
}

Result<std::uint16_t> PayloadCursor::read_u16() {
  const auto* p = take(2);
  if (!p) return truncated_value();
  return load_le<std::uint16_t>(p);
}

Result<std::uint32_t> PayloadCursor::read_u32() {
  const auto* p = take(4);
  if (!p) return truncated_value();
  return load_le<std::uint32_t>(p);
}

// Reinterprets the u32 bits as two's complement, so 0xFFFFFFFF reads as -1.
Result<std::int32_t> PayloadCursor::read_i32() {
  auto v = read_u32();
  if (!v) return v.error();
  return static_cast<std::int32_t>(*v);
}

Result<std::uint64_t> PayloadCursor::read_u64() {
  const auto* p = take(8);
  if (!p) return truncated_value();
  return load_le<std::uint64_t>(p);
}

Result<std::int64_t> PayloadCursor::read_i64() {
  auto v = read_u64();
  if (!v) return v.error();
  return static_cast<std::int64_t>(*v);
}

Result<double> PayloadCursor::read_f64() {
  auto v = read_u64();
  if (!v) return v.error();
  // The eight little-endian bytes are taken as the bit pattern of the double.
  return std::bit_cast<double>(*v);
}

Result<std::span<const std::uint8_t>> PayloadCursor::read_bytes(std::size_t n) {
  const auto* p = take(n);
  if (!p) return truncated_value();
  return std::span<const std::uint8_t>(p, n);
}

Result<std::uint32_t> PayloadCursor::read_item_count() {
  auto n = read_u32();
  if (!n) return n.error();
  if (*n > kMaxItemCount) return TessilError::bound("item count");
  return *n;
}

Result<std::string> PayloadCursor::read_string() {
  // start is kept so that every failure below also gives back the four length bytes already
  // consumed.
  const std::size_t start = pos_;
  auto n = read_u32();
  if (!n) return n.error();
  if (*n > kMaxStringLength) {
    pos_ = start;
    return TessilError::bound("string length");
  }
  auto bytes = read_bytes(*n);
  if (!bytes) {
    pos_ = start;
    return bytes.error();
  }
  if (!valid_utf8(*bytes)) {
    pos_ = start;
    return TessilError::protocol("non-UTF-8 string");
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<Endpoint> PayloadCursor::read_endpoint() {
  const auto* p = take(kEndpointWireSize);
  if (!p) return truncated_value();
  return endpoint_from_wire(p);
}

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // lo and hi bound the second byte; the narrower ranges for E0, ED, F0 and F4 reject overlong
    // forms, surrogates and code points above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0, C1, F5 to FF and a lone continuation byte (80 to BF) reach the else branch and fail.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails; e.g. E2 as the last byte needs two more
    // bytes.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    // Only the second byte has a special range; the third and fourth only need to be continuation
    // bytes.
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace tessil
