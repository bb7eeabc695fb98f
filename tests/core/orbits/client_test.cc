/*
 * Drives a native client against an in-process fake Orbits server and checks status, metadata and
 * full reads, the session they share, and the link metrics each read counts. Before each test the
 * fixture fills the fake server with a meeting and points a fresh client at its port. Each client
 * coroutine runs to completion on the IoRunner's event loop. A full read has three steps in a
 * fixed order: start it, read its RunInfo view, then finish it with the caller's verdict on that
 * view. Frame and handshake hooks on the server inject faults, and the server log records what the
 * client sent and closed.
 */
#include "orbits/client.h"

#include "support/native_fixture.h"
#include "support/native_fixture_model.h"
#include "support/orbits_server.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_orbits;

std::string text_of(const TessilError& e) { return error_chain_text(e); }

template <class T>
std::string outcome(const Result<T>& r) {
  // Used in assertion messages, so a failed read prints its whole error chain and a broken test
  // shows why.
  return r ? std::string("success") : error_chain_text(r.error());
}

class NativeClientTest : public ::testing::Test, public IoRunner {
 protected:
  // Runs before every test, so each test starts from the same meeting data; set_view and
  // set_catalogue calls in a test then replace parts of it.
  void SetUp() override { fill_meeting(server); }

  // The next request reads the bounds from the client, and invalid bounds are refused there before
  // any connect.
  void use_bounds(NativeBounds b) { client.bounds = b; }

  Result<ViewData> status(std::uint32_t run_id) { return run(read_native_run(client, run_id)); }
  Result<NativeInventory> metadata() { return run(read_native_metadata(client)); }
  // The verdict is applied to RunInfo before finish_full_read, so a refusing verdict ends the read
  // before Results or LapTimes are requested.
  Result<FullReadData> full(std::uint32_t run_id, std::function<Status(const ViewData&)> verdict) {
    // The coroutine lambda captures nothing and takes everything as parameters. Parameters are
    // copied into the coroutine frame, while captures would live in the temporary lambda object,
    // which is destroyed before run has finished the coroutine.
    return run([](NativeClient& c, std::uint32_t id,
                  std::function<Status(const ViewData&)> judge) -> asio::awaitable<Result<FullReadData>> {
      auto handle = co_await start_full_read(c, id);
      // Each step returns its error at once, so later steps never run on a failed handle.
      if (!handle) co_return handle.error();
      auto info = co_await full_read_run_info(c, *handle);
      if (!info) co_return info.error();
      co_return co_await finish_full_read(c, std::move(*handle), judge(*info));
    }(client, run_id, std::move(verdict)));
  }
  LinkMetricsSnapshot metrics() const { return snapshot_link_metrics(*client.metrics); }
  // The callback copies each peer's subscriptions out, keyed by subscription number, so the map
  // can be compared after with_peers returns.
  std::map<std::uint32_t, std::string> open_subscriptions() {
    std::map<std::uint32_t, std::string> subs;
    server.with_peers([&](OrbitsPeer& p) { subs = p.subscriptions(); });
    return subs;
  }
  // Lets the session task see what the server sent.
  bool settle(const std::function<bool()>& done) { return pump_until(done, 3000ms); }

  OrbitsServer server;
  // The client has no adapter and uses the test bounds. It connects only when a read needs it, and
  // it keeps the session in client.session between reads.
  NativeClient client = new_native_client("127.0.0.1", server.port(), std::nullopt, test_bounds());
};

// A verdict that accepts any RunInfo, for full reads that must go on to Results and LapTimes.
Status accept_all(const ViewData&) { return {}; }

TEST_F(NativeClientTest, StatusReadSubscribesRunInfoAndClosesItAgain) {
  // Two status reads share one connection and one catalogue read. Each opens its own RunInfo
  // subscription, numbered 0 and then 1, and closes it again.
  auto first = status(kRace);
  ASSERT_TRUE(first) << outcome(first);
  ASSERT_EQ(first->batch.rows.size(), 1u);
  EXPECT_EQ(first->batch.rows[0].cell("lgHeader_RunID")->as<std::uint32_t>(), kRace);

  auto second = status(kRace);
  ASSERT_TRUE(second) << outcome(second);
  // Unsubscribes can reach the server after the read returns, so the test waits for both before it
  // reads the log.
  ASSERT_TRUE(server.wait_until([](const ServerLog& l) { return l.unsubscribes.size() == 2; }));
  const auto log = server.log();
  EXPECT_EQ(log.accepted, 1);
  EXPECT_EQ(log.catalogue_requests, 1);  // the catalogue is read once per session
  ASSERT_EQ(log.view_requests.size(), 2u);
  EXPECT_EQ(log.view_requests[0].view, "lgView_RunInfo");
  EXPECT_EQ(log.view_requests[0].subscription, 0u);
  EXPECT_EQ(log.view_requests[0].param("UniqueID"), "100");
  EXPECT_EQ(log.view_requests[1].subscription, 1u);
  EXPECT_EQ(log.unsubscribes[0].subscription, 0u);
  EXPECT_EQ(log.unsubscribes[1].subscription, 1u);
  EXPECT_TRUE(open_subscriptions().empty());

  // Both RunInfo opens count in one view_opens slot, and the catalogue has a slot of its own; the
  // two reads here give two latency samples.
  const auto m = metrics();
  EXPECT_EQ(m.connection_attempts, 1u);
  EXPECT_EQ(m.connections, 1u);
  EXPECT_EQ(m.view_opens[3], 2u);
  EXPECT_EQ(m.view_opens[kCatalogueViewOpen], 1u);
  EXPECT_EQ(m.view_closes, 2u);
  EXPECT_EQ(m.latency_samples, 2u);
  EXPECT_EQ(m.failures, 0u);
  EXPECT_TRUE(native_session_open(client));
}

TEST_F(NativeClientTest, RunZeroIsRefusedWithoutConnecting) {
  // Run 0 is refused as a configuration error before any connect attempt, so client.session stays
  // empty.
  auto r = status(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "invalid Tessil configuration: native run is required");
  EXPECT_EQ(metrics().connection_attempts, 0u);
  EXPECT_FALSE(client.session);
}

TEST_F(NativeClientTest, AfterMetadataWasRequiredANewSessionMustStartWithIt) {
  // With metadata_required set, a status read is refused without connecting. Only a metadata read
  // may open the session, and after it the same session also serves status reads.
  client.metadata_required = true;
  auto refused = status(kRace);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()),
            "unsupported or malformed native data: native metadata requires refresh after reconnect");
  EXPECT_EQ(metrics().connection_attempts, 0u);

  auto inventory = metadata();
  ASSERT_TRUE(inventory) << outcome(inventory);
  EXPECT_EQ(inventory->events.size(), 2u);
  ASSERT_EQ(inventory->runs.size(), 2u);
  EXPECT_EQ(inventory->runs.at(kQualifying).kind, SessionKind::Qualifying);
  EXPECT_FALSE(native_session_needs_open(client));
  EXPECT_TRUE(status(kRace));  // the same session serves it
  EXPECT_EQ(metrics().connections, 1u);
}

TEST_F(NativeClientTest, MetadataViewsStayOpenAndAreRenewedByTheNextMetadataRead) {
  // A fresh client needs a session. After the metadata read, the Events and Runs subscriptions 0
  // and 1 stay open, while the status read's RunInfo subscription 2 is closed.
  EXPECT_TRUE(native_session_needs_open(client));
  ASSERT_TRUE(metadata());
  ASSERT_TRUE(status(kRace));
  EXPECT_EQ(open_subscriptions(), (std::map<std::uint32_t, std::string>{{0, "lgView_Events"}, {1, "lgView_Runs"}}));

  // The second metadata read closes subscriptions 0 and 1 in ascending order, and its new views
  // get 3 and 4 instead of reusing the old numbers.
  ASSERT_TRUE(metadata());
  const auto log = server.log();
  ASSERT_EQ(log.unsubscribes.size(), 3u);  // RunInfo 2, then both metadata views in ascending order
  EXPECT_EQ(log.unsubscribes[1].subscription, 0u);
  EXPECT_EQ(log.unsubscribes[2].subscription, 1u);
  EXPECT_EQ(open_subscriptions(), (std::map<std::uint32_t, std::string>{{3, "lgView_Events"}, {4, "lgView_Runs"}}));
  EXPECT_EQ(metrics().view_opens[0], 2u);
  EXPECT_EQ(metrics().view_opens[1], 2u);
}

TEST_F(NativeClientTest, RunInfoThatDoesNotConfirmTheRunEndsTheSession) {
  // Each case breaks RunInfo in one way: a duplicated row, another run id, no rows, or a RunID
  // column typed as signed 32-bit.
  Table two_rows = run_info_table({kRace, kMeeting});
  two_rows.rows.push_back(two_rows.rows.front());
  Table signed_id = run_info_table({kRace, kMeeting});
  signed_id.columns[0].cell_type = cell_type::kInt32;
  struct Case {
    const char* name;
    Table run_info;
  };
  const Case cases[] = {
      {"two rows", two_rows},
      {"another run", run_info_table({kRace + 5, kMeeting})},
      {"no rows", Table{run_info_table({kRace, kMeeting}).columns, {}}},
      {"RunID not UInt32", signed_id},
  };
  // Counts the closes the server should have seen. Each failure retires the session, so the next
  // read reconnects: four connections, three reconnects and four failures.
  int connections = 0;
  for (const auto& c : cases) {
    server.set_view("lgView_RunInfo", kRace, c.run_info);
    auto r = status(kRace);
    ++connections;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), "unsupported or malformed native data: RunInfo did not confirm requested run")
        << c.name;
    EXPECT_FALSE(client.session) << c.name;
    EXPECT_TRUE(server.wait_until([&](const ServerLog& l) { return l.closed == connections; })) << c.name;
  }
  const auto m = metrics();
  EXPECT_EQ(m.failures, 4u);
  EXPECT_EQ(m.connections, 4u);
  EXPECT_EQ(m.reconnects, 3u);
}

TEST_F(NativeClientTest, InitialViewFramesOutOfOrderFailTheRequest) {
  struct Case {
    const char* name;
    std::string view;  // the request that triggers the fault
    std::function<void(OrbitsPeer&, std::uint32_t)> fault;
    std::string text;
  };
  const Table info = run_info_table({kRace, kMeeting});
  // In each case the client's view request for c.view goes out, and the hook answers it with a bad
  // frame sequence instead of the server's normal reply.
  const Case cases[] = {
      {"batch first", "lgView_RunInfo",
       [&](OrbitsPeer& p, std::uint32_t id) { p.send_view_frame(0x8024, encode_batch(id, info)); },
       "batch precedes descriptor"},
      {"two descriptors", "lgView_RunInfo",
       [&](OrbitsPeer& p, std::uint32_t id) {
         p.send_view_frame(0x8021, encode_descriptor(id, info));
         p.send_view_frame(0x8021, encode_descriptor(id, info));
       },
       "duplicate initial descriptor"},
      {"frame of the open RunInfo view", "lgView_LapTimes",
       [&](OrbitsPeer& p, std::uint32_t) { p.send_view_frame(0x8021, encode_descriptor(0, info)); },
       "unexpected initial subscription"},
      {"descriptor with a duplicate label", "lgView_RunInfo",
       [&](OrbitsPeer& p, std::uint32_t id) {
         // Appends a copy of the first column under a new index, so the descriptor repeats a
         // label.
         Table t = info;
         t.columns.push_back(t.columns.front());
         t.columns.back().index = 99;
         p.send_view_frame(0x8021, encode_descriptor(id, t));
       },
       "duplicate column index/label"},
  };
  for (const auto& c : cases) {
    // The hook captures the loop's case by reference and is replaced on each pass. Returning true
    // stops the server from also answering normally.
    server.set_frame_hook([&](OrbitsPeer& p, const FrameSeen& f) {
      auto request = view_request_of(f);
      if (!request || request->view != c.view) return false;
      c.fault(p, request->subscription);
      return true;
    });
    auto r = full(kRace, accept_all);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(text_of(r.error()).find(c.text), std::string::npos) << c.name << ": " << text_of(r.error());
    // Every such fault also retires the session.
    EXPECT_FALSE(client.session) << c.name;
  }
}

TEST_F(NativeClientTest, NotificationForTheViewBeingOpenedIsSkipped) {
  // The extra frame, carrying subscription 0, arrives first. Returning false lets the normal reply
  // follow, and the read must still succeed.
  server.set_frame_hook([](OrbitsPeer& p, const FrameSeen& f) {
    if (f.opcode == 0x8021) p.send_view_frame(0x8026, WireWriter().u32(0).take());
    return false;
  });
  auto r = status(kRace);
  EXPECT_TRUE(r) << outcome(r);
}

TEST_F(NativeClientTest, FullReadSortsResultsOnlyForQualifying) {
  struct Case {
    std::string run_type;
    std::string sort;
  };
  // Only the exact run type "Q" sorts Results. Lower case, a doubled letter and another type all
  // send SortType 0.
  const Case cases[] = {{"Q", "1"}, {"q", "0"}, {"QQ", "0"}, {"R", "0"}};
  for (const auto& c : cases) {
    server.set_view("lgView_RunInfo", kRace, run_info_table({kRace, kMeeting, c.run_type}));
    auto r = full(kRace, accept_all);
    ASSERT_TRUE(r) << c.run_type << ": " << outcome(r);
    const auto requests = server.log().view_requests;
    // LapTimes is requested last, so Results is the second-to-last request. The log also keeps the
    // requests of earlier cases.
    const auto& results = requests[requests.size() - 2];
    ASSERT_EQ(results.view, "lgView_Results");
    EXPECT_EQ(results.params,
              (std::vector<std::pair<std::string, std::string>>{{"ClassFilter", ""}, {"SortType", c.sort},
                                                                 {"UniqueID", "100"}}))
        << c.run_type;
  }
}

TEST_F(NativeClientTest, FullReadHandsBackAllThreeViews) {
  auto r = full(kRace, accept_all);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->native_run_id, kRace);
  EXPECT_EQ(r->run_info.batch.rows.size(), 1u);
  EXPECT_EQ(r->results.batch.rows.size(), 2u);
  EXPECT_EQ(r->lap_times.batch.rows.size(), 3u);  // the selection is checked, not applied
  // One unsubscribe per view must arrive, leaving nothing open.
  ASSERT_TRUE(server.wait_until([](const ServerLog& l) { return l.unsubscribes.size() == 3; }));
  EXPECT_TRUE(open_subscriptions().empty());
  const auto m = metrics();
  EXPECT_EQ(m.view_opens[3], 1u);
  EXPECT_EQ(m.view_opens[4], 1u);
  EXPECT_EQ(m.view_opens[5], 1u);
  EXPECT_EQ(m.view_closes, 3u);
}

TEST_F(NativeClientTest, RefusedVerdictEndsTheReadBeforeResults) {
  // The verdict's error comes back with the protocol error prefix, the session is retired, and
  // only RunInfo was ever requested.
  auto r = full(kRace, [](const ViewData&) -> Status {
    return TessilError::protocol("native event differs from configured event");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "unsupported or malformed native data: native event differs from configured event");
  for (const auto& v : server.log().view_requests) EXPECT_EQ(v.view, "lgView_RunInfo");
  EXPECT_FALSE(client.session);
  EXPECT_EQ(metrics().failures, 1u);
}

TEST_F(NativeClientTest, FullReadChecksTheLapRows) {
  // results_table({1, 1}) gives two Results rows with the same key, which the full read rejects.
  server.set_view("lgView_Results", kRace, results_table({1, 1}));
  auto r = full(kRace, accept_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "unsupported or malformed native data: duplicate Results row key");
}

TEST_F(NativeClientTest, AcknowledgementOfAnotherOpenViewIsRefused) {
  server.set_frame_hook([](OrbitsPeer& p, const FrameSeen& f) {
    // Every frame with this opcode is intercepted and answered with an acknowledgement for
    // subscription 1 instead.
    if (f.opcode != 0x8022) return false;
    p.send_view_frame(0x8022, encode_ack(1));  // closing 0 while 1 and 2 are open
    return true;
  });
  auto r = full(kRace, accept_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "unsupported or malformed native data: unexpected unsubscribe acknowledgement");
}

TEST_F(NativeClientTest, ReplyPastTheDeadlineTimesOutAndRetiresTheSession) {
  // A 200 ms I/O timeout, and the hook swallows the request so no reply ever comes. The lower
  // bound of 190 ms allows for clock slack.
  use_bounds(test_bounds(200ms, 300ms));
  server.set_frame_hook([](OrbitsPeer&, const FrameSeen& f) { return f.opcode == 0x8021; });  // no answer
  const auto start = std::chrono::steady_clock::now();
  auto r = status(kRace);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TessilError::Kind::Timeout);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1min);  // the deadline, not the peer that never answers
  const auto m = metrics();
  EXPECT_EQ(m.failures, 1u);
  EXPECT_EQ(m.timeouts, 1u);
  EXPECT_FALSE(client.session);
  EXPECT_TRUE(server.wait_until([](const ServerLog& l) { return l.closed == 1; }));
}

TEST_F(NativeClientTest, EndedSessionIsRetiredAndTheNextRequestReconnects) {
  ASSERT_TRUE(status(kRace));
  server.close_all();
  // settle pumps the loop so the session task sees the close. The close is recorded as one link
  // error and one failure, and the next read reconnects.
  ASSERT_TRUE(settle([&] { return !native_session_open(client); }));
  EXPECT_TRUE(native_session_needs_open(client));
  auto errors = take_link_errors(*client.metrics);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "unsupported or malformed native data: Orbits closed idle native connection");

  auto again = status(kRace);
  ASSERT_TRUE(again) << outcome(again);
  const auto m = metrics();
  EXPECT_EQ(m.connections, 2u);
  EXPECT_EQ(m.reconnects, 1u);
  EXPECT_EQ(m.failures, 1u);
}

TEST_F(NativeClientTest, CatalogueMustOfferTheViewsOfTheRequest) {
  struct Case {
    std::vector<std::string> catalogue;
    bool metadata;
    std::string text;
  };
  // Case 1 lacks Events for a metadata read, case 2 lacks Results for a status read, and case 3
  // lists RunInfo twice.
  const Case cases[] = {
      {{"lgView_Runs", "lgView_RunInfo", "lgView_Results", "lgView_LapTimes"}, true,
       "required metadata view absent from catalogue"},
      {{"lgView_Events", "lgView_Runs", "lgView_RunInfo", "lgView_LapTimes"}, false,
       "required view absent from catalogue"},
      {{"lgView_RunInfo", "lgView_RunInfo", "lgView_Results", "lgView_LapTimes"}, false, "duplicate catalogue view"},
  };
  for (const auto& c : cases) {
    server.set_catalogue(c.catalogue);
    // Each read's error is turned into a failed Status, so both kinds of read are checked the same
    // way.
    auto r = c.metadata ? Status(metadata().error()) : Status(status(kRace).error());
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "unsupported or malformed native data: " + c.text);
  }
}

TEST_F(NativeClientTest, InvalidBoundsAreRefusedBeforeConnecting) {
  NativeBounds b = test_bounds();
  // A frame budget of zero makes the bounds invalid. The check comes before connecting, so the
  // server sees no connection.
  b.total_frames = 0;
  use_bounds(b);
  auto r = status(kRace);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "invalid Tessil configuration: invalid native bounds");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(NativeClientTest, ConnectFailureIsCountedAndLeavesNoSession) {
  // The handshake answer carries a zero identity, so the attempt is counted but no connection is.
  server.set_handshake([](OrbitsPeer& p, const HelloSeen&) { p.send(encode_answer(0, 0)); });
  auto r = status(kRace);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "unsupported or malformed native data: missing server identity");
  const auto m = metrics();
  EXPECT_EQ(m.connection_attempts, 1u);
  EXPECT_EQ(m.connections, 0u);
  EXPECT_EQ(m.failures, 1u);
  EXPECT_FALSE(client.session);
}

TEST_F(NativeClientTest, AbandonedRequestEndsTheSessionWithoutAReply) {
  server.set_frame_hook([](OrbitsPeer&, const FrameSeen& f) { return f.opcode == 0x8021; });  // no answer
  // Opening the session sends the RunInfo request and returns a pending reply. The hook swallows
  // the request, so the reply never comes.
  auto pending = run(open_native_session(client, StatusRead{kRace}));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(settle([&] { return server.log().view_requests.size() == 1; }));
  auto task = client.session->task;
  pending = TessilError::timeout();  // the requester gives up: its reply receiver is dropped
  // With the receiver gone, the session task finishes and the server sees its connection close.
  ASSERT_TRUE(settle([&] { return task->finished.load(); }));
  EXPECT_TRUE(server.wait_until([](const ServerLog& l) { return l.closed == 1; }));
  EXPECT_EQ(metrics().failures, 0u);  // nothing to count: nobody asked for the outcome
}

TEST_F(NativeClientTest, RetiringAnIdleSessionClosesItsConnection) {
  ASSERT_TRUE(status(kRace));
  auto task = client.session->task;
  // Retiring an idle session finishes its task and closes its connection without counting a
  // failure.
  run(retire_native_session(client));
  EXPECT_TRUE(task->finished);
  EXPECT_FALSE(client.session);
  EXPECT_TRUE(server.wait_until([](const ServerLog& l) { return l.closed == 1; }));
  EXPECT_EQ(metrics().failures, 0u);
}

}  // namespace
}  // namespace tessil
