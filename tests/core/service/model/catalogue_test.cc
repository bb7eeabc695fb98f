/*
 * Checks that a catalogue encodes to one exact compact JSON text, with events and their runs
 * written in stored order and every run member present. encode_document writes the whole
 * catalogue, while write_tessil_catalogue_event appends a single event to an existing string.
 */
#include "service/model/catalogue.h"

#include "service/json/document.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

constexpr const char* kCollector = "0f8e2c4a-1b2d-4e6f-8a9b-0c1d2e3f4a5b";

TEST(TessilCatalogue, WritesEventsAndRunsInStoredOrder) {
  struct Case {
    const char* label;
    TessilCatalogue catalogue;
    std::string written;
  };
  const TessilSourceRun bare{{}, 7, "Practice \"1\"", std::nullopt, SessionKind::Practice, false, std::nullopt,
                             std::nullopt};
  // Fills every optional that `bare` leaves unset, so the expected text shows the null and written
  // forms side by side. The quote, backslash and newline in the names exercise escaping.
  const TessilSourceRun full{{3, 7}, 8, "R\\1", "Group\n", SessionKind::Race, true, 1781000000u, -62135596800000000};
  const Case cases[] = {
      {"no events", {2, kCollector, {}},
       std::string(R"({"protocol_version":2,"collector_id":")") + kCollector + R"(","events":[]})"},
      {"event without runs", {2, kCollector, {{3, "Spring", false, {}}}},
       std::string(R"({"protocol_version":2,"collector_id":")") + kCollector +
           R"(","events":[{"native_event_id":3,"source_event_name":"Spring","catalogue_complete":false,"runs":[]}]})"},
      {"runs with and without optional values",
       {2, kCollector, {{3, "Spring\x01", true, {bare, full}}, {4294967295u, "", true, {}}}},
       std::string(R"({"protocol_version":2,"collector_id":")") + kCollector +
           R"(","events":[{"native_event_id":3,"source_event_name":"Spring\u0001","catalogue_complete":true,"runs":[)"
           R"({"native_identity":[],"native_run_id":7,"name":"Practice \"1\"","group_name":null,"kind":"practice",)"
           R"("running":false,"scheduled_at_unix_seconds":null,"start_time_local_us":null},)"
           R"({"native_identity":[3,7],"native_run_id":8,"name":"R\\1","group_name":"Group\n","kind":"race",)"
           R"("running":true,"scheduled_at_unix_seconds":1781000000,"start_time_local_us":-62135596800000000}]},)"
           R"({"native_event_id":4294967295,"source_event_name":"","catalogue_complete":true,"runs":[]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_document(c.catalogue), c.written) << c.label;
}

TEST(TessilCatalogue, EventWriterAppends) {
  std::string out = "[";
  // The writer appends after the existing "[" without clearing it or adding a separator.
  write_tessil_catalogue_event({1, "E", true, {}}, out);
  EXPECT_EQ(out, R"([{"native_event_id":1,"source_event_name":"E","catalogue_complete":true,"runs":[]})");
}

}  // namespace
}  // namespace tessil
