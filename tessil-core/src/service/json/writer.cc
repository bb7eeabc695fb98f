/*
 * Produces compact JSON text: JsonWriter puts a comma before each value when its first_ flag says
 * one is due, and append_json_string escapes only quotation marks, reverse solidus and control
 * bytes. write_value walks a boost::json value recursively through the same writer, sorting object
 * members by key bytes so that equal values give equal text.
 */
#include "service/json/writer.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

namespace tessil {
namespace {

template <class Int>
void append_integer(std::string& out, Int n) {
  // The longest decimal form, -9223372036854775808, takes 20 characters.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(digits, end);
}

char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes needing no escape are not copied one by one: `run` marks the start of the pending
  // stretch, flushed before each escape and once at the end. Bytes of 0x80 and above pass
  // unchanged, so UTF-8 text stays as it is.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (char e = short_escape(c)) {
      out.push_back(e);
    } else {
      out.append("u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_json_integer(std::string& out, std::uint64_t n) { append_integer(out, n); }
void append_json_integer(std::string& out, std::int64_t n) { append_integer(out, n); }

// key() leaves first_ true so the value after it gets no comma; writing that value sets first_
// false, so the next key gets one.
void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  first_ = true;  // the member's value follows without a comma
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  first_ = false;
}

void JsonWriter::u64(std::uint64_t n) {
  separate();
  append_integer(out_, n);
  first_ = false;
}

void JsonWriter::i64(std::int64_t n) {
  separate();
  append_integer(out_, n);
  first_ = false;
}

void JsonWriter::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  first_ = false;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  first_ = false;
}

void JsonWriter::raw_value(std::string_view json) {
  separate();
  out_.append(json);
  first_ = false;
}

namespace {

void write_value(JsonWriter& w, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: w.null(); break;
    case boost::json::kind::bool_: w.boolean(value.get_bool()); break;
    case boost::json::kind::int64: w.i64(value.get_int64()); break;
    case boost::json::kind::uint64: w.u64(value.get_uint64()); break;
    // Doubles use boost::json's own serialization, appended as finished text.
    case boost::json::kind::double_: w.raw_value(boost::json::serialize(value)); break;
    case boost::json::kind::string: w.string(value.get_string()); break;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& item : value.get_array()) write_value(w, item);
      w.end_array();
      break;
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers leaves the value untouched and copies no members. Keys "b", "a", "B" come
      // out as "B", "a", "b", since 0x42 < 0x61 < 0x62.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // char_traits<char> compares as unsigned char: ascending byte order.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      w.begin_object();
      for (const auto* member : members) {
        w.key(member->key());
        write_value(w, member->value());
      }
      w.end_object();
      break;
    }
  }
}

}  // namespace

// Appends to `out` without clearing it; the fresh writer starts with no comma due, so any text
// already in `out` is not separated from the new value.
void write_json_value(const boost::json::value& value, std::string& out) {
  JsonWriter w(out);
  write_value(w, value);
}

std::string json_value_text(const boost::json::value& value) {
  std::string out;
  write_json_value(value, out);
  return out;
}

}  // namespace tessil
