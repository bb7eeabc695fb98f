/*
 * Reads and writes the configuration model and its parts, checking exact values on success and
 * exact reader messages on failure. Most cases start from configuration(), the smallest accepted
 * document, and add members through its tail or by editing its text, so every error column is
 * measured against that fixed text. The part readers for bindings, runs and scopes are also driven
 * directly through a JsonReader. Their writers are checked byte for byte and by reading the output
 * back.
 */
#include "service/model/configuration.h"

#include "service/json/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessil {
namespace {

// Uses the bare reader message when an external cause exists, so expected texts carry no decode
// prefix; the last test checks the display() form instead.
std::string message(const TessilError& e) { return e.external() ? e.external()->message : e.display(); }

// Every run member is present and non-null here.
const std::string kRun =
    R"({"native_identity":[1,2],"native_run_id":12,"name":"Heat 1","group_name":"A","kind":"race",)"
    R"("running":true,"scheduled_at_unix_seconds":1781000000,"start_time_local_us":-5})";
const std::string kBinding = R"({"native_run_id":12,"session_id":"s-1","kind":"race","paused":false})";
const std::string kScope =
    R"({"source_event_key":"k","native_event_id":3,"source_event_name":"Orbits event","event_id":"e",)"
    R"("event_name":"Event","start_date":"2026-06-13","end_date":"2026-06-14","routing_status":"matched",)"
    R"("routing_message":"ok","runs":[)" + kRun + R"(],"bindings":[)" + kBinding + "]}";

// The required members of a configuration, with `tail` appended inside the object.
std::string configuration(const std::string& tail = "") {
  // The text is 193 characters. The tail replaces nothing but lands just before the final brace,
  // so a tail's first character sits at column 193.
  return R"({"protocol_version":2,"tessil_id":"t","organization_name":"Org","event_id":"e",)"
         R"("event_name":"Event","source_event_name":"Orbits event","apply_timing":true,)"
         R"("poll_interval_ms":1000,"bindings":[])" +
         tail + "}";
}

TEST(TessilConfiguration, ReadsAFullDocument) {
  auto c = read_tessil_configuration(configuration(
      R"(,"rescan_revision":18446744073709551615,"routing_status":"waiting","routing_message":"m","scopes":[)" +
      kScope + R"(],"historical_requests":[{"id":"h","revision":4,"scope":)" + kScope +
      R"(,"completed_run_ids":[12,13]}])"));
  ASSERT_TRUE(c) << message(c.error());
  EXPECT_EQ(c->protocol_version, 2u);
  EXPECT_EQ(c->organization_name, "Org");
  EXPECT_TRUE(c->apply_timing);
  EXPECT_EQ(c->poll_interval_ms, 1000u);
  // The largest u64 must read back exactly.
  EXPECT_EQ(c->rescan_revision, UINT64_MAX);
  EXPECT_EQ(c->routing_status, RoutingStatus::Waiting);
  ASSERT_EQ(c->scopes.size(), 1u);
  const auto& scope = c->scopes[0];
  EXPECT_EQ(scope.routing_status, RoutingStatus::Matched);
  ASSERT_EQ(scope.runs.size(), 1u);
  EXPECT_EQ(scope.runs[0], (TessilSourceRun{{1, 2}, 12, "Heat 1", "A", SessionKind::Race, true, 1781000000u, -5}));
  EXPECT_EQ(scope.bindings, (std::vector<TessilBinding>{{12, "s-1", SessionKind::Race, false}}));
  ASSERT_EQ(c->historical_requests.size(), 1u);
  // The scope nested inside a historical request reads to the same value as the one listed in
  // scopes.
  EXPECT_EQ(c->historical_requests[0].scope, scope);
  EXPECT_EQ(c->historical_requests[0].completed_run_ids, (std::vector<std::uint32_t>{12, 13}));
}

TEST(TessilConfiguration, MissingDefaultedMembersTakeTheirDefaults) {
  // Trailing spaces and newlines after the value are accepted.
  auto c = read_tessil_configuration(configuration() + " \n \n");
  ASSERT_TRUE(c) << message(c.error());
  EXPECT_EQ(c->rescan_revision, 0u);
  EXPECT_EQ(c->routing_status, RoutingStatus::Idle);
  EXPECT_EQ(c->routing_message, "");
  EXPECT_TRUE(c->scopes.empty());
  EXPECT_TRUE(c->historical_requests.empty());
}

struct Fault {
  const char* label;
  std::string text;
  std::string message;
};

class TessilConfigurationFault : public ::testing::TestWithParam<Fault> {};

TEST_P(TessilConfigurationFault, FailsTheWholeRead) {
  auto c = read_tessil_configuration(GetParam().text);
  ASSERT_FALSE(c) << GetParam().label;
  EXPECT_TRUE(c.error().is(TessilError::Kind::Json));
  EXPECT_EQ(message(c.error()), GetParam().message) << GetParam().label;
}

// With a tail starting at column 193, `,"rescan_revision":null` puts its null at 212: the comma is
// at 193, the 17-character key runs to 210 and the colon is at 211. Enumeration faults point at
// the string's opening quote, a duplicate at its key's quote (194) and a missing member at the
// closing brace. The session-kind case swaps the final `[]}` for a one-binding array, putting
// `"heat"` at column 235. The apply_timing case replaces the first `true`, which is that member's
// value.
INSTANTIATE_TEST_SUITE_P(
    Table, TessilConfigurationFault,
    ::testing::Values(
        Fault{"rescan_revision null", configuration(R"(,"rescan_revision":null)"),
              "invalid type: null, expected u64 at line 1 column 212"},
        Fault{"routing_message null", configuration(R"(,"routing_message":null)"),
              "invalid type: null, expected a string at line 1 column 212"},
        Fault{"routing status with a capital", configuration(R"(,"routing_status":"Waiting")"),
              "unknown variant \"Waiting\", expected one of `idle`, `matched`, `waiting`, `mismatch` at line 1 "
              "column 211"},
        Fault{"unknown session kind in a binding",
              configuration().replace(configuration().size() - 3, 3,
                                      R"([{"native_run_id":1,"session_id":"s","kind":"heat","paused":true}]})"),
              "unknown variant \"heat\", expected one of `practice`, `qualifying`, `race`, `warmup`, `meeting`, "
              "`break`, `tech`, `custom` at line 1 column 235"},
        Fault{"event_id twice", configuration(R"(,"event_id":"f")"), "duplicate field `event_id` at line 1 column 194"},
        Fault{"missing bindings", R"({"protocol_version":2,"tessil_id":"t","organization_name":"Org","event_id":"e",)"
                                  R"("event_name":"Event","source_event_name":"S","apply_timing":false,)"
                                  R"("poll_interval_ms":1})",
              "missing field `bindings` at line 1 column 166"},
        Fault{"first missing in listed order", R"({"poll_interval_ms":1,"tessil_id":"t"})",
              "missing field `protocol_version` at line 1 column 38"},
        Fault{"second value after the document", configuration() + " {}",
              "trailing characters at line 1 column 195"},
        Fault{"scope missing its members", configuration(R"(,"scopes":[{"source_event_key":"k"}])"),
              "missing field `native_event_id` at line 1 column 227"},
        Fault{"null element in scopes", configuration(R"(,"scopes":[null])"),
              "invalid type: null, expected an object at line 1 column 204"},
        Fault{"apply_timing as text", configuration().replace(configuration().find("true"), 4, "\"yes\""),
              "invalid type: string, expected a boolean at line 1 column 151"}),
    [](const auto& info) {
      std::string name;
      // Same label-to-name mapping as in the reader tests: anything but a letter or digit becomes
      // an underscore.
      for (char c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(TessilConfiguration, UnlistedMembersAreSkippedAnywhere) {
  const std::string extra = R"("extra":{"a":[1,{"b":null}]})";
  std::string scope = kScope;
  // Puts the unknown member first inside the scope, right after its opening brace.
  scope.insert(1, extra + ",");
  // substr(1) drops the document's own opening brace so the unknown member can lead the outer
  // object, and a third copy follows the scopes as the last member.
  auto c = read_tessil_configuration("{" + extra + "," + configuration(R"(,"scopes":[)" + scope + "]," + extra).substr(1));
  ASSERT_TRUE(c) << message(c.error());
  EXPECT_EQ(c->scopes.size(), 1u);
}

struct RunIdCase {
  std::string value;
  std::string message;
};

TEST(TessilBinding, ReadsNativeRunIdOnlyAsAU32) {
  const RunIdCase cases[] = {
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {"7.0", "invalid type: floating point `7.0`, expected u32 at line 1 column 18"},
      {"\"7\"", "invalid type: string, expected u32 at line 1 column 18"},
  };
  for (const auto& c : cases) {
    // The 17-character prefix puts each value at column 18.
    const std::string text = R"({"native_run_id":)" + c.value + R"(,"session_id":"s","kind":"race","paused":false})";
    JsonReader r(text);
    auto b = read_tessil_binding(r);
    ASSERT_FALSE(b) << c.value;
    EXPECT_EQ(message(b.error()), c.message);
  }
  // An empty object reports the first required member at its closing brace, column 2.
  JsonReader empty("{}");
  auto b = read_tessil_binding(empty);
  ASSERT_FALSE(b);
  EXPECT_EQ(message(b.error()), "missing field `native_run_id` at line 1 column 2");
}

TEST(TessilSourceRun, OptionalMembersReadAsAbsentAndWriteAsNull) {
  // group_name given as null and the other optional members left out all read as empty, and the
  // absent native_identity reads as an empty list.
  JsonReader r(R"({"native_run_id":5,"name":"Q","group_name":null,"kind":"qualifying","running":false})");
  auto run = read_tessil_source_run(r);
  ASSERT_TRUE(run) << message(run.error());
  EXPECT_TRUE(run->native_identity.empty());
  EXPECT_FALSE(run->group_name);
  std::string out;
  write_tessil_source_run(*run, out);
  EXPECT_EQ(out,
            R"({"native_identity":[],"native_run_id":5,"name":"Q","group_name":null,"kind":"qualifying",)"
            R"("running":false,"scheduled_at_unix_seconds":null,"start_time_local_us":null})");

  // Leaving native_identity out gives an empty list, but writing it as null is refused.
  JsonReader null_identity(R"({"native_identity":null,"native_run_id":5,"name":"Q","kind":"race","running":true})");
  EXPECT_FALSE(read_tessil_source_run(null_identity));
}

TEST(TessilSourceRun, WritesEveryMemberInOrder) {
  // The name mixes a tab, quotes and UTF-8 to exercise escaping on the way out and decoding on the
  // way back.
  TessilSourceRun run{{4, 4294967295u}, 9, "Tab\there \"q\" \xC3\xA9", std::nullopt, SessionKind::Custom, true,
                      1781000000u, std::nullopt};
  std::string out;
  write_tessil_source_run(run, out);
  EXPECT_EQ(out,
            "{\"native_identity\":[4,4294967295],\"native_run_id\":9,\"name\":\"Tab\\there \\\"q\\\" \xC3\xA9\","
            "\"group_name\":null,\"kind\":\"custom\",\"running\":true,\"scheduled_at_unix_seconds\":1781000000,"
            "\"start_time_local_us\":null}");
  // Reading the output back must give an equal run, so the writer and reader agree on every
  // member.
  JsonReader r(out);
  auto back = read_tessil_source_run(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, run);
}

TEST(TessilEventScope, WriteReadsBackEqualAndIsStable) {
  JsonReader r(kScope);
  auto scope = read_tessil_event_scope(r);
  ASSERT_TRUE(scope) << message(scope.error());
  std::string out;
  write_tessil_event_scope(*scope, out);
  EXPECT_EQ(out, kScope);  // the input is already in the written form
}

TEST(TessilBinding, ListAndValueForms) {
  const std::vector<TessilBinding> bindings = {{1, "a", SessionKind::Practice, false},
                                               {2, "b\\", SessionKind::Break, true}};
  std::string out;
  // The vector overload writes a JSON array of binding objects, each in member order.
  write_tessil_binding(bindings, out);
  EXPECT_EQ(out,
            R"([{"native_run_id":1,"session_id":"a","kind":"practice","paused":false},)"
            R"({"native_run_id":2,"session_id":"b\\","kind":"break","paused":true}])");
  out.clear();
  write_tessil_binding({}, out);
  EXPECT_EQ(out, "[]");
  // The value form goes through json_value_text, so its keys come out sorted by bytes rather than
  // in member order.
  EXPECT_EQ(json_value_text(tessil_binding_to_value(bindings[1])),
            R"({"kind":"break","native_run_id":2,"paused":true,"session_id":"b\\"})");
}

TEST(ScopeSummary, ListIsAnArrayOfEightItemArrays) {
  std::string out;
  write_event_scope_list({}, out);
  EXPECT_EQ(out, "[]");

  const std::vector<ScopeSummary> summaries = {
      {"k", "e", "Orbits", 3, "2026-06-13", "2026-06-14", RoutingStatus::Matched, {{12, "s", SessionKind::Race, false}}},
      {"k2", "", "", 0, "", "", RoutingStatus::Idle, {}}};
  out.clear();
  // Each summary becomes a positional array of eight items in initializer order, with the routing
  // status as its lower-case name and the bindings as an array of objects. Empty strings and an
  // empty binding list are still written.
  write_event_scope_list(summaries, out);
  EXPECT_EQ(out,
            R"([["k","e","Orbits",3,"2026-06-13","2026-06-14","matched",)"
            R"([{"native_run_id":12,"session_id":"s","kind":"race","paused":false}]],)"
            R"(["k2","","",0,"","","idle",[]]])");
}

TEST(SessionKind, NamesRoundTripAndCompareWithCase) {
  // Casts each index from 0 to 7 to a kind and checks that the quoted name, the value form and a
  // read back all agree.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto kind = static_cast<SessionKind>(i);
    std::string out;
    write_session_kind(kind, out);
    EXPECT_EQ(out, "\"" + std::string(session_kind_name(kind)) + "\"");
    EXPECT_EQ(session_kind_to_value(kind).as_string(), session_kind_name(kind));
    JsonReader r(out);
    auto back = read_session_kind(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, kind);
  }
  // Name parsing is case-sensitive: "Race" fails here and again in the reader below.
  EXPECT_FALSE(parse_session_kind("Race"));
  EXPECT_EQ(parse_routing_status("mismatch"), RoutingStatus::Mismatch);
  JsonReader r("\"Race\"");
  EXPECT_FALSE(read_session_kind(r));
}

TEST(TessilConfiguration, DecodeDocumentIsTheStrictReader) {
  auto ok = decode_document_as<TessilConfiguration>(configuration());
  EXPECT_TRUE(ok);
  auto bad = decode_document_as<TessilConfiguration>(configuration() + "x");
  ASSERT_FALSE(bad);
  // display() prefixes the reader message with the decode failure text; column 194 is just past
  // the 193-character document.
  EXPECT_EQ(bad.error().display(), "Tessil response could not be decoded: trailing characters at line 1 column 194");
}

}  // namespace
}  // namespace tessil
