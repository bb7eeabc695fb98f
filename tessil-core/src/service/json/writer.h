#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessil {

// Appends compact JSON to a growing text buffer: no blanks, members in the order
// the caller writes them, integers in plain decimal, texts escaped minimally (a
// reverse solidus before '"' and '\', short escapes for \b \t \n \f \r, \u00xx for
// the other control characters, every other byte as it stands). Writing cannot
// fail; the caller is responsible for calling the member functions in a
// well-formed order.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Writes the comma that separates this member from the previous one, the key and the colon.
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void boolean(bool b);
  void null();
  // Appends text that is already one complete JSON value.
  void raw_value(std::string_view json);

  std::string& buffer() { return out_; }

 private:
  void separate() {
    if (!first_) out_.push_back(',');
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    first_ = true;
  }
  void close(char c) {
    out_.push_back(c);
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
};

// The escaped, quoted form of `text`.
void append_json_string(std::string& out, std::string_view text);

// Decimal integers, as JsonWriter writes them.
void append_json_integer(std::string& out, std::uint64_t n);
void append_json_integer(std::string& out, std::int64_t n);
inline void append_json_integer(std::string& out, std::uint32_t n) { append_json_integer(out, std::uint64_t{n}); }
inline void append_json_integer(std::string& out, std::int32_t n) { append_json_integer(out, std::int64_t{n}); }

// A long text written in pieces. Writers append to text() and call piece_done() after
// each piece (a row, a lap); when a consumer is given, the text is handed to it and
// cleared each time it has grown past `chunk` bytes, so that it never needs to be whole
// in memory (a digest of it, for one). Without a consumer the text is simply kept.
class TextChunks {
 public:
  using Consumer = std::function<void(std::string_view)>;

  explicit TextChunks(std::string& text, Consumer consumer = {}, std::size_t chunk = 64 * 1024)
      : text_(text), consumer_(std::move(consumer)), chunk_(chunk) {}

  std::string& text() { return text_; }
  void piece_done() {
    if (consumer_ && text_.size() >= chunk_) flush();
  }
  // Hands over what has not been yet.
  void flush() {
    if (!consumer_ || text_.empty()) return;
    consumer_(text_);
    text_.clear();
  }

 private:
  std::string& text_;
  Consumer consumer_;
  std::size_t chunk_;
};

// Typed values, so that documents can write members generically.
inline void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
// Without this a string literal would convert to bool rather than to a view.
inline void write_json(JsonWriter& w, const char* v) { w.string(v); }
inline void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_json(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_json(JsonWriter& w, std::uint32_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, std::uint64_t v) { w.u64(v); }
inline void write_json(JsonWriter& w, std::int32_t v) { w.i64(v); }
inline void write_json(JsonWriter& w, std::int64_t v) { w.i64(v); }

// An absent optional value is written as null.
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    write_json(w, *v);
  else
    w.null();
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write_json(w, item);
  w.end_array();
}

// Writes `key` and the value.
template <class T>
void write_member(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  write_json(w, value);
}

// Writes `key` and the value only when the optional holds one.
template <class T>
void write_member_if(JsonWriter& w, std::string_view key, const std::optional<T>& value) {
  if (value) write_member(w, key, *value);
}

// The JSON value form: objects are written with their members in ascending byte
// order of their keys, whatever order they were inserted in, so that equal
// values always give equal text (and equal digests). Numbers are written as
// integers; a double is written in the shortest form that reads back equal.
void write_json_value(const boost::json::value& value, std::string& out);
std::string json_value_text(const boost::json::value& value);

}  // namespace tessil
