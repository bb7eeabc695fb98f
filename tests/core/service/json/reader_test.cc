/*
 * Drives the JSON reader through a small Probe document and a table of bad inputs to pin down
 * exactly what it accepts and rejects. read_json for Probe hands each recognised key's index to a
 * callback that reads the matching member. read_json_document parses a whole text into a Probe.
 * The fault table compares full message text, so every case fixes both the wording and the line
 * and column where the reader stops. The remaining tests cover escapes, integer limits, nesting
 * depth, enumeration names and a bare null document.
 */
#include "service/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessil {
namespace {

// A small document with one of each member shape, to drive the reader as documents do.
struct Probe {
  std::uint32_t id = 0;
  std::string name;
  std::optional<std::int64_t> when;
  std::vector<std::uint32_t> list;
  std::uint64_t count = 7;  // default when missing
};

Status read_json(JsonReader& r, Probe& p) {
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "name", "when", "list", "count"};
  // Bits 0 and 1 of the mask make `id` and `name` required: the table expects `{}` to fail on `id`
  // and an object holding only `id` and `count` to fail on `name`. The callback receives the
  // matched key's position in kKeys, so index 4 falls to the default branch and reads `count`.
  return read_object(r, {kKeys, 0b0011}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, p.id);
      case 1: return read_json(r, p.name);
      case 2: return read_json(r, p.when);
      case 3: return read_json(r, p.list);
      default: return read_json(r, p.count);
    }
  });
}

std::string failure(const Status& st) {
  if (st) return "(read succeeded)";
  // The external cause holds the bare reader message, which is what the expected texts contain;
  // display() is only the fallback when no cause exists.
  const auto* cause = st.error().external();
  return cause ? cause->message : st.error().display();
}

template <class T>
std::string failure(const Result<T>& r) {
  if (r) return "(read succeeded)";
  // Wraps the error in a Status so both overloads pick the message the same way.
  return failure(Status(r.error()));
}

TEST(JsonReader, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // Unknown members with nested values come first and last, the known ones are out of declared
  // order and mixed whitespace follows; `when` given as null stays empty and the absent `count`
  // keeps 7.
  auto p = read_json_document<Probe>(
      " {\"extra\":{\"a\":[1,{\"b\":null}],\"c\":-1.5e3},\"name\":\"x\",\"list\":[3,4],\"id\":1,\n"
      "\"when\":null,\"more\":[true,false,\"\\u00e9\"]} \r\n\t");
  ASSERT_TRUE(p) << failure(p);
  EXPECT_EQ(p->id, 1u);
  EXPECT_EQ(p->name, "x");
  EXPECT_FALSE(p->when);
  EXPECT_EQ(p->list, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(p->count, 7u);
}

struct FaultCase {
  const char* label;
  std::string text;
  std::string message;  // the whole message, position included
};

class JsonReaderFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(JsonReaderFault, ReportsTheFirstFaultWithItsPosition) {
  const auto& c = GetParam();
  auto p = read_json_document<Probe>(c.text);
  ASSERT_FALSE(p) << c.label;
  EXPECT_TRUE(p.error().is(TessilError::Kind::Json));
  // Columns are one-based and only the first fault is kept: in `{"id":"x"}` the string at column 7
  // is reported, not the missing `name` that the closing brace would reveal.
  EXPECT_EQ(failure(p), c.message) << c.label;
}

// Positions follow where the reader stops: a type or range fault points at the value's first
// character (column 7 after `{"id":`), a duplicate at the opening quote of its key, a missing
// member or trailing comma at the closing bracket, and an EOF one column past the last character.
// In the UTF-8 column case each two-byte character counts as one column, giving 19 where counting
// bytes would give 21.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReaderFault,
    ::testing::Values(
        FaultCase{"empty", "", "EOF while parsing a value, expected an object at line 1 column 1"},
        FaultCase{"not an object", "[1]", "invalid type: array, expected an object at line 1 column 1"},
        FaultCase{"missing required, first in listed order", "{}", "missing field `id` at line 1 column 2"},
        FaultCase{"missing second required", "{\"id\":1,\n  \"count\":2}", "missing field `name` at line 2 column 12"},
        FaultCase{"duplicate listed key", "{\"id\":1,\"name\":\"a\",\n\"id\":2}",
                  "duplicate field `id` at line 2 column 1"},
        FaultCase{"duplicate key written with an escape", "{\"id\":1,\"\\u0069d\":2,\"name\":\"\"}",
                  "duplicate field `id` at line 1 column 9"},
        FaultCase{"null where none is allowed", "{\"id\":null,\"name\":\"a\"}",
                  "invalid type: null, expected u32 at line 1 column 7"},
        FaultCase{"null for a member with a default", "{\"id\":1,\"name\":\"a\",\"count\":null}",
                  "invalid type: null, expected u64 at line 1 column 28"},
        FaultCase{"string for a number", "{\"id\":\"1\",\"name\":\"a\"}",
                  "invalid type: string, expected u32 at line 1 column 7"},
        FaultCase{"number for a string", "{\"id\":1,\"name\":5}", "invalid type: number, expected a string at line 1 column 16"},
        FaultCase{"u32 too large", "{\"id\":4294967296,\"name\":\"a\"}",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 7"},
        FaultCase{"negative u32", "{\"id\":-1,\"name\":\"a\"}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        FaultCase{"fraction for an integer", "{\"id\":7.0,\"name\":\"a\"}",
                  "invalid type: floating point `7.0`, expected u32 at line 1 column 7"},
        FaultCase{"exponent for an integer", "{\"id\":1e2,\"name\":\"a\"}",
                  "invalid type: floating point `1e2`, expected u32 at line 1 column 7"},
        FaultCase{"i64 below range", "{\"id\":1,\"name\":\"a\",\"when\":-9223372036854775809}",
                  "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 27"},
        FaultCase{"u64 above range", "{\"id\":1,\"name\":\"a\",\"count\":18446744073709551616}",
                  "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 28"},
        FaultCase{"leading zero", "{\"id\":01,\"name\":\"a\"}", "invalid number at line 1 column 7"},
        FaultCase{"bad element fails the list", "{\"id\":1,\"name\":\"a\",\"list\":[1,\"2\"]}",
                  "invalid type: string, expected u32 at line 1 column 30"},
        FaultCase{"trailing data", "{\"id\":1,\"name\":\"a\"} {}", "trailing characters at line 1 column 21"},
        FaultCase{"trailing comma in object", "{\"id\":1,\"name\":\"a\",}", "trailing comma at line 1 column 20"},
        FaultCase{"trailing comma in list", "{\"id\":1,\"name\":\"a\",\"list\":[1,]}", "trailing comma at line 1 column 30"},
        FaultCase{"missing colon", "{\"id\" 1}", "expected `:` at line 1 column 7"},
        FaultCase{"missing comma", "{\"id\":1 \"name\":\"a\"}", "expected `,` or `}` at line 1 column 9"},
        FaultCase{"key not a string", "{id:1}", "key must be a string at line 1 column 2"},
        FaultCase{"unterminated object", "{\"id\":1", "EOF while parsing an object at line 1 column 8"},
        FaultCase{"unterminated string", "{\"id\":1,\"name\":\"ab", "EOF while parsing a string at line 1 column 19"},
        FaultCase{"raw control character in a string", "{\"id\":1,\"name\":\"a\tb\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        FaultCase{"malformed escape", "{\"id\":1,\"name\":\"\\x\"}", "invalid escape at line 1 column 17"},
        FaultCase{"short unicode escape", "{\"id\":1,\"name\":\"\\u12\"}", "invalid escape at line 1 column 17"},
        FaultCase{"lone leading surrogate", "{\"id\":1,\"name\":\"\\ud800x\"}",
                  "lone leading surrogate in hex escape at line 1 column 17"},
        FaultCase{"lone trailing surrogate", "{\"id\":1,\"name\":\"\\udc00\"}",
                  "lone trailing surrogate in hex escape at line 1 column 17"},
        FaultCase{"invalid UTF-8", "{\"id\":1,\"name\":\"\xC3\x28\"}", "invalid UTF-8 in string at line 1 column 17"},
        FaultCase{"overlong UTF-8", "{\"id\":1,\"name\":\"\xC0\xAF\"}", "invalid UTF-8 in string at line 1 column 17"},
        FaultCase{"encoded surrogate", "{\"id\":1,\"name\":\"\xED\xA0\x80\"}",
                  "invalid UTF-8 in string at line 1 column 17"},
        FaultCase{"columns count characters, not bytes", "{\"name\":\"\xC3\xA9\xC3\xA9\",\"id\":x}",
                  "expected value at line 1 column 19"},
        FaultCase{"bad literal in a skipped value", "{\"other\":nul,\"id\":1}", "expected value at line 1 column 10"},
        FaultCase{"fault in a skipped value comes first", "{\"id\":\"x\"}\n", "invalid type: string, expected u32 at line 1 column 7"},
        FaultCase{"first fault wins over a later one", "{\"id\":-1,\"name\":5} x",
                  "invalid value: integer `-1`, expected u32 at line 1 column 7"}),
    [](const auto& info) {
      std::string name;
      // Turns every character that is not a letter or digit into an underscore, since
      // parameterised test names may hold only letters, digits and underscores.
      for (char c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(JsonReader, DecodesEscapesAndKeepsUtf8) {
  // The surrogate pair must join into one four-byte UTF-8 sequence, the raw three-byte character
  // after it passes through untouched, and the escaped slash decodes to a plain one.
  auto p = read_json_document<Probe>(
      "{\"id\":0,\"name\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\ud83d\\ude00\xE2\x82\xAC\"}");
  ASSERT_TRUE(p) << failure(p);
  EXPECT_EQ(p->name, "\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC");
}

TEST(JsonReader, IntegerLimitsReadExactly) {
  // Each member sits at the exact edge of its type; `-0` is accepted for a u32 and reads as 0,
  // while `-1` is refused in the fault table.
  auto p = read_json_document<Probe>(
      "{\"id\":4294967295,\"name\":\"\",\"when\":-9223372036854775808,\"count\":18446744073709551615,\"list\":[0,-0]}");
  ASSERT_TRUE(p) << failure(p);
  EXPECT_EQ(p->id, 4294967295u);
  EXPECT_EQ(p->when, INT64_MIN);
  EXPECT_EQ(p->count, UINT64_MAX);
  EXPECT_EQ(p->list, (std::vector<std::uint32_t>{0, 0}));
}

TEST(JsonReader, DeepNestingIsRefusedWithoutRecursingFurther) {
  // A hostile body of nested arrays in a skipped member must not exhaust the stack.
  const std::size_t depth = 100000;
  // The prefix up to the colon is 23 characters, so the first bracket is at column 24. With the
  // object counted as one level, a cap of D refuses the D-th bracket at column 23 + D.
  std::string text = "{\"id\":1,\"name\":\"a\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto p = read_json_document<Probe>(text);
  EXPECT_EQ(failure(p), "recursion limit exceeded at line 1 column " +
                            std::to_string(23 + JsonReader::kDefaultMaxDepth));

  // Nesting within the cap reads.
  std::string fine = "{\"id\":1,\"name\":\"a\",\"x\":" + std::string(60, '[') + std::string(60, ']') + "}";
  // An object holding sixty nested arrays stays under the default cap, so the same shape reads
  // once it is shallow enough.
  EXPECT_TRUE(read_json_document<Probe>(fine));
}

TEST(JsonReader, UnknownEnumerationNameIsQuotedSafely) {
  static constexpr std::array<std::string_view, 2> kNames = {"on", "off"};
  enum class Switch { On, Off } value{};
  {
    JsonReader r("\"off\"");
    ASSERT_TRUE(read_json_enum(r, value, kNames));
    EXPECT_EQ(value, Switch::Off);
  }
  {
    // Names match case-sensitively, so "Off" is refused even though "off" is listed.
    JsonReader r("\"Off\"");
    EXPECT_EQ(failure(read_json_enum(r, value, kNames)),
              "unknown variant \"Off\", expected one of `on`, `off` at line 1 column 1");
  }
  {
    // Outside text reaches the message bounded and with its control characters escaped.
    const std::string text = "\"\\n" + std::string(100, 'a') + "\"";
    JsonReader r(text);
    EXPECT_EQ(failure(read_json_enum(r, value, kNames)),
              "unknown variant \"\\n" + std::string(63, 'a') + "...\", expected one of `on`, `off` at line 1 column 1");
  }
}

TEST(JsonReader, NullDocumentReadsOnlyAsNull) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"null", true}, {" null \n", true}, {"nul", false}, {"null x", false},
                                         {"{}", false}, {"", false}}) {
    JsonReader r(c.text);
    // finish() fails while anything but whitespace remains, so `null x` is refused even though the
    // null itself was consumed; the empty text already fails at consume_null.
    bool ok = r.consume_null() && r.finish();
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

}  // namespace
}  // namespace tessil
