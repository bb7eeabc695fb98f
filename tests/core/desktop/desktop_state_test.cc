/*
 * Tests the JSON text the desktop page polls. desktop_state_json writes every DesktopState key in
 * a fixed order, and desktop_state builds that record from the locked controller state.
 * desktop_state_text hands back the same shared text object for as long as nothing shown has
 * changed. Adapter rows and Orbits candidate rows have their own writers. The fixture files under
 * tests/fixtures/desktop_state are parsed back into DesktopState by a strict reader built from
 * need and small per-type readers, then written again, so each file must match the writer byte for
 * byte.
 */
#include "desktop/desktop_state.h"

#include "core/desktop/controller_fixture.h"
#include "desktop/controller.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessil::test {
namespace {

namespace json = boost::json;

DesktopState full_state() {
  DesktopState s;
  s.version = "1.35.2";
  s.connection = Connection{"https://quenda.example", "10.0.0.5", 50000, std::string("10.0.0.2")};
  s.collector = CollectorState::Running;
  s.orbits = ConnectionStatus::Connected;
  s.quenda = ConnectionStatus::WaitingForTessil;
  s.connection_lease = TessilConnectionLease{"owner-1", "2026-06-01T12:05:00Z", "2026-06-01T12:00:00Z",
                                             std::nullopt, std::string("1.35.1")};
  s.target = TimingTarget{"Club \"A\"", "Race", std::string("2026-06-01"), std::nullopt,
                          "Orbits Event",  RoutingStatus::Waiting, "Waiting for the event.", false};
  s.last_read = "2026-06-01T14:03:27+02:00";
  s.last_upload = std::nullopt;
  s.maintenance = true;
  s.configuration_locked = true;
  s.settings_error = std::nullopt;
  s.close_error = std::string("Details: disk full");
  s.update = Update{UpdateStatus::WaitingForEventEnd, std::string("1.36.0"), std::nullopt};
  s.recovery_ready = true;
  s.last_good_version = std::string("1.35.1");
  s.event_protected = false;
  s.collection_requested = true;
  s.diagnostics = {{"2026-06-01T14:03:27+02:00", "Tessil started."},
                   {"2026-06-01T14:03:28+02:00", "line\nwith\tcontrols\x01"}};
  return s;
}

TEST(DesktopStateJson, WritesEveryKeyInOrderWithNullsAndEnumerationStrings) {
  // Unset optionals such as last_contact_at, event_end_date and update.error come out as null
  // rather than being left out, so the set of keys is the same whatever the state holds.
  EXPECT_EQ(desktop_state_json(full_state()),
            R"({"version":"1.35.2","connection":{"server":"https://quenda.example","host":"10.0.0.5","port":50000,)"
            R"("adapter":"10.0.0.2"},"collector":"running","orbits":"connected","quenda":"waiting_for_tessil",)"
            R"("connection_lease":{"owner_id":"owner-1","expires_at":"2026-06-01T12:05:00Z",)"
            R"("server_time":"2026-06-01T12:00:00Z","last_contact_at":null,"version":"1.35.1"},)"
            R"("target":{"organization":"Club \"A\"","event":"Race","event_start_date":"2026-06-01",)"
            R"("event_end_date":null,"source_event":"Orbits Event","routing_status":"waiting",)"
            R"("routing_message":"Waiting for the event.","observe_only":false},)"
            R"("last_read":"2026-06-01T14:03:27+02:00","last_upload":null,"maintenance":true,)"
            R"("configuration_locked":true,"settings_error":null,"close_error":"Details: disk full",)"
            R"("update":{"status":"waiting_for_event_end","version":"1.36.0","error":null},)"
            R"("recovery_ready":true,"last_good_version":"1.35.1","event_protected":false,)"
            R"("collection_requested":true,"diagnostics":[{"timestamp":"2026-06-01T14:03:27+02:00",)"
            R"("message":"Tessil started."},{"timestamp":"2026-06-01T14:03:28+02:00",)"
            R"("message":"line\nwith\tcontrols\u0001"}]})");
}

TEST(DesktopStateJson, AnEmptyStateWritesNullsAndAnEmptyLog) {
  DesktopState s;
  s.version = "1.35.2";
  // Only version is set, so this shows the defaults as written: collector stopped, both links
  // idle, update idle with a null version, and event_protected true while the other flags are
  // false.
  EXPECT_EQ(desktop_state_json(s),
            R"({"version":"1.35.2","connection":null,"collector":"stopped","orbits":"idle","quenda":"idle",)"
            R"("connection_lease":null,"target":null,"last_read":null,"last_upload":null,"maintenance":false,)"
            R"("configuration_locked":false,"settings_error":null,"close_error":null,)"
            R"("update":{"status":"idle","version":null,"error":null},"recovery_ready":false,)"
            R"("last_good_version":null,"event_protected":true,"collection_requested":false,"diagnostics":[]})");
}

TEST(DesktopStateJson, EnumerationStringsFollowTheirDeclarationOrder) {
  const char* links[] = {"idle",           "connecting",       "connected",         "unavailable",
                         "unsupported_version", "token_rejected", "collector_in_use", "waiting_for_tessil"};
  // The integer casts tie each string to the enumerator's position; for example, value 6 must
  // write collector_in_use. Reordering the enumerators without reordering their names fails here.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(connection_status_name(static_cast<ConnectionStatus>(i)), links[i]);
  const char* updates[] = {"disabled",    "idle",         "checking",  "current", "available", "installing",
                           "downloading", "waiting_for_event_end", "reconnecting", "recovered", "failed"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(update_status_name(static_cast<UpdateStatus>(i)), updates[i]);
  EXPECT_EQ(collector_state_name(CollectorState::Stopping), "stopping");
  // The label is the enumerator's CamelCase spelling, distinct from the snake_case string used in
  // JSON.
  EXPECT_EQ(update_status_label(UpdateStatus::WaitingForEventEnd), "WaitingForEventEnd");
}

Ipv4AdapterEntry adapter(std::string name, const char* address, std::uint8_t prefix) {
  Ipv4AdapterEntry e;
  e.name = std::move(name);
  e.address = boost::asio::ip::make_address_v4(address);
  e.if_index = 2;
  e.non_loopback = e.address.to_bytes()[0] != 127;
  e.prefix = prefix;
  return e;
}

TEST(DesktopStateJson, AdapterRowsTellWhichAdaptersCanDiscover) {
  std::vector<Ipv4AdapterEntry> entries = {adapter("eth0", "192.168.1.20", 24), adapter("p2p", "10.1.1.1", 31),
                                           adapter("host", "10.2.2.2", 32), adapter("lo", "127.0.0.1", 8)};
  // Only the /24 adapter reports supports_discovery true. The /31 and /32 adapters and the
  // loopback one report false, and the rows keep the input order.
  EXPECT_EQ(network_adapters_json(network_adapter_rows(entries)),
            R"([{"name":"eth0","address":"192.168.1.20","prefix_len":24,"supports_discovery":true},)"
            R"({"name":"p2p","address":"10.1.1.1","prefix_len":31,"supports_discovery":false},)"
            R"({"name":"host","address":"10.2.2.2","prefix_len":32,"supports_discovery":false},)"
            R"({"name":"lo","address":"127.0.0.1","prefix_len":8,"supports_discovery":false}])");
  EXPECT_EQ(network_adapters_json({}), "[]");
}

TEST(DesktopStateJson, CandidateRowsKeepTheDiscoveryOrder) {
  std::vector<DiscoveredOrbits> replies = {
      {"Timing PC", "5.1.2", boost::asio::ip::make_address_v4("10.0.0.5"), 50000},
      {"Spare", "5.0.0", boost::asio::ip::make_address_v4("10.0.0.9"), 65535}};
  // Rows are written in the order the replies arrived, not sorted by host or name. Port 65535
  // checks that the top of the port range is written as a plain number.
  EXPECT_EQ(orbits_candidates_json(orbits_candidate_rows(replies)),
            R"([{"host":"10.0.0.5","port":50000,"name":"Timing PC","version":"5.1.2"},)"
            R"({"host":"10.0.0.9","port":65535,"name":"Spare","version":"5.0.0"}])");
  EXPECT_EQ(orbits_candidates_json({}), "[]");
}

TEST_F(ControllerTest, TheSnapshotCopiesTheStateAndComputesTheLock) {
  // A fresh controller has no connection, target, lease or timestamps, and nothing in it locks the
  // configuration.
  DesktopState fresh = desktop_state(controller_);
  EXPECT_EQ(fresh.version, "1.35.2");
  EXPECT_FALSE(fresh.connection);
  EXPECT_FALSE(fresh.target);
  EXPECT_FALSE(fresh.connection_lease);
  EXPECT_FALSE(fresh.last_read);
  EXPECT_FALSE(fresh.last_upload);
  EXPECT_FALSE(fresh.configuration_locked);
  EXPECT_TRUE(fresh.diagnostics.empty());

  {
    StateLock state = controller_.lock();
    // closing on its own is enough to set configuration_locked in the snapshot.
    state->closing = true;
    // The mirrors are shown, not the flags inside the settings.
    state->settings.maintenance = true;
    state->settings.collection_requested = true;
    push_activity(*state, "A");
  }
  DesktopState closing = desktop_state(controller_);
  EXPECT_TRUE(closing.configuration_locked);
  // Both stay false because the snapshot reads the state's own maintenance and
  // collection_requested fields, which this block left untouched.
  EXPECT_FALSE(closing.maintenance);
  EXPECT_FALSE(closing.collection_requested);
  ASSERT_EQ(closing.diagnostics.size(), 1u);

  {
    StateLock state = controller_.lock();
    state->closing = false;
    // With closing cleared, a current action other than None also locks the configuration.
    state->action = CurrentAction::Stop;
  }
  EXPECT_TRUE(desktop_state(controller_).configuration_locked);
  {
    StateLock state = controller_.lock();
    state->action = CurrentAction::None;
    // No action plus a run task that has already finished leaves the configuration unlocked, so
    // the lock follows whether the run is still going, not whether a task object exists.
    state->run_task = finished_run();
  }
  EXPECT_FALSE(desktop_state(controller_).configuration_locked);
  // The snapshot shares nothing with the controller.
  push_activity(*controller_.lock(), "B");
  EXPECT_EQ(closing.diagnostics.size(), 1u);
}

// --- The answer of `tessil_state`, kept between polls.

TEST_F(ControllerTest, TheStateAnswerIsTheSnapshotTextAfterEveryKindOfChange) {
  using Change = std::function<void(ControllerState&)>;
  // Order matters because each change is applied on top of all earlier ones. The routing_message
  // edit needs the target set one entry above, and the lock entries alternately set and clear a
  // condition so that each one changes the text again.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"connection", [](ControllerState& s) { s.connection = test_pairing().connection; }},
      {"collector", [](ControllerState& s) { s.collector = CollectorState::Running; }},
      {"orbits", [](ControllerState& s) { s.orbits = ConnectionStatus::Connected; }},
      {"quenda", [](ControllerState& s) { s.quenda = ConnectionStatus::CollectorInUse; }},
      {"lease", [](ControllerState& s) {
         s.connection_lease = TessilConnectionLease{"owner-1", "2026-06-01T12:05:00Z", "2026-06-01T12:00:00Z",
                                                    std::nullopt, std::string("1.35.1")};
       }},
      {"target", [](ControllerState& s) {
         s.target = TimingTarget{"Org", "Race", std::nullopt, std::nullopt, "Cup", RoutingStatus::Matched, "ok", false};
       }},
      {"a field inside the target", [](ControllerState& s) { s.target->routing_message = "Waiting for the event."; }},
      {"last read", [](ControllerState& s) { s.last_read = "2026-06-01T14:03:27+02:00"; }},
      {"last read again", [](ControllerState& s) { s.last_read = "2026-06-01T14:03:28+02:00"; }},
      {"last upload", [](ControllerState& s) { s.last_upload = "2026-06-01T14:03:29+02:00"; }},
      {"maintenance", [](ControllerState& s) { s.maintenance = true; }},
      {"closing locks the configuration", [](ControllerState& s) { s.closing = true; }},
      {"and unlocks it again", [](ControllerState& s) { s.closing = false; }},
      {"an action locks it", [](ControllerState& s) { s.action = CurrentAction::Stop; }},
      {"the action ends", [](ControllerState& s) { s.action = CurrentAction::None; }},
      {"a live run locks it", [&](ControllerState& s) { s.run_task = live_run(); }},
      {"settings error", [](ControllerState& s) { s.settings_error = "Could not read the saved connection."; }},
      {"close error", [](ControllerState& s) { s.close_error = "Details: disk full"; }},
      {"update status", [](ControllerState& s) { s.update.status = UpdateStatus::Downloading; }},
      {"update version", [](ControllerState& s) { s.update.version = "1.36.0"; }},
      {"recovery ready", [](ControllerState& s) { s.recovery_ready = true; }},
      {"last good version", [](ControllerState& s) { s.last_good_version = "1.35.1"; }},
      {"event protection", [](ControllerState& s) { s.event_protected = false; }},
      {"collection requested", [](ControllerState& s) { s.collection_requested = true; }},
      {"a first activity line", [](ControllerState& s) { push_activity(s, "Connected to Quenda."); }},
      {"an activity line and a link time at once",
       [](ControllerState& s) {
         push_activity(s, "Read timing data from Orbits.");
         s.last_read = "2026-06-01T14:03:30+02:00";
       }},
      {"a full log moving on", [](ControllerState& s) {
         for (int i = 0; i < 60; ++i) push_activity(s, "line " + std::to_string(i));
       }},
      {"the oldest line replaced by an equal count of lines", [](ControllerState& s) {
         // Dropping the front line and adding one keeps the log length the same, yet the text must
         // still differ; a check on the log's size alone would miss this change.
         s.activity.pop_front();
         push_activity(s, "one more");
       }},
  };
  // Before any change, the first answer must equal a freshly written snapshot.
  std::shared_ptr<const std::string> before = desktop_state_text(controller_);
  EXPECT_EQ(*before, desktop_state_json(desktop_state(controller_)));
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each change runs under a temporary lock that ends with this statement.
    change(*controller_.lock());
    std::shared_ptr<const std::string> after = desktop_state_text(controller_);
    EXPECT_EQ(*after, desktop_state_json(desktop_state(controller_)));
    // Every entry must alter the answer, and an entry whose change did not reach the text fails
    // with its name from SCOPED_TRACE.
    EXPECT_NE(*after, *before);
    before = after;
  }

  // A run that ends by itself unlocks the configuration without any write to the state.
  {
    StateLock state = controller_.lock();
    // run_task is the live run installed by the changes above. It is aborted and waited on for up
    // to five seconds, and ASSERT stops the test if it has not ended, since the check below needs
    // an ended run.
    state->run_task->task.abort();
    ASSERT_TRUE(state->run_task->task.wait_blocking(std::chrono::seconds(5)));
  }
  std::shared_ptr<const std::string> unlocked = desktop_state_text(controller_);
  // No field was written after the run ended, so the answer has to notice the finished run itself.
  // A text reused only because nothing was written would still show true.
  EXPECT_NE(unlocked->find(R"("configuration_locked":false)"), std::string::npos) << *unlocked;
  EXPECT_EQ(*unlocked, desktop_state_json(desktop_state(controller_)));
}

TEST_F(ControllerTest, AnUnchangedStateIsAnsweredWithTheTextAlreadyWritten) {
  push_activity(*controller_.lock(), "Connected to Quenda.");
  std::shared_ptr<const std::string> first = desktop_state_text(controller_);
  // EXPECT_EQ compares the shared_ptr values here, so each poll must hand back the very same text
  // object, not just equal text.
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(desktop_state_text(controller_), first);
  // Writing a value equal to the one held is no change either.
  controller_.lock()->last_read = std::nullopt;
  // orbits starts Idle on a fresh controller, so this write repeats the held value. The Connected
  // write below changes what is shown and must yield a new object.
  controller_.lock()->orbits = ConnectionStatus::Idle;
  EXPECT_EQ(desktop_state_text(controller_), first);
  controller_.lock()->orbits = ConnectionStatus::Connected;
  EXPECT_NE(desktop_state_text(controller_), first);
}

// --- The page's fixture files, read back into the C++ record and written again.

template <class T>
T need(const json::object& o, const char* key, T (*read)(const json::value&)) {
  // Looks up a required key and parses it with the given reader. A missing key throws with the
  // key's name, while a value of the wrong kind throws from the reader.
  auto it = o.find(key);
  if (it == o.end()) throw std::runtime_error(std::string("missing key ") + key);
  return read(it->value());
}

// Boost.JSON's as_string and as_bool throw on a value of another kind, which the fixture test
// reports as a failure.
std::string text(const json::value& v) { return std::string(v.as_string()); }
bool flag(const json::value& v) { return v.as_bool(); }
// null is the only spelling of an absent optional; any other non-string value throws through text.
std::optional<std::string> maybe_text(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}

// Finds the enumerator by trying the first N values in order and comparing their JSON names; for
// example, "connected" matches at i = 2 for ConnectionStatus. An unknown string throws with the
// text read.
template <class Enum, std::size_t N>
Enum enumeration(const json::value& v, std::string_view (*name)(Enum)) {
  for (std::size_t i = 0; i < N; ++i)
    if (name(static_cast<Enum>(i)) == v.as_string()) return static_cast<Enum>(i);
  throw std::runtime_error("unknown enumeration string " + text(v));
}

// Each N must equal the enumerator count. A smaller N makes the later strings unreadable, and a
// larger one casts values past the last enumerator.
ConnectionStatus link_status(const json::value& v) { return enumeration<ConnectionStatus, 8>(v, connection_status_name); }
CollectorState collector(const json::value& v) { return enumeration<CollectorState, 3>(v, collector_state_name); }
UpdateStatus update_status(const json::value& v) { return enumeration<UpdateStatus, 11>(v, update_status_name); }
RoutingStatus routing(const json::value& v) { return enumeration<RoutingStatus, 4>(v, routing_status_name); }

std::optional<Connection> connection(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  // The project's connection reader does the parsing, and an empty result becomes an exception so
  // that a malformed object is not taken for null.
  auto c = read_connection_value(v);
  if (!c) throw std::runtime_error("bad connection");
  return *c;
}

std::optional<TessilConnectionLease> lease(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  auto l = read_tessil_connection_lease(v);
  if (!l) throw std::runtime_error("bad lease");
  return *l;
}

std::optional<TimingTarget> target(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  const json::object& o = v.as_object();
  // Braced initialisation evaluates left to right, so when several keys are missing, the first one
  // in TimingTarget's field order is reported.
  return TimingTarget{need(o, "organization", text),         need(o, "event", text),
                      need(o, "event_start_date", maybe_text), need(o, "event_end_date", maybe_text),
                      need(o, "source_event", text),          need(o, "routing_status", routing),
                      need(o, "routing_message", text),       need(o, "observe_only", flag)};
}

Update update(const json::value& v) {
  const json::object& o = v.as_object();
  return Update{need(o, "status", update_status), need(o, "version", maybe_text), need(o, "error", maybe_text)};
}

std::vector<Diagnostic> diagnostics(const json::value& v) {
  std::vector<Diagnostic> out;
  for (const json::value& entry : v.as_array())
    out.push_back({need(entry.as_object(), "timestamp", text), need(entry.as_object(), "message", text)});
  return out;
}

// Every key the writer emits is required, but extra keys are not checked here. The byte comparison
// afterwards rejects them, because the writer would not reproduce them.
DesktopState read_state(const json::object& o) {
  DesktopState s;
  s.version = need(o, "version", text);
  s.connection = need(o, "connection", connection);
  s.collector = need(o, "collector", collector);
  s.orbits = need(o, "orbits", link_status);
  s.quenda = need(o, "quenda", link_status);
  s.connection_lease = need(o, "connection_lease", lease);
  s.target = need(o, "target", target);
  s.last_read = need(o, "last_read", maybe_text);
  s.last_upload = need(o, "last_upload", maybe_text);
  s.maintenance = need(o, "maintenance", flag);
  s.configuration_locked = need(o, "configuration_locked", flag);
  s.settings_error = need(o, "settings_error", maybe_text);
  s.close_error = need(o, "close_error", maybe_text);
  s.update = need(o, "update", update);
  s.recovery_ready = need(o, "recovery_ready", flag);
  s.last_good_version = need(o, "last_good_version", maybe_text);
  s.event_protected = need(o, "event_protected", flag);
  s.collection_requested = need(o, "collection_requested", flag);
  s.diagnostics = need(o, "diagnostics", diagnostics);
  return s;
}

TEST(DesktopStateJson, ThePagesFixturesAreWhatTheWriterWrites) {
  std::filesystem::path folder = std::filesystem::path(TESSIL_SOURCE_DIR) / "tests/fixtures/desktop_state";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no fixtures yet";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // Sorting gives a stable file order, since directory_iterator lists entries in no set order.
  std::sort(files.begin(), files.end());
  if (files.empty()) GTEST_SKIP() << "no fixtures yet";
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string bytes = *read_text_if_present(file);
    // A final line end is the only thing a file may add.
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    DesktopState state;
    try {
      // A parse or reader error fails only this file and moves on to the next, so one bad fixture
      // does not hide the others.
      state = read_state(json::parse(bytes).as_object());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // The comparison is exact, so a fixture must use the writer's key order, spacing and escapes,
    // with at most one trailing newline.
    EXPECT_EQ(desktop_state_json(state), bytes);
  }
}

}  // namespace
}  // namespace tessil::test
