/*
 * Tests the session task that owns one native connection to a test Orbits server. The task answers
 * heartbeats, absorbs or rejects idle frames, enforces frame, byte and subscription limits, and
 * serves requests from a RequestQueue. NativeSessionTest connects with connect_native and lets a
 * test arrange the NativeSessionState. It then spawns run_native_session on the IoRunner's
 * io_context and reads the failure text back from the shared LinkMetrics. NativeSessionRequestTest
 * goes through a NativeClient instead, so its requests reach the session through the queue. The
 * last test runs the session on a strand over two worker threads.
 */
#include "orbits/session.h"

#include "orbits/client.h"
#include "orbits/connection.h"
#include "support/native_fixture.h"
#include "support/native_fixture_model.h"
#include "support/orbits_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_orbits;

// A session task started directly on a connection, with its state arranged by the test.
class NativeSessionTest : public ::testing::Test, public IoRunner {
 protected:
  // The flags sit behind shared pointers so the spawned task's completion handler and the test see
  // the same values; metadata_changed is the same object the session state holds.
  struct Running {
    std::shared_ptr<RequestQueue> queue;
    std::shared_ptr<bool> ended;
    std::shared_ptr<std::atomic<bool>> metadata_changed;
  };

  Running start(const std::function<void(NativeSessionState&)>& arrange = {}, NativeBounds bounds = test_bounds()) {
    auto connection = run(connect_native("127.0.0.1", server.port(), std::nullopt, bounds, metrics));
    EXPECT_TRUE(connection);
    NativeSessionState state = new_session_state(std::move(*connection));
    // arrange runs before the spawn, so the session starts from the arranged subscriptions and
    // counters.
    if (arrange) arrange(state);
    Running r{std::make_shared<RequestQueue>(io().get_executor(), 1), std::make_shared<bool>(false),
              state.metadata_changed};
    // The completion handler ignores the exception and only marks the end; the reason for the end
    // is read from metrics by recorded_error().
    asio::co_spawn(io(), run_native_session(std::move(state), r.queue), [ended = r.ended](std::exception_ptr) {
      *ended = true;
    });
    return r;
  }

  // Arranges a session that has attempted ids 0 to 3: the metadata views 0 and 1
  // retained, 2 closed, 3 a run view still open.
  static void after_four_subscriptions(NativeSessionState& s) {
    // Id 2 has no entry, which is how a closed view looks here.
    s.subscriptions = {{0, SubscriptionState::Retained}, {1, SubscriptionState::Retained},
                       {3, SubscriptionState::Transient}};
    // With both counters at 4, id 4 and above were never requested, so a frame for id 4 counts as
    // unrequested.
    s.next_subscription_id = 4;
    s.issued_before = 4;
    // Cleared so each case can tell whether its own frame set the flag.
    s.metadata_changed->store(false);
  }

  bool ends(Running& r) { return pump_until([&] { return *r.ended; }, 3000ms); }

  // The session answers a heartbeat, so it is alive and has handled what came before.
  bool alive(Running& r) {
    const int before = server.log().heartbeat_replies;
    server.send_heartbeat();
    // Stops on either event, so a session that has ended fails at once rather than after the full
    // 3s.
    pump_until([&] { return *r.ended || server.log().heartbeat_replies > before; }, 3000ms);
    return !*r.ended;
  }

  std::string recorded_error() {
    auto errors = take_link_errors(*metrics);
    // Anything other than exactly one recorded error comes back as a count, so the text checks
    // fail on missing or extra errors.
    return errors.size() == 1 ? errors[0] : "(" + std::to_string(errors.size()) + " errors)";
  }

  OrbitsServer server;
  SharedLinkMetrics metrics = std::make_shared<LinkMetrics>();
};

TEST_F(NativeSessionTest, IdleHeartbeatIsAnsweredBetweenTheProcessEndpoints) {
  auto r = start();
  const auto before = snapshot_link_metrics(*metrics);
  ASSERT_TRUE(alive(r));
  const auto log = server.log();
  ASSERT_EQ(log.heartbeat_replies, 1);
  const FrameSeen& reply = log.frames.back();
  EXPECT_EQ(reply.opcode, 0x1000);
  EXPECT_EQ(reply.tag, 0x050E);
  EXPECT_EQ(reply.destination, (WireEndpoint{server.identity().node, server.identity().pid, 0}));
  EXPECT_EQ(reply.source.local, 0);
  EXPECT_EQ(reply.source.node, log.hellos[0].node);
  EXPECT_TRUE(reply.payload.empty());
  // The server may see the answer before the writer has counted it.
  EXPECT_TRUE(pump_until([&] { return snapshot_link_metrics(*metrics).frames - before.frames == 2; }));
  EXPECT_EQ(snapshot_link_metrics(*metrics).control_requests - before.control_requests, 1u);
}

TEST_F(NativeSessionTest, InvalidHeartbeatsEndTheSession) {
  const std::string head = "unsupported or malformed native data: invalid heartbeat routing or payload: opcode=0x1000";
  struct Case {
    const char* name;
    std::function<void(OrbitsPeer&)> send;
    std::string starts, ends;
  };
  const Case cases[] = {
      {"payload 2",
       [](OrbitsPeer& p) { p.send_frame(0x1000, p.client_process(), p.server_process(), WireWriter().u32(2).take()); },
       head, ", payload=4 bytes, prefix=[02, 00, 00, 00]"},
      {"empty payload", [](OrbitsPeer& p) { p.send_frame(0x1000, p.client_process(), p.server_process(), {}); }, head,
       ", payload=0 bytes, prefix=[]"},
      {"to the client view endpoint",
       [](OrbitsPeer& p) { p.send_frame(0x1000, p.client(), p.server_process(), WireWriter().u32(1).take()); },
       head + ", source=Endpoint { local: 0, pid: 4321, node: 72623859790382856 }, destination=Endpoint { local: 56,",
       "prefix=[01, 00, 00, 00]"},
      {"5000-byte payload",
       [](OrbitsPeer& p) { p.send_frame(0x1000, p.client_process(), p.server_process(), Bytes(5000, 0xAB)); }, head,
       ", ab] [payload truncated at 4096 bytes]"},
  };
  for (const auto& c : cases) {
    auto r = start();
    server.with_peers([&](OrbitsPeer& p) {
      // Sends only on the peer whose id equals the connection count, which is the session started
      // in this case; the peers of earlier cases are skipped.
      if (p.id() == server.connections()) c.send(p);
    });
    ASSERT_TRUE(ends(r)) << c.name;
    const auto text = recorded_error();
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << c.name << ": " << text;
    if (std::string(c.name) == "5000-byte payload") {
      const auto prefix = text.substr(text.find("prefix=["));
      // The 5000-byte payload is shown only up to 4096 bytes, and 4096 listed bytes are separated
      // by 4095 commas.
      EXPECT_EQ(std::count(prefix.begin(), prefix.end(), ','), 4095);  // 4096 bytes shown
    }
  }
}

TEST_F(NativeSessionTest, IdleFramesThatTheSessionAbsorbs) {
  struct Case {
    const char* name;
    std::function<void(OrbitsPeer&)> send;
    bool changed;
  };
  const Case cases[] = {
      {"notification of a retained view",
       [](OrbitsPeer& p) { p.send_view_frame(0x8026, WireWriter().u32(1).take()); }, true},
      {"batch of a retained view", [](OrbitsPeer& p) { p.send_view_frame(0x8024, WireWriter().u32(0).take()); },
       true},
      {"batch of a closed view", [](OrbitsPeer& p) { p.send_view_frame(0x8024, WireWriter().u32(2).take()); }, false},
      {"unknown opcode", [](OrbitsPeer& p) { p.send_view_frame(0x2000, Bytes(10, 1)); }, false},
      {"directory again",
       [](OrbitsPeer& p) { p.send_directory(); }, false},
  };
  for (const auto& c : cases) {
    auto r = start(after_four_subscriptions);
    server.with_peers([&](OrbitsPeer& p) {
      if (p.id() == server.connections()) c.send(p);
    });
    ASSERT_TRUE(alive(r)) << c.name << ": " << recorded_error();
    // Notifications and batches for the retained ids 0 and 1 set the flag; the closed id 2, the
    // unknown opcode and a second directory do not.
    EXPECT_EQ(r.metadata_changed->load(), c.changed) << c.name;
  }
}

TEST_F(NativeSessionTest, NotificationOfAPendingMetadataViewMarksTheChange) {
  auto r = start([](NativeSessionState& s) {
    // A view still pending counts as retained here, so a notification for id 0 must also set the
    // flag.
    s.subscriptions = {{0, SubscriptionState::RetainedPending}};
    s.next_subscription_id = 1;
    s.issued_before = 1;
    s.metadata_changed->store(false);
  });
  server.with_peers([](OrbitsPeer& p) { p.send_view_frame(0x8026, WireWriter().u32(0).take()); });
  ASSERT_TRUE(alive(r));
  EXPECT_TRUE(r.metadata_changed->load());
}

TEST_F(NativeSessionTest, IdleFramesThatEndTheSession) {
  const std::string malformed = "unsupported or malformed native data: ";
  struct Case {
    const char* name;
    std::function<void(OrbitsPeer&)> send;
    std::string text;  // the start of the recorded error
  };
  const Case cases[] = {
      {"unrequested subscription", [](OrbitsPeer& p) { p.send_view_frame(0x8024, WireWriter().u32(4).take()); },
       malformed + "unrequested view subscription: opcode=0x8024, subscription=4, issued_before=Some(4)"},
      {"batch of an open run view", [](OrbitsPeer& p) { p.send_view_frame(0x8024, WireWriter().u32(3).take()); },
       malformed + "unexpected idle native control frame"},
      {"retained view acknowledged", [](OrbitsPeer& p) { p.send_view_frame(0x8022, encode_ack(0)); },
       malformed + "retained metadata subscription ended"},
      {"acknowledgement with a nonzero word",
       [](OrbitsPeer& p) { p.send_view_frame(0x8022, WireWriter().u32(1).u32(0).take()); },
       malformed + "invalid unsubscribe acknowledgement"},
      {"acknowledgement with trailing bytes",
       [](OrbitsPeer& p) { p.send_view_frame(0x8022, WireWriter().u32(0).u32(0).u8(0).take()); },
       malformed + "unexpected trailing bytes"},
      {"view frame without an id", [](OrbitsPeer& p) { p.send_view_frame(0x8026, Bytes{1, 2}); },
       malformed + "truncated value"},
      {"view frame off the route",
       [](OrbitsPeer& p) { p.send_frame(0x8026, p.client(), p.server_process(), WireWriter().u32(0).take()); },
       malformed + "view response route mismatch: opcode=0x8026, source=Endpoint { local: 0, pid: 4321,"},
      {"unsupported view control", [](OrbitsPeer& p) { p.send_view_frame(0x802f, Bytes(3, 0)); },
       malformed + "unsupported view control opcode 0x802f, source=Endpoint { local: 7, pid: 4321"},
      {"catalogue off the route",
       [](OrbitsPeer& p) { p.send_frame(0x8020, p.client_process(), p.result_manager(), {}); },
       malformed + "native response route mismatch"},
      {"wrong tag", [](OrbitsPeer& p) { p.send_frame(0x2000, p.client(), p.result_manager(), {}, 0x050E); },
       "unsupported Orbits native server header tag 0x050e (expected 0x050f)"},
      {"oversized frame",
       [](OrbitsPeer& p) {
         // The declared length of 16'777'217 is one past 2^24 and trips the frame payload bound
         // before any body is read.
         p.send(encode_frame(0x2000, p.client(), p.result_manager(), {}, kServerTag, 16'777'217));
       },
       "native safety bound exceeded: frame payload"},
      {"closed in the middle of a frame",
       [](OrbitsPeer& p) {
         Bytes f = encode_frame(0x2000, p.client(), p.result_manager(), Bytes(20, 0));
         // Cutting the frame to 70 bytes and then closing makes the reader hit end of stream in
         // the middle of a frame.
         f.resize(70);
         p.send(f);
         p.close();
       },
       malformed + "peer closed during preamble/header/body"},
      {"closed", [](OrbitsPeer& p) { p.close(); }, malformed + "Orbits closed idle native connection"},
  };
  for (const auto& c : cases) {
    auto r = start(after_four_subscriptions);
    server.with_peers([&](OrbitsPeer& p) {
      if (p.id() == server.connections()) c.send(p);
    });
    ASSERT_TRUE(ends(r)) << c.name;
    const auto text = recorded_error();
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.name << ": " << text;
  }
  EXPECT_EQ(snapshot_link_metrics(*metrics).failures, std::size(cases));
  EXPECT_EQ(snapshot_link_metrics(*metrics).timeouts, 0u);
  EXPECT_TRUE(server.wait_until([&](const ServerLog& l) { return l.closed == static_cast<int>(std::size(cases)); }));
}

TEST_F(NativeSessionTest, StalledIdleFrameTimesOut) {
  auto r = start({}, test_bounds(150ms, 1000ms));
  server.with_peers([](OrbitsPeer& p) {
    Bytes f = encode_frame(0x2000, p.client(), p.result_manager(), {});
    // Only the first 30 bytes of the frame are sent, so the read stalls until the 150ms bound from
    // test_bounds ends it, which is counted both as a failure and as a timeout.
    f.resize(30);
    p.send(f);
  });
  ASSERT_TRUE(ends(r));
  EXPECT_EQ(recorded_error(), "native operation exceeded its deadline");
  const auto m = snapshot_link_metrics(*metrics);
  EXPECT_EQ(m.failures, 1u);
  EXPECT_EQ(m.timeouts, 1u);
}

TEST_F(NativeSessionTest, IdleFloodEndsTheSessionAtTheBudgets) {
  struct Case {
    const char* name;
    std::uint64_t total_frames, total_bytes;
    std::size_t count, payload;
    std::string text;
  };
  const Case cases[] = {
      {"frames", 20, 1'000'000, 21, 0, "native safety bound exceeded: total frames"},
      {"bytes", 1000, 10'000, 30, 500, "native safety bound exceeded: total bytes"},
  };
  for (const auto& c : cases) {
    NativeBounds b = test_bounds();
    b.total_frames = c.total_frames;
    b.total_bytes = c.total_bytes;
    b.max_payload = 1000;
    auto r = start({}, b);
    server.flood(0x2000, c.count, c.payload);
    ASSERT_TRUE(ends(r)) << c.name;
    EXPECT_EQ(recorded_error(), c.text) << c.name;
  }
}

TEST_F(NativeSessionTest, IdleBudgetWindowRestartsOnlyAfterTheWindowHasPassed) {
  for (bool window_passes : {false, true}) {
    auto now = std::make_shared<NativeClock::time_point>(NativeClock::now());
    NativeBounds b = test_bounds(2000ms, 30000ms);
    b.total_frames = 6;
    // The session's clock reads a time point the test controls, so the budget window can be moved
    // past without waiting.
    auto r = start([now](NativeSessionState& s) { s.link.now = [now] { return *now; }; }, b);
    const auto base = snapshot_link_metrics(*metrics).frames;
    server.flood(0x2000, 4, 0);
    // Waiting until all 4 frames are counted makes sure the clock moves only after the first flood
    // has been read.
    ASSERT_TRUE(pump_until([&] { return snapshot_link_metrics(*metrics).frames == base + 4; }));
    *now += window_passes ? 31s : 10s;
    server.flood(0x2000, 4, 0);
    if (window_passes) {
      ASSERT_TRUE(pump_until([&] { return snapshot_link_metrics(*metrics).frames == base + 8; }));
      EXPECT_FALSE(*r.ended);
    } else {
      ASSERT_TRUE(ends(r));
      EXPECT_EQ(recorded_error(), "native safety bound exceeded: total frames");
    }
  }
}

TEST_F(NativeSessionTest, ClosedQueueEndsTheTaskAndItsConnection) {
  auto r = start();
  // Closing the queue is a normal end: the task stops and closes its connection, and no failure is
  // recorded.
  r.queue->close();
  ASSERT_TRUE(ends(r));
  EXPECT_TRUE(server.wait_until([](const ServerLog& l) { return l.closed == 1; }));
  EXPECT_EQ(snapshot_link_metrics(*metrics).failures, 0u);
}

TEST_F(NativeSessionTest, SubscriptionLimits) {
  auto connection = run(connect_native("127.0.0.1", server.port(), std::nullopt, test_bounds(), metrics));
  ASSERT_TRUE(connection);
  NativeSessionState s = new_session_state(std::move(*connection));
  // Eight open subscriptions fill the active limit of test_bounds, as the expected error shows.
  for (std::uint32_t id = 0; id < 8; ++id) s.subscriptions[id] = SubscriptionState::Transient;
  s.next_subscription_id = 8;
  auto full = run(subscribe_view(s, ViewKind::RunInfo, kRace));
  ASSERT_FALSE(full);
  EXPECT_EQ(error_chain_text(full.error()), "native safety bound exceeded: active subscriptions");
  EXPECT_EQ(s.next_subscription_id, 9u);  // the refused attempt still used its id
  EXPECT_EQ(s.issued_before, 9u);

  s.subscriptions.clear();
  // UINT32_MAX is the last id value, so no further id can be handed out. Neither refused attempt
  // sends a view request to the server.
  s.next_subscription_id = 4294967295u;
  auto exhausted = run(subscribe_view(s, ViewKind::RunInfo, kRace));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(error_chain_text(exhausted.error()), "native safety bound exceeded: subscription IDs");
  EXPECT_EQ(server.log().view_requests.size(), 0u);
}

class NativeSessionRequestTest : public ::testing::Test, public IoRunner {
 protected:
  void SetUp() override { fill_meeting(server); }
  OrbitsServer server;
  NativeClient client = new_native_client("127.0.0.1", server.port(), std::nullopt, test_bounds());
};

TEST_F(NativeSessionRequestTest, HeartbeatDuringARequestIsAnsweredInsideIt) {
  server.set_frame_hook([](OrbitsPeer& p, const FrameSeen& f) {
    // The heartbeat is sent as the server sees opcode 0x8021, so it arrives while the run read is
    // still in progress.
    if (f.opcode == 0x8021) p.send_heartbeat();
    return false;
  });
  auto r = run(read_native_run(client, kRace));
  ASSERT_TRUE(r) << error_chain_text(r.error());
  const auto log = server.log();
  EXPECT_EQ(log.heartbeat_replies, 1);
  // The reply came before the unsubscribe that closed the request.
  EXPECT_EQ(log.frames[log.frames.size() - 2].opcode, 0x1000);
}

TEST_F(NativeSessionRequestTest, MetadataChangeIsSeenByTheHandle) {
  ASSERT_TRUE(run(read_native_metadata(client)));
  EXPECT_FALSE(native_session_needs_open(client));
  server.notify("lgView_Runs");
  ASSERT_TRUE(pump_until([&] { return native_session_needs_open(client); }, 3000ms));
  // The change marks the session as needing an open, but the connection itself stays open.
  EXPECT_TRUE(native_session_open(client));
  // The next metadata read clears it again on the same connection.
  ASSERT_TRUE(run(read_native_metadata(client)));
  EXPECT_FALSE(native_session_needs_open(client));
  // A single connection means the session was reused, with no reconnect.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(NativeSessionRequestTest, RequestWaitingBehindIdleTrafficIsServed) {
  ASSERT_TRUE(run(read_native_metadata(client)));
  // Notifications keep arriving while the next request is queued; both get their turn.
  server.notify("lgView_Events");
  server.notify("lgView_Runs");
  // The run request is served even though two notifications reached the session before it.
  auto r = run(read_native_run(client, kRace));
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(server.connections(), 1);
}

// The desktop runs the session on a strand over two worker threads. The idle
// session looks at the socket and only then starts to wait on it, so a frame can
// land between the two while the other worker is the one collecting socket
// events; the wait must still wake for it (Asio re-arms the socket as a wait
// starts). The server sends the next heartbeat the moment a reply reaches it, so
// rounds keep landing in that moment, and a wake-up lost once would leave the
// exchange waiting for good.
TEST(NativeSessionOnTwoThreads, AFrameThatArrivesAsTheIdleWaitBeginsIsRead) {
  // Two frames a round (the heartbeat and its reply), all inside one budget window.
  constexpr int kRounds = 4000;
  NativeBounds bounds = test_bounds();
  bounds.window = 120s;
  // 4000 rounds of 2 frames make 8000 frames, which fits the budget of 10,000 inside the 120s
  // window.
  bounds.total_frames = 10'000;
  int sent = 1;  // only the server's thread, which runs the hook, counts; declared first to outlive it
  OrbitsServer server;
  server.set_frame_hook([&](OrbitsPeer& peer, const FrameSeen& frame) {
    if (frame.opcode == 0x1000 && sent < kRounds) {
      ++sent;
      peer.send_heartbeat();
    }
    return false;
  });

  IoRunner runner;
  asio::io_context& io = runner.io();
  auto metrics = std::make_shared<LinkMetrics>();
  auto connection = runner.run(connect_native("127.0.0.1", server.port(), std::nullopt, bounds, metrics));
  ASSERT_TRUE(connection);

  // The earlier runner.run left the io_context stopped, so it has to be restarted before the
  // workers call run().
  io.restart();
  // The work guard keeps the workers' run() from returning while the session is between events.
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  // Binding the queue and the session to one strand keeps their handlers serialized across the two
  // workers.
  auto queue = std::make_shared<RequestQueue>(strand, 1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand, run_native_session(new_session_state(std::move(*connection)), queue),
                 [ended](std::exception_ptr) { ended->store(true); });
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });

  // This first heartbeat is the one that sent already counts; the hook sends each later one.
  server.send_heartbeat();
  // Each round takes well under a millisecond; the bound only ends a stalled exchange.
  server.wait_until([&](const ServerLog& l) { return l.heartbeat_replies >= kRounds; }, 120s);
  const int seen = server.log().heartbeat_replies;
  EXPECT_EQ(seen, kRounds) << "the session stopped answering after " << seen << " heartbeats";
  EXPECT_FALSE(ended->load());

  // Closing the queue is posted to the strand because the queue and the session live there.
  // Releasing the work guard lets both run() calls return once the session has ended.
  asio::post(strand, [queue] { queue->close(); });
  work.reset();
  for (auto& w : workers) w.join();
  // After the joins, the session must have ended through the closed queue.
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace tessil
