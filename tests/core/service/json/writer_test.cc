/*
 * Pins the exact bytes the JSON writer produces: string escaping, compact output from the
 * streaming JsonWriter, the member helpers, and json_value_text for parsed boost::json values.
 * JsonWriter appends to the caller's string and inserts commas and colons itself, as the calls
 * below pass no separators.
 */
#include "service/json/writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

namespace tessil {
namespace {

TEST(JsonWriter, EscapesTextExactly) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"a\tb\"\xC3\xA9", "\"a\\tb\\\"\xC3\xA9\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"/\x7F ", "\"/\x7F \""},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWriter, WritesCompactMembersAndIntegers) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(0);
  w.u64(UINT64_MAX);
  w.i64(INT64_MIN);
  w.i64(-1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("b");
  w.null();
  w.key("c");
  w.boolean(true);
  w.key("d");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out, "{\"a\":[0,18446744073709551615,-9223372036854775808,-1,{},[]],\"b\":null,\"c\":true,\"d\":false}");
}

TEST(JsonWriter, MemberHelpersWriteLiteralsAsTextAndOptionalsAsNull) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_member(w, "literal", "text");
  write_member(w, "none", std::optional<std::uint32_t>{});
  write_member(w, "some", std::optional<std::int64_t>{-3});
  // write_member_if leaves an empty optional out entirely, whereas write_member writes it as null.
  write_member_if(w, "left_out", std::optional<std::string>{});
  write_member(w, "list", std::vector<std::uint32_t>{});
  w.end_object();
  EXPECT_EQ(out, R"({"literal":"text","none":null,"some":-3,"list":[]})");
}

TEST(JsonWriter, ValueFormWritesKeysInByteOrderAtEveryLevel) {
  boost::json::value v = boost::json::parse(
      R"({"session_id":"s","paused":false,"native_run_id":7,"kind":"race",)"
      R"("z":[{"b":1,"a":2,"ab":null,"B":3,"\u00e9":4}],"a":-5})");
  // Keys sort by raw bytes at every depth: "B" (0x42) precedes "a" (0x61), "a" precedes "ab", and
  // the two-byte "é" comes last. Array elements keep their order.
  EXPECT_EQ(json_value_text(v),
            R"({"a":-5,"kind":"race","native_run_id":7,"paused":false,"session_id":"s",)"
            "\"z\":[{\"B\":3,\"a\":2,\"ab\":null,\"b\":1,\"\xC3\xA9\":4}]}");
}

}  // namespace
}  // namespace tessil
