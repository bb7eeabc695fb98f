/*
 * Checks that a snapshot's fingerprint depends on its timing content and on how the configuration
 * treats it, but not on its identity, sequence or observation time. snapshot() and configuration()
 * build a base pair in which run 7 of key "spring" is bound by the second binding of the one
 * scope, and each test edits fresh copies of that pair. snapshot_fingerprint_text gives the
 * canonical JSON the fingerprint is computed from. The last test checks that the fingerprint is
 * the SHA-256 digest of that text.
 */
#include "runtime/fingerprint.h"

#include "service/model/configuration.h"
#include "service/model/snapshot.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessil {
namespace {

// Base snapshot for run 7 under key "spring", with two rows: result ids 11 and 12 get positions 1
// and 2, numbers "11" and "12", and transponders 1100 and 1200. Each row has one lap, so laps[1]
// belongs to result 12.
TessilSnapshot snapshot() {
  TessilSnapshot s;
  s.snapshot_id = "0b6c3f4e-8f43-4d0b-9a53-0d7f0c7b1a11";
  s.collector_id = "5f1d2c3b-4a59-4687-b7c6-d5e4f3a2b1c0";
  s.sequence = 4;
  s.observed_at = "2026-06-14T09:30:05+00:00";
  s.source_event_name = "Spring 2026";
  s.source_event_key = "spring";
  s.event_id = "ev-1";
  s.native_run_id = 7;
  s.run_name = "Race 1";
  s.kind = SessionKind::Race;
  s.running = true;
  s.source_lifecycle = TessilSourceLifecycle{SourcePhase::InProgress, 1000, 500, 40};
  for (std::uint32_t id : {11u, 12u}) {
    TessilTimingRow row;
    row.native_result_id = id;
    row.transponders = {id * 100};
    row.classification.position = id - 10;
    row.classification.number = std::to_string(id);
    row.classification.name = "Rider " + std::to_string(id);
    s.rows.push_back(row);
    s.laps.push_back(TessilLap{id, 0, 1, 61'000'000, std::nullopt, 36'000'000'000});
  }
  return s;
}

// One scope for "spring" binds run 3 and run 7. Only the binding whose native_run_id is 7 matches
// the snapshot's run, so that binding is the one the fingerprint includes.
TessilConfiguration configuration() {
  TessilConfiguration c;
  c.apply_timing = true;
  TessilEventScope scope;
  scope.source_event_key = "spring";
  scope.bindings = {TessilBinding{3, "other", SessionKind::Practice, false},
                    TessilBinding{7, "session-7", SessionKind::Race, false}};
  c.scopes = {scope};
  return c;
}

// Returns a default Fingerprint when none can be computed, so the comparison still runs after the
// recorded failure.
Fingerprint fingerprint(const TessilSnapshot& s, const TessilConfiguration& c) {
  auto f = snapshot_fingerprint(s, c);
  EXPECT_TRUE(f);
  return f ? *f : Fingerprint{};
}

// A new snapshot id, collector id, sequence and observed_at must leave the digest equal, because
// none of these fields appear in the canonical text.
TEST(SnapshotFingerprint, IgnoresIdentitySequenceAndTime) {
  TessilSnapshot later = snapshot();
  later.snapshot_id = "9a0e5c1d-2b3f-4c6d-8e7f-102132435465";
  later.collector_id = "00000000-0000-4000-8000-000000000001";
  later.sequence = 5;
  later.observed_at = "2026-06-14T09:30:06.250+00:00";
  EXPECT_EQ(fingerprint(snapshot(), configuration()), fingerprint(later, configuration()));
}

// Each case makes one edit to fresh copies, on the snapshot or on the configuration, and the
// fingerprint must move away from the base. Swapping rows must count too, so row order is part of
// the content. The "scope key" case renames the snapshot's key so no scope matches it.
TEST(SnapshotFingerprint, ChangesWithContentAndTreatment) {
  struct Case {
    const char* name;
    std::function<void(TessilSnapshot&, TessilConfiguration&)> edit;
  };
  const Case cases[] = {
      {"lap time", [](auto& s, auto&) { s.laps[1].lap_time_us = 61'000'001; }},
      {"position", [](auto& s, auto&) { s.rows[0].classification.position = 3; }},
      {"status", [](auto& s, auto&) { s.rows[0].classification.status = "DNF"; }},
      {"running", [](auto& s, auto&) { s.running = false; }},
      {"lifecycle phase only", [](auto& s, auto&) { s.source_lifecycle->phase = SourcePhase::Completed; }},
      {"lifecycle dropped", [](auto& s, auto&) { s.source_lifecycle.reset(); }},
      {"row order", [](auto& s, auto&) { std::swap(s.rows[0], s.rows[1]); }},
      {"transponder alias", [](auto& s, auto&) { s.rows[0].transponder_alias = "A"; }},
      {"apply timing", [](auto&, auto& c) { c.apply_timing = false; }},
      {"rescan revision 0 to 1", [](auto&, auto& c) { c.rescan_revision = 1; }},
      {"binding session", [](auto&, auto& c) { c.scopes[0].bindings[1].session_id = "session-8"; }},
      {"binding kind", [](auto&, auto& c) { c.scopes[0].bindings[1].kind = SessionKind::Warmup; }},
      {"binding paused", [](auto&, auto& c) { c.scopes[0].bindings[1].paused = true; }},
      {"binding removed", [](auto&, auto& c) { c.scopes[0].bindings.pop_back(); }},
      {"scope key", [](auto& s, auto&) { s.source_event_key = "autumn"; }},
  };
  const Fingerprint base = fingerprint(snapshot(), configuration());
  for (const Case& c : cases) {
    TessilSnapshot s = snapshot();
    TessilConfiguration conf = configuration();
    // Copies are rebuilt for every case, so one edit never carries into the next.
    c.edit(s, conf);
    EXPECT_NE(fingerprint(s, conf), base) << c.name;
  }
}

// An earlier scope with the same key but no binding for run 7 hides the later scope's binding. The
// result equals a configuration with that binding removed, and the text shows a null binding. So
// lookup stops at the first scope whose key matches, not at the first binding for the run.
TEST(SnapshotFingerprint, OnlyTheFirstScopeWithTheKeyGivesTheBinding) {
  TessilConfiguration c = configuration();
  TessilEventScope earlier;
  earlier.source_event_key = "spring";  // same key, no binding for run 7
  c.scopes.insert(c.scopes.begin(), earlier);
  TessilConfiguration unbound = configuration();
  unbound.scopes[0].bindings.pop_back();
  EXPECT_EQ(fingerprint(snapshot(), c), fingerprint(snapshot(), unbound));
  EXPECT_NE(snapshot_fingerprint_text(snapshot(), c)->find(R"("binding":null)"), std::string::npos);
}

// Pins the exact text for a bare snapshot and a default configuration. Keys are sorted at every
// level, the quote inside the event name stays escaped, and defaults are written out: apply_timing
// false, kind practice, protocol_version 2, empty rows and laps. Identity, sequence and time
// fields are absent.
TEST(SnapshotFingerprint, TextIsCanonicalJson) {
  TessilSnapshot s;
  s.snapshot_id = "x";
  s.collector_id = "y";
  s.sequence = 9;
  s.observed_at = "2026-06-14T09:30:05+00:00";
  s.source_event_name = "Ev \"1\"";
  s.native_run_id = 7;
  s.run_name = "R1";
  TessilConfiguration c;
  auto text = snapshot_fingerprint_text(s, c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"apply_timing":false,"binding":null,"observation":{"complete":true,"kind":"practice","laps":[],)"
            R"("native_run_id":7,"protocol_version":2,"rows":[],"run_name":"R1","running":false,)"
            R"("source_event_name":"Ev \"1\""},"rescan_revision":0})");

  // The added scope's binding appears in the text as a nested object with sorted keys, and its
  // paused flag and kind are spelled out.
  c.scopes.push_back(TessilEventScope{});
  c.scopes[0].bindings = {TessilBinding{7, "sess", SessionKind::Qualifying, true}};
  c.rescan_revision = 2;
  // The snapshot's own rescan_revision goes inside the observation, between protocol_version and
  // rows. The configuration's copy stays at the top level.
  s.rescan_revision = 2;
  text = snapshot_fingerprint_text(s, c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("binding":{"kind":"qualifying","native_run_id":7,"paused":true,"session_id":"sess"})"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("protocol_version":2,"rescan_revision":2,"rows")"), std::string::npos) << *text;
}

// Compares sha256 of a short input with fixed expected bytes (32 of them, the size of a
// Fingerprint). It then checks that the fingerprint equals exactly the digest of the canonical
// text.
TEST(SnapshotFingerprint, DigestIsPlainSha256) {
  auto digest = sha256("abc");
  ASSERT_TRUE(digest);
  const Fingerprint expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(*digest, expected);
  auto text = snapshot_fingerprint_text(snapshot(), configuration());
  ASSERT_TRUE(text);
  EXPECT_EQ(*sha256(*text), fingerprint(snapshot(), configuration()));
}

}  // namespace
}  // namespace tessil
