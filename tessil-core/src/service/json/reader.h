#pragma once

#include "base/error.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

// A strict pull reader over one JSON text, read straight into typed documents.
//
// Every fault (malformed JSON, a value of the wrong type, an integer out of range,
// a duplicate or missing member, trailing data) stops the read; the error is a
// TessilError of kind Json whose message describes the first fault met followed
// by " at line L column C" (both counted from 1, columns in characters).
// Nesting is capped, so hostile input cannot drive unbounded recursion.
class JsonReader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 64;

  explicit JsonReader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth)
      : text_(text), max_depth_(max_depth) {}
  // The reader keeps a view of the text: a temporary would dangle.
  template <class S>
    requires std::same_as<S, std::string>
  explicit JsonReader(S&& text, std::size_t max_depth = kDefaultMaxDepth) = delete;

  // Objects: begin_object(), then `while (next_member(key))` read or skip the value.
  // The key view stays valid until the next call on the reader.
  Status begin_object();
  Result<bool> next_member(std::string_view& key);
  // Arrays: begin_array(), then `while (next_element())` read one value.
  Status begin_array();
  Result<bool> next_element();

  Status read_string(std::string& out);
  Status read_bool(bool& out);
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  Status read_i32(std::int32_t& out);
  Status read_i64(std::int64_t& out);
  // Consumes a null literal when one comes next; true when it did.
  bool consume_null();
  // Skips one well-formed value of any kind.
  Status skip_value();
  // Accepts only whitespace after the document.
  Status finish();

  // Position (byte offset) of the next token, after whitespace.
  std::size_t token_offset();
  // Byte offset just past what has been read.
  std::size_t offset() const { return pos_; }
  // Byte offset of the key last returned by next_member.
  std::size_t key_offset() const { return key_offset_; }
  // A Json error at a byte offset of the text.
  TessilError error_at(std::size_t offset, std::string_view message) const;
  // A Json error at the next token.
  TessilError error_here(std::string_view message);
  // "invalid type: <what the next value is>, expected <expected>" at the next token.
  TessilError type_error(std::string_view expected);

 private:
  enum class Number { Integer, Fraction };
  void skip_whitespace();
  Status enter(std::size_t at);
  Status expect_literal(std::string_view literal);
  Status scan_string(std::string* out);  // out == nullptr only validates
  Status scan_number(Number& kind, std::string_view& token);
  template <class Int>
  Status read_integer(Int& out, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool first_ = true;  // no member or element read yet in the innermost container
  std::size_t key_offset_ = 0;
  std::string key_;
};

// Typed reads, so that documents can read members generically.
inline Status read_json(JsonReader& r, std::string& v) { return r.read_string(v); }
inline Status read_json(JsonReader& r, bool& v) { return r.read_bool(v); }
inline Status read_json(JsonReader& r, std::uint32_t& v) { return r.read_u32(v); }
inline Status read_json(JsonReader& r, std::uint64_t& v) { return r.read_u64(v); }
inline Status read_json(JsonReader& r, std::int32_t& v) { return r.read_i32(v); }
inline Status read_json(JsonReader& r, std::int64_t& v) { return r.read_i64(v); }

// An optional member accepts null, which reads as absent.
template <class T>
Status read_json(JsonReader& r, std::optional<T>& v) {
  if (r.consume_null()) {
    v.reset();
    return {};
  }
  T value{};
  if (auto st = read_json(r, value); !st) return st;
  v = std::move(value);
  return {};
}

template <class T>
Status read_json(JsonReader& r, std::vector<T>& list) {
  if (auto st = r.begin_array(); !st) return st;
  list.clear();
  for (;;) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return {};
    T item{};
    if (auto st = read_json(r, item); !st) return st;
    list.push_back(std::move(item));
  }
}

// Reads an enumeration written as one of `names` (index = value), compared exactly.
Status read_json_name(JsonReader& r, std::size_t& index, std::span<const std::string_view> names);

template <class E>
Status read_json_enum(JsonReader& r, E& value, std::span<const std::string_view> names) {
  std::size_t index = 0;
  if (auto st = read_json_name(r, index, names); !st) return st;
  value = static_cast<E>(index);
  return {};
}

// The listed keys of one document and which of them must occur.
struct MemberTable {
  std::span<const std::string_view> keys;
  std::uint64_t required = 0;  // bit i set: keys[i] is required
};

namespace detail {
struct MemberCallback {
  Status (*call)(void* context, std::size_t index);
  void* context;
};
Status read_object(JsonReader& r, const MemberTable& table, MemberCallback callback);
}  // namespace detail

// Reads one object at the reader's position: `read_member(i)` is called with the
// reader at the value of listed key i; keys not listed are skipped with their
// values; a listed key that occurs twice fails; after the object, the first
// required key (in listed order) that did not occur fails as missing.
template <class F>
Status read_object(JsonReader& r, const MemberTable& table, F&& read_member) {
  auto call = [](void* context, std::size_t index) -> Status {
    return (*static_cast<std::remove_reference_t<F>*>(context))(index);
  };
  return detail::read_object(r, table, {call, &read_member});
}

// Reads a whole document of type T (found by argument-dependent lookup as
// `read_json(JsonReader&, T&)`) and accepts only whitespace after it.
template <class T>
Result<T> read_json_document(std::string_view bytes) {
  JsonReader r(bytes);
  T value{};
  if (auto st = read_json(r, value); !st) return st.error();
  if (auto st = r.finish(); !st) return st.error();
  return value;
}

}  // namespace tessil
