/*
 * Checks how the details of a collector-in-use refusal are parsed and how the wait before the next
 * attempt is chosen from them. Test bodies start from a LeaseText of default strings, which with()
 * edits for each case. lease_object renders it, in_use_body wraps it, and refused turns it into
 * the error a configuration read would return. parse_connection_lease and read_lease_value are
 * checked for the shapes and values they accept. wait_after_collector_in_use is driven through
 * wait_once with a LeaseWaitTracker whose first_seen and persistent carry over from one answer to
 * the next, so the persistence tests reuse one tracker across calls.
 */
#include "runtime/lease.h"

#include "support/recording_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using Kind = TessilError::Kind;

// Owner id of the default lease; the parsed lease must return it unchanged.
constexpr std::string_view kOwner = "9b2f6c1e-4d7a-4f0b-8e3c-2a5d7f9e1b40";
// Passed as the token to wait_after_collector_in_use, so the redaction test can look for it in the
// emitted JSON.
constexpr std::string_view kToken = "secret-token-77";

// Lease fields kept as raw strings, so a case can store text that is not a valid id or time. The
// defaults give a lease that parse_connection_lease accepts: the expiry is 30 s after the server
// time and the last contact 2 s before it.
struct LeaseText {
  std::string owner_id = std::string(kOwner);
  std::string expires_at = "2026-06-01T12:00:30Z";
  std::string server_time = "2026-06-01T12:00:00Z";
  std::optional<std::string> last_contact_at = "2026-06-01T11:59:58Z";
  std::optional<std::string> version = "1.35.2";
};

// Emits a JSON string or a literal null. No escaping is done, so the test strings hold no quotes
// or backslashes.
std::string quoted_or_null(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; }

// Renders the object form of a lease with the keys in a fixed order; an empty optional field
// appears as null, not as a missing key.
std::string lease_object(const LeaseText& l) {
  return R"({"owner_id":")" + l.owner_id + R"(","expires_at":")" + l.expires_at + R"(","server_time":")" +
         l.server_time + R"(","last_contact_at":)" + quoted_or_null(l.last_contact_at) +
         R"(,"version":)" + quoted_or_null(l.version) + "}";
}

// Wraps a lease in any JSON form, or any other value, into the in-use answer body under the
// tessil_connection key.
std::string in_use_body(const std::string& lease_json) {
  return R"({"code":"tessil_connection_in_use","message":"in use","tessil_connection":)" + lease_json + "}";
}

// A configuration read refused with a 409 carrying `body`.
TessilError refused(std::string body, std::uint16_t status = 409) {
  // A 409 is classed as the collector-in-use conflict and any other status as a server error, so
  // the status-500 case checks that details are read only from a 409.
  return operation_error("GET api/v1/tessil/config?collector_id=0d8c7a3e-5b1f-4e2a-9c6d-7f8e9a0b1c2d",
                         TessilError::response(status, std::move(body),
                                               status == 409 ? TessilError::conflict(ConflictCode::CollectorInUse)
                                                             : TessilError::server(status)));
}

TessilError refused_with(const LeaseText& l) { return refused(in_use_body(lease_object(l))); }

// Starts from the defaults and applies one edit, so each case differs only in the field it is
// about.
LeaseText with(std::function<void(LeaseText&)> edit) {
  LeaseText l;
  edit(l);
  return l;
}

// Each case states whether a lease is returned. The owner must be a non-nil UUID, with or without
// hyphens. A version holds 1 to 64 bytes and no blank. The expiry must be after the server time by
// at most 60 s. A last contact, when given, must be at most 60 s before the server time and not
// after it. Bodies over 61440 bytes, a repeated code key or trailing text reject the answer.
TEST(ParseConnectionLease, AcceptsOnlyCheckedDetailsOfAnInUseAnswer) {
  struct Case {
    const char* name;
    TessilError error;
    bool present;
  };
  // Valid lease JSON for the cases that build the body by hand around it.
  const std::string full = lease_object({});
  const std::vector<Case> cases = {
      {"object form", refused_with({}), true},
      {"array form", refused(in_use_body(R"([")" + std::string(kOwner) +
                                         R"(","2026-06-01T12:00:30Z","2026-06-01T12:00:00Z",null,null])")),
       true},
      {"array one field short", refused(in_use_body(R"([")" + std::string(kOwner) +
                                                    R"(","2026-06-01T12:00:30Z","2026-06-01T12:00:00Z",null])")),
       false},
      {"array one field long", refused(in_use_body(R"([")" + std::string(kOwner) +
                                                   R"(","2026-06-01T12:00:30Z","2026-06-01T12:00:00Z",null,null,1])")),
       false},
      {"lease a string", refused(in_use_body(R"("holder")")), false},
      {"optional fields absent", refused_with(with([](auto& l) { l.last_contact_at.reset(); l.version.reset(); })),
       true},
      {"unbuilt answer: bare response", TessilError::response(409, in_use_body(full),
                                                              TessilError::conflict(ConflictCode::CollectorInUse)),
       true},
      {"no body", refused(""), false},
      {"other code", refused(R"({"code":"lease_expired","tessil_connection":)" + full + "}"), false},
      {"code twice", refused(R"({"code":"tessil_connection_in_use","code":"x","tessil_connection":)" + full + "}"),
       false},
      {"no lease key", refused(R"({"code":"tessil_connection_in_use"})"), false},
      {"trailing text", refused(in_use_body(full) + "x"), false},
      {"status 500", refused(in_use_body(full), 500), false},
      {"body over 61440 bytes", refused(in_use_body(full) + std::string(61'440, ' ')), false},
      {"owner nil", refused_with(with([](auto& l) { l.owner_id = "00000000-0000-0000-0000-000000000000"; })), false},
      {"owner 37 characters", refused_with(with([](auto& l) { l.owner_id += "0"; })), false},
      {"owner 32 digits", refused_with(with([](auto& l) { l.owner_id = "9b2f6c1e4d7a4f0b8e3c2a5d7f9e1b40"; })), true},
      {"owner not a uuid", refused_with(with([](auto& l) { l.owner_id = "collector-2"; })), false},
      {"version with build", refused_with(with([](auto& l) { l.version = "1.35.2+win-x64"; })), true},
      {"version with blank", refused_with(with([](auto& l) { l.version = "1.35 2"; })), false},
      {"version empty", refused_with(with([](auto& l) { l.version = ""; })), false},
      {"version 64 bytes", refused_with(with([](auto& l) { l.version = std::string(64, '9'); })), true},
      {"version 65 bytes", refused_with(with([](auto& l) { l.version = std::string(65, '9'); })), false},
      {"expiry equals server time", refused_with(with([](auto& l) { l.expires_at = l.server_time; })), false},
      {"expiry before server time", refused_with(with([](auto& l) { l.expires_at = "2026-06-01T11:59:59Z"; })),
       false},
      {"60 s remaining", refused_with(with([](auto& l) { l.expires_at = "2026-06-01T12:01:00Z"; })), true},
      {"60.001 s remaining", refused_with(with([](auto& l) { l.expires_at = "2026-06-01T12:01:00.001Z"; })), false},
      {"times in other offsets",
       refused_with(with([](auto& l) {
         // The same instant as the default expiry, written with a +02:00 offset. The contact below
         // is 1 s before the server time, so both pass once the offsets are applied.
         l.expires_at = "2026-06-01T14:00:30+02:00";
         l.last_contact_at = "2026-06-01T06:59:59-05:00";
       })),
       true},
      {"year 9999", refused_with(with([](auto& l) {
         // Expiry 30 s after the server time in the calendar's last year. The contact is dropped,
         // because the default would lie far outside its 60 s window.
         l.expires_at = "9999-12-31T23:59:30Z";
         l.server_time = "9999-12-31T23:59:00Z";
         l.last_contact_at.reset();
       })),
       true},
      {"not a date", refused_with(with([](auto& l) { l.server_time = "yesterday"; })), false},
      {"no offset", refused_with(with([](auto& l) { l.server_time = "2026-06-01T12:00:00"; })), false},
      {"30 February", refused_with(with([](auto& l) { l.server_time = "2026-02-30T12:00:00Z"; })), false},
      {"time of 65 bytes",
       refused_with(with([](auto& l) { l.server_time = "2026-06-01T12:00:00." + std::string(44, '0') + "Z"; })),
       false},
      {"contact 60 s before", refused_with(with([](auto& l) { l.last_contact_at = "2026-06-01T11:59:00Z"; })), true},
      {"contact 61 s before", refused_with(with([](auto& l) { l.last_contact_at = "2026-06-01T11:58:59Z"; })), false},
      {"contact after server time", refused_with(with([](auto& l) { l.last_contact_at = "2026-06-01T12:00:01Z"; })),
       false},
      {"contact not a date", refused_with(with([](auto& l) { l.last_contact_at = "now"; })), false},
  };
  for (const auto& c : cases) {
    auto lease = parse_connection_lease(c.error);
    // The failure message names the case that disagrees.
    EXPECT_EQ(lease.has_value(), c.present) << c.name;
  }
  // The default lease's fields come back exactly as sent.
  auto lease = parse_connection_lease(refused_with({}));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->owner_id, kOwner);
  EXPECT_EQ(lease->last_contact_at, "2026-06-01T11:59:58Z");
  EXPECT_EQ(lease->version, "1.35.2");
}

// read_lease_value checks shape only: the required keys appear once each with string values, or an
// array has the right length. Contents such as a, b and c are not validated here, unlike in
// parse_connection_lease.
TEST(ReadLeaseValue, RejectsMalformedForms) {
  const char* bad[] = {
      R"({"owner_id":"a","expires_at":"b"})",                                     // missing server_time
      R"({"owner_id":"a","owner_id":"a","expires_at":"b","server_time":"c"})",    // duplicate key
      R"({"owner_id":1,"expires_at":"b","server_time":"c"})",                     // wrong type
      R"(["a","b"])",                                                             // too short
      R"(7)",
  };
  for (const char* text : bad) {
    JsonReader r{std::string_view(text)};
    EXPECT_FALSE(read_lease_value(r)) << text;
  }
  // An unknown key is skipped even when its value is an array, and a missing version stays empty.
  const std::string_view ok = R"({"owner_id":"a","expires_at":"b","server_time":"c","extra":[1,2]})";
  JsonReader r(ok);
  auto lease = read_lease_value(r);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->server_time, "c");
  EXPECT_FALSE(lease->version);
}

// What one call produced: the wait it chose, and the tags and JSON lines of the events it emitted,
// in order.
struct WaitOutcome {
  Duration wait;
  std::vector<std::string> tags;
  std::vector<std::string> json;
};

WaitOutcome wait_once(LeaseWaitTracker& tracker, const TessilError& error, Instant now) {
  // A new sink per call, so the outcome holds only this call's events; the tracker belongs to the
  // caller, so its state carries over.
  test::RecordingSink sink;
  Duration wait = wait_after_collector_in_use(tracker, error, now, sink, kToken);
  return {wait, sink.tags(), sink.json_lines()};
}

// An answer with usable details waits the time left before expiry, at least 1 s and at most 5 s;
// an answer without details waits 5 s. Reported seconds are whole: 2.5 s gives a 2500 ms wait and
// 2 in the events, and 0.4 s is raised to 1 s. An expiry 61 s after the server time fails the 60 s
// limit, so that answer counts as having no details.
TEST(LeaseWait, WaitFollowsTheHoldersRemainingTime) {
  struct Case {
    const char* name;
    TessilError error;
    Duration wait;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {"no body", refused(""), 5s, 5},
      {"other code", refused(R"({"code":"stale_snapshot"})"), 5s, 5},
      {"2.5 s left", refused_with(with([](auto& l) { l.expires_at = "2026-06-01T12:00:02.5Z"; })), 2500ms, 2},
      {"0.4 s left", refused_with(with([](auto& l) { l.expires_at = "2026-06-01T12:00:00.4Z"; })), 1s, 1},
      {"30 s left", refused_with({}), 5s, 5},
      {"expiry 61 s on: no details", refused_with(with([](auto& l) { l.expires_at = "2026-06-01T12:01:01Z"; })), 5s,
       5},
  };
  for (const auto& c : cases) {
    LeaseWaitTracker tracker;
    // A fresh tracker and a single answer per case, so no case can reach the persistent state.
    auto out = wait_once(tracker, c.error, Instant{} + 1h);
    EXPECT_EQ(out.wait, c.wait) << c.name;
    ASSERT_EQ(out.tags, (std::vector<std::string>{"tessil_connection_waiting", "retrying"})) << c.name;
    const std::string secs = std::to_string(c.seconds);
    // The waiting event carries retry_after_seconds; the trailing comma keeps 2 from matching 25
    // and the like.
    EXPECT_NE(out.json[0].find("\"retry_after_seconds\":" + secs + ","), std::string::npos) << out.json[0];
    // The second event must be exactly the retrying line with the same whole seconds.
    EXPECT_EQ(out.json[1], R"({"event":"retrying","seconds":)" + secs + "}") << c.name;
    EXPECT_FALSE(tracker.persistent) << c.name;
  }
}

TEST(LeaseWait, WaitingEventNamesTheHolderOrNull) {
  LeaseWaitTracker tracker;
  // Parsed details appear under owner, starting with owner_id.
  auto with_lease = wait_once(tracker, refused_with({}), Instant{});
  EXPECT_NE(with_lease.json[0].find(R"("owner":{"owner_id":")" + std::string(kOwner)), std::string::npos)
      << with_lease.json[0];
  LeaseWaitTracker fresh;
  // Without details the owner field is present and null.
  auto without = wait_once(fresh, refused(""), Instant{});
  EXPECT_NE(without.json[0].find(R"("owner":null)"), std::string::npos) << without.json[0];
}

// A series of answers at the given seconds since the first; whether each reported persistent.
std::vector<bool> persistence_over(LeaseWaitTracker& tracker, const std::vector<std::pair<int, TessilError>>& answers) {
  std::vector<bool> out;
  // An arbitrary origin; only the differences between answers matter.
  const Instant start = Instant{} + 10h;
  for (const auto& [at, error] : answers) {
    auto result = wait_once(tracker, error, start + std::chrono::seconds(at));
    const bool reported_error = !result.tags.empty() && result.tags.front() == "error";
    EXPECT_EQ(reported_error, tracker.persistent) << at;
    out.push_back(tracker.persistent);
  }
  return out;
}

// Lease with the given expiry and server time. The contact is dropped, so moving the server time
// cannot push the default contact outside its window and discard the details.
TessilError expiring_at(const std::string& expires, const std::string& server) {
  return refused_with(with([&](auto& l) {
    l.expires_at = expires;
    l.server_time = server;
    l.last_contact_at.reset();
  }));
}

TEST(LeaseWait, HolderThatDoesNotRenewBecomesPersistentAfter75Seconds) {
  LeaseWaitTracker tracker;
  // The expiry stays fixed at 10 s after the same server time, so no answer is a renewal. The 75 s
  // limit then applies, counted from the first answer at 0 s. Once persistent, the tracker stays
  // so, even for an answer without details at 80 s.
  const TessilError same = expiring_at("2026-06-01T12:00:10Z", "2026-06-01T12:00:00Z");
  EXPECT_EQ(persistence_over(tracker, {{0, same}, {15, same}, {74, same}, {75, same}, {80, refused("")}}),
            (std::vector<bool>{false, false, false, true, true}));
}

TEST(LeaseWait, RenewingHolderBecomesPersistentAtFirstRemainingPlusFive) {
  LeaseWaitTracker tracker;
  // 10 s remaining at first: threshold 15 s.
  auto renewed = [](int s) {
    // The server time is s seconds on and the expiry always 10 s after it, so each answer renews.
    // Seconds under 10 get a leading zero to form a valid time.
    return expiring_at("2026-06-01T12:00:" + std::to_string(10 + s) + "Z",
                       "2026-06-01T12:00:" + (s < 10 ? "0" + std::to_string(s) : std::to_string(s)) + "Z");
  };
  // The first remaining time of 10 s plus 5 gives a 15 s limit: not yet persistent at 14 s,
  // persistent at 15 s.
  EXPECT_EQ(persistence_over(tracker, {{0, renewed(0)}, {14, renewed(14)}, {15, renewed(15)}, {20, refused("")}}),
            (std::vector<bool>{false, false, true, true}));
}

TEST(LeaseWait, FirstAnswerWithoutDetailsWaitsOut75Seconds) {
  LeaseWaitTracker tracker;
  // A renewal seen later cannot count: there is no first expiry to compare with.
  auto later = expiring_at("2026-06-01T12:00:50Z", "2026-06-01T12:00:40Z");
  // The first answer has no expiry to compare with, so the later renewals cannot shorten the
  // limit; the tracker becomes persistent only at 75 s.
  EXPECT_EQ(persistence_over(tracker, {{0, refused("")}, {40, later}, {74, later}, {75, later}}),
            (std::vector<bool>{false, false, false, true}));
}

// The expiry is 10 s after the server time at first and is renewed in the answer 20 s later. Each
// wait is 5 s, and at 20 s the tracker is still not persistent, though a 10 s first remaining time
// otherwise gives a 15 s limit.
TEST(LeaseWait, TimesBeyondTheCalendarClockAreHeldAtItsEnd) {
  LeaseWaitTracker tracker;
  const TessilError first = expiring_at("9999-12-31T23:59:10Z", "9999-12-31T23:59:00Z");
  const TessilError renewed = expiring_at("9999-12-31T23:59:30Z", "9999-12-31T23:59:20Z");
  EXPECT_EQ(wait_once(tracker, first, Instant{}).wait, 5s);
  EXPECT_EQ(wait_once(tracker, renewed, Instant{} + 20s).wait, 5s);
  EXPECT_FALSE(tracker.persistent);
}

TEST(LeaseWait, ResetStartsAFreshWait) {
  LeaseWaitTracker tracker;
  // Two answers without details, at 0 and 80 s, pass the 75 s limit.
  persistence_over(tracker, {{0, refused("")}, {80, refused("")}});
  ASSERT_TRUE(tracker.persistent);
  // Clearing both fields is the reset: the next answer records a new first_seen.
  tracker.first_seen.reset();
  tracker.persistent = false;
  const Instant later = Instant{} + 20h;
  auto out = wait_once(tracker, refused(""), later);
  EXPECT_EQ(out.tags, (std::vector<std::string>{"tessil_connection_waiting", "retrying"}));
  // The new first sighting is the time of that answer.
  EXPECT_EQ(tracker.first_seen, later);
}

TEST(LeaseWait, PersistentErrorKeepsTheTokenOut) {
  LeaseWaitTracker tracker;
  // In-use code but no lease key, so there are no details; the token sits in body text that the
  // error event quotes.
  const TessilError error = refused(R"({"code":"tessil_connection_in_use","echo":")" + std::string(kToken) + "\"}");
  wait_once(tracker, error, Instant{});
  // 76 s after the first answer, past the 75 s limit, so this answer is reported as an error.
  auto out = wait_once(tracker, error, Instant{} + 76s);
  ASSERT_EQ(out.tags.front(), "error");
  EXPECT_EQ(out.json[0].find(kToken), std::string::npos) << out.json[0];
  // The token is replaced by a marker, not just removed.
  EXPECT_NE(out.json[0].find("[REDACTED]"), std::string::npos) << out.json[0];
}

}  // namespace
}  // namespace tessil
