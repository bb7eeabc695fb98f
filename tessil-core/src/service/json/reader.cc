/*
 * Implements the strict pull reader: each read first skips JSON whitespace, then checks the next
 * byte and advances pos_ through the shared text view, so calls must follow the document's shape.
 * Containers raise depth_ through enter() and lower it on their closing bracket, while the single
 * first_ flag tells next_member and next_element whether a separator is due. Strings and numbers
 * are scanned by hand with full UTF-8 and escape checks, and integers are range-checked by
 * from_chars. Every fault becomes a Json error whose byte position error_at turns into a line and
 * column, and detail::read_object drives member tables with a bit mask of the keys seen.
 */
#include "service/json/reader.h"

#include "base/utf8.h"

#include "service/json/writer.h"

#include <bit>
#include <charconv>

namespace tessil {
namespace {

// JSON whitespace is exactly these four bytes; a form feed or vertical tab is not skipped and so
// becomes an error at the next step.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Outside text quoted in an error message: bounded, escaped, whole characters only.
std::string quote_for_message(std::string_view text) {
  constexpr std::size_t kLimit = 64;
  bool cut = text.size() > kLimit;
  // A long text is cut to 64 bytes, then backed up past continuation bytes (10xxxxxx) so the cut
  // lands on a character's first byte; a two-byte character in bytes 63 and 64 is dropped whole.
  if (cut) {
    std::size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string out;
  append_json_string(out, text);
  // The marker goes just before the closing quotation mark that append_json_string wrote, so the
  // message shows "abc..." with the quotes outside.
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

// Number tokens in messages are cut to 40 bytes; such tokens hold only ASCII, so no character is
// split.
std::string_view token_for_message(std::string_view token) {
  return token.size() > 40 ? token.substr(0, 40) : token;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  // A lead byte of C0, C1 or F5 and above reaches the final branch and yields 0, as those could
  // only start overlong or out-of-range sequences.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte below A0 would be an overlong form of a code point under U+0800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 below 90 would be overlong, and F4 above 8F would go past U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed instead of being read past the
  // end.
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return length;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Line and column are recomputed by scanning from the start of the text, a cost paid only when an
// error is built.
TessilError JsonReader::error_at(std::size_t offset, std::string_view message) const {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  std::string text(message);
  text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return TessilError::json(ExternalError{std::move(text), nullptr});
}

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// Skipping whitespace first makes the offset point at the token itself rather than at the blanks
// before it, which read_json_name relies on.
std::size_t JsonReader::token_offset() {
  skip_whitespace();
  return pos_;
}

TessilError JsonReader::error_here(std::string_view message) { return error_at(token_offset(), message); }

TessilError JsonReader::type_error(std::string_view expected) {
  skip_whitespace();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a value, expected " + std::string(expected));
  std::string_view found;
  // The kind reported is judged from the first byte alone, so "tru" still reads as a boolean here;
  // a byte that starts no value gives "expected value" instead.
  switch (text_[pos_]) {
    case '{': found = "object"; break;
    case '[': found = "array"; break;
    case '"': found = "string"; break;
    case 't':
    case 'f': found = "boolean"; break;
    case 'n': found = "null"; break;
    default:
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) return error_at(pos_, "expected value");
      found = "number";
  }
  return error_at(pos_, "invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

// depth_ counts the containers open now; with the default cap of 64 the 65th nested opening
// bracket fails. Setting first_ marks the new container as having no entry yet.
Status JsonReader::enter(std::size_t at) {
  if (depth_ >= max_depth_) return error_at(at, "recursion limit exceeded");
  ++depth_;
  first_ = true;
  return {};
}

Status JsonReader::begin_object() {
  skip_whitespace();
  if (pos_ >= text_.size() || text_[pos_] != '{') return type_error("an object");
  if (auto st = enter(pos_); !st) return st;
  ++pos_;
  return {};
}

Result<bool> JsonReader::next_member(std::string_view& key) {
  skip_whitespace();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing an object");
  // An empty object: `}` right after `{`. Each container that closes leaves first_ false, which is
  // right for the enclosing container whose value was just read, so one flag serves every level.
  if (text_[pos_] == '}' && first_) {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  // After an entry only a comma or the closing brace may follow, and a brace right after a comma
  // is refused.
  if (!first_) {
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (text_[pos_] != ',') return error_at(pos_, "expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing an object");
    if (text_[pos_] == '}') return error_at(pos_, "trailing comma");
  }
  if (text_[pos_] != '"') return error_at(pos_, "key must be a string");
  // Kept so that a duplicate key is reported at the key rather than at its value.
  key_offset_ = pos_;
  key_.clear();
  // The key is decoded into the reader's own buffer, so escapes in keys are resolved before any
  // comparison with listed names.
  if (auto st = scan_string(&key_); !st) return st.error();
  skip_whitespace();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing an object");
  if (text_[pos_] != ':') return error_at(pos_, "expected `:`");
  ++pos_;
  // Cleared before the value is read so that after a scalar value the next call expects a comma; a
  // container value sets and later clears the flag itself.
  first_ = false;
  key = key_;
  return true;
}

Status JsonReader::begin_array() {
  skip_whitespace();
  if (pos_ >= text_.size() || text_[pos_] != '[') return type_error("an array");
  if (auto st = enter(pos_); !st) return st;
  ++pos_;
  return {};
}

Result<bool> JsonReader::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a list");
  // A closing bracket ends the array both when it is empty and after an element; only right after
  // a comma is it a trailing comma.
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (text_[pos_] != ',') return error_at(pos_, "expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a list");
    if (text_[pos_] == ']') return error_at(pos_, "trailing comma");
  }
  first_ = false;
  return true;
}

// Requires pos_ at the opening quotation mark, which each caller checks first. With out null the
// same checks run but nothing is stored, as skip_value does for strings it discards.
Status JsonReader::scan_string(std::string* out) {
  ++pos_;  // the opening quotation mark
  for (;;) {
    // Plain printable ASCII bytes are copied in runs; the inner loop stops at any byte that needs
    // a decision.
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // Non-ASCII bytes must form one whole well-formed UTF-8 character, which is copied as it
      // stands.
      std::size_t length = utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return error_at(pos_, "invalid UTF-8 in string");
      if (out) out->append(text_.data() + pos_, length);
      pos_ += length;
      continue;
    }
    // A reverse solidus.
    const std::size_t at = pos_;
    // A reverse solidus as the last byte is a string cut off, reported just past it.
    if (pos_ + 1 >= text_.size()) return error_at(pos_ + 1, "EOF while parsing a string");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return error_at(at, "invalid escape");
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    // Reads exactly four hex digits of either case and moves past them only when all four are
    // valid.
    auto hex4 = [&](std::uint32_t& value) -> bool {
      if (pos_ + 4 > text_.size()) return false;
      value = 0;
      for (int i = 0; i < 4; ++i) {
        int h = hex_value(text_[pos_ + i]);
        if (h < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(h);
      }
      pos_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return error_at(at, "invalid escape");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at(at, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (text_.substr(pos_, 2) != "\\u") return error_at(at, "lone leading surrogate in hex escape");
      pos_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return error_at(at, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

// Scans the JSON number grammar from pos_ and hands back the token; bytes after it are left alone,
// so "12abc" yields "12" and the letters are left for the next step to judge.
Status JsonReader::scan_number(Number& kind, std::string_view& token) {
  const std::size_t start = pos_;
  auto digits = [&] {
    std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  kind = Number::Integer;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  // A leading zero stands alone: "0" and "-0.5" pass, "01" and "-01" fail, and a lone "-" fails
  // for lack of digits.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error_at(start, "invalid number");
  } else if (!digits()) {
    return error_at(start, "invalid number");
  }
  // A fraction or an exponent makes the token a Fraction even when its value is whole, as in "1.0"
  // or "1e3"; each needs at least one digit, so "1." and "1e" fail.
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    kind = Number::Fraction;
    if (!digits()) return error_at(start, "invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    kind = Number::Fraction;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return error_at(start, "invalid number");
  }
  token = text_.substr(start, pos_ - start);
  return {};
}

template <class Int>
Status JsonReader::read_integer(Int& out, std::string_view expected) {
  skip_whitespace();
  const std::size_t at = pos_;
  // Only a minus sign or a digit may start the number; anything else is reported by what the value
  // is, through type_error.
  if (at >= text_.size() || !(text_[at] == '-' || is_digit(text_[at]))) return type_error(expected);
  Number kind;
  std::string_view token;
  if (auto st = scan_number(kind, token); !st) return st;
  auto fail = [&](std::string_view what) {
    return error_at(at, std::string(what) + " `" + std::string(token_for_message(token)) + "`, expected " +
                            std::string(expected));
  };
  // Integer reads accept only integer tokens, so "2.0" fails with `2.0` quoted although its value
  // is whole.
  if (kind == Number::Fraction) return fail("invalid type: floating point");
  // from_chars takes no sign for unsigned types, yet minus zero is still zero.
  if (token == "-0") {
    out = 0;
    return {};
  }
  // from_chars refuses a value outside Int's range, so that is the bounds check.
  Int value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // A minus sign for an unsigned type, or a value out of range such as 4294967296 for u32, ends
  // here; the end check makes sure from_chars took the whole token.
  if (ec != std::errc{} || end != token.data() + token.size()) return fail("invalid value: integer");
  out = value;
  return {};
}

Status JsonReader::read_u32(std::uint32_t& out) { return read_integer(out, "u32"); }
Status JsonReader::read_u64(std::uint64_t& out) { return read_integer(out, "u64"); }
Status JsonReader::read_i32(std::int32_t& out) { return read_integer(out, "i32"); }
Status JsonReader::read_i64(std::int64_t& out) { return read_integer(out, "i64"); }

Status JsonReader::expect_literal(std::string_view literal) {
  // Compares only the literal's bytes, so "nullx" passes here and the "x" is left for the next
  // step.
  if (text_.substr(pos_, literal.size()) != literal) return error_at(pos_, "expected value");
  pos_ += literal.size();
  return {};
}

Status JsonReader::read_bool(bool& out) {
  skip_whitespace();
  // The first byte chooses which literal must follow, so "tru" fails as "expected value" rather
  // than as a type mismatch.
  if (pos_ < text_.size() && (text_[pos_] == 't' || text_[pos_] == 'f')) {
    out = text_[pos_] == 't';
    return expect_literal(out ? "true" : "false");
  }
  return type_error("a boolean");
}

Status JsonReader::read_string(std::string& out) {
  skip_whitespace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return type_error("a string");
  out.clear();
  return scan_string(&out);
}

bool JsonReader::consume_null() {
  skip_whitespace();
  // When the next value is not null, pos_ moves only past whitespace, so the caller can still read
  // it as another type.
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// Validates while it skips: containers go through begin_object and begin_array, so the depth cap
// bounds this recursion, and strings are scanned without being stored.
Status JsonReader::skip_value() {
  skip_whitespace();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a value");
  switch (text_[pos_]) {
    case '{': {
      if (auto st = begin_object(); !st) return st;
      std::string_view key;
      for (;;) {
        auto more = next_member(key);
        if (!more) return more.error();
        if (!*more) return {};
        if (auto st = skip_value(); !st) return st;
      }
    }
    case '[': {
      if (auto st = begin_array(); !st) return st;
      for (;;) {
        auto more = next_element();
        if (!more) return more.error();
        if (!*more) return {};
        if (auto st = skip_value(); !st) return st;
      }
    }
    case '"': return scan_string(nullptr);
    case 't': return expect_literal("true");
    case 'f': return expect_literal("false");
    case 'n': return expect_literal("null");
    default: {
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) return error_at(pos_, "expected value");
      Number kind;
      std::string_view token;
      return scan_number(kind, token);
    }
  }
}

Status JsonReader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return error_at(pos_, "trailing characters");
  return {};
}

Status read_json_name(JsonReader& r, std::size_t& index, std::span<const std::string_view> names) {
  // Taken before the read so that an unknown name is reported at its opening quotation mark.
  const std::size_t at = r.token_offset();
  std::string name;
  if (auto st = r.read_string(name); !st) return st;
  // Compares the decoded text byte for byte, so case matters and escapes count by what they decode
  // to; the first equal entry gives the index.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return {};
    }
  }
  // The unknown name is quoted bounded and escaped, then every accepted name follows, as in:
  // unknown variant "x", expected one of `a`, `b`.
  std::string message = "unknown variant ";
  message += quote_for_message(name);
  message += ", expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) message += ", ";
    message += '`';
    message += names[i];
    message += '`';
  }
  return r.error_at(at, message);
}

namespace detail {

// Each key is matched linearly against table.keys. An unlisted key has its value skipped without
// being recorded, so it may repeat freely; a listed key hands the reader to the callback
// positioned at its value.
Status read_object(JsonReader& r, const MemberTable& table, MemberCallback callback) {
  if (auto st = r.begin_object(); !st) return st;
  // Bit i records that keys[i] has occurred, for both the duplicate and the missing checks.
  std::uint64_t seen = 0;
  std::string_view key;
  for (;;) {
    auto more = r.next_member(key);
    if (!more) return more.error();
    if (!*more) break;
    std::size_t index = 0;
    while (index < table.keys.size() && table.keys[index] != key) ++index;
    if (index == table.keys.size()) {
      if (auto st = r.skip_value(); !st) return st;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return r.error_at(r.key_offset(), "duplicate field `" + std::string(table.keys[index]) + "`");
    seen |= bit;
    // The callback has to consume exactly the member's value, since the next next_member call
    // expects a comma or a brace right after it.
    if (auto st = callback.call(callback.context, index); !st) return st;
  }
  // Missing keys are those required but unseen; the lowest set bit is the first in listed order,
  // so required 0b101 and seen 0b001 leave 0b100, index 2.
  if (const std::uint64_t missing = table.required & ~seen) {
    const std::size_t index = static_cast<std::size_t>(std::countr_zero(missing));
    // offset() is just past the closing brace here, so offset() - 1 reports the fault at the brace
    // itself.
    return r.error_at(r.offset() - 1, "missing field `" + std::string(table.keys[index]) + "`");
  }
  return {};
}

}  // namespace detail
}  // namespace tessil
