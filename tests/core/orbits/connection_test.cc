/*
 * Checks how connect_native opens a native Orbits connection. It covers the settings checks,
 * adapter binding and address order, the hello and answer handshake, and the service directory
 * that gives the route to the Result Manager. It also covers the timeouts and cancellation around
 * host lookup. Each test connects to an in-process fake server whose handshake hook can replace
 * the normal answer, then reads the shared link metrics and the server log. A slow test resolver
 * holds host lookups for a set time, so the tests can tell the connection window apart from the
 * lookup time.
 */
#include "orbits/connection.h"

#include "support/await_result.h"
#include "support/native_fixture.h"
#include "support/orbits_server.h"
#include "support/slow_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <unistd.h>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_orbits;
using asio::ip::address_v4;

// Text for assertion messages: the whole error chain, or "connected".
std::string chain(const Result<NativeConnection>& r) { return r ? std::string("connected") : error_chain_text(r.error()); }

class NativeConnectionTest : public ::testing::Test, public IoRunner {
 protected:
  // Every connect runs to completion on the fixture's event loop and counts into the same shared
  // metrics.
  Result<NativeConnection> connect(std::string host, std::uint16_t port, std::optional<address_v4> adapter = {},
                                   NativeBounds bounds = test_bounds()) {
    return run(connect_native(std::move(host), port, adapter, bounds, metrics));
  }
  Result<NativeConnection> connect_default(NativeBounds bounds = test_bounds()) {
    return connect("127.0.0.1", server.port(), std::nullopt, bounds);
  }

  OrbitsServer server;
  SharedLinkMetrics metrics = std::make_shared<LinkMetrics>();
};

TEST_F(NativeConnectionTest, HelloAnswerAndDirectoryGiveTheRoute) {
  // The route takes the Result Manager endpoint from the server identity with service 7 from the
  // directory. The client's local id is 56 and its pid is this process's.
  auto c = connect_default();
  ASSERT_TRUE(c) << chain(c);
  EXPECT_EQ(c->route.result_manager, (Endpoint{server.identity().node, server.identity().pid, 7}));
  EXPECT_EQ(c->route.client.local, 56);
  EXPECT_EQ(c->route.client.pid, static_cast<std::uint32_t>(::getpid()));

  ASSERT_TRUE(server.wait_until([](const ServerLog& l) { return l.hellos.size() == 1; }));
  const HelloSeen hello = server.log().hellos[0];
  // The hello must begin with these nine bytes, compared as given.
  const Bytes preamble{0x00, 0x00, 0x01, 0x04, 0x16, 3, 0, 0, 0};
  EXPECT_TRUE(std::equal(preamble.begin(), preamble.end(), hello.bytes.begin()));
  EXPECT_EQ(hello.node, c->route.client.node);
  EXPECT_EQ(hello.pid, c->route.client.pid);
  // The name is "QNTessil-" followed by 32 lowercase hex digits: 9 + 32 = 41 bytes.
  ASSERT_EQ(hello.name.size(), 41u);
  EXPECT_EQ(hello.name.substr(0, 9), "QNTessil-");
  EXPECT_EQ(hello.name.find_first_not_of("0123456789abcdef", 9), std::string::npos);

  // The hello and answer are no frames; the directory is one.
  const auto s = snapshot_link_metrics(*metrics);
  // Only the directory is a frame, so frames is 1. link.bytes_used is bytes written plus bytes
  // read: 85 + (85 + 63 + directory).
  const auto directory_bytes = encode_directory(1, 1, {{3, "Event Manager", 0, 0}, {7, "Result Manager", 0, 1}}).size();
  EXPECT_EQ(s.bytes_written, 85u);
  EXPECT_EQ(s.bytes_read, 85u + 63u + directory_bytes);
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.control_requests, 0u);
  EXPECT_EQ(c->link.frames_used, 1u);
  EXPECT_EQ(c->link.bytes_used, 85u + 85u + 63u + directory_bytes);
}

TEST_F(NativeConnectionTest, EachConnectionPresentsANewNameAndNodeAndTheSamePid) {
  // Two connects from one process: each gets a new name and node, while the pid stays the process
  // id.
  auto a = connect_default();
  auto b = connect_default();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(server.wait_until([](const ServerLog& l) { return l.hellos.size() == 2; }));
  const auto log = server.log();
  EXPECT_NE(log.hellos[0].name, log.hellos[1].name);
  EXPECT_NE(log.hellos[0].node, log.hellos[1].node);
  EXPECT_EQ(log.hellos[0].pid, log.hellos[1].pid);
}

TEST(ClientIdentity, NodeFromTheUuidAndTheHelloLayout) {
  // Bytes 0xA0 to 0xAF make each position show in the results.
  std::array<std::uint8_t, 16> uuid{};
  for (std::size_t i = 0; i < 16; ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto id = client_identity_from_uuid(uuid, 4242);
  EXPECT_EQ(id.name, "QNTessil-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // The node is the first eight UUID bytes read least significant first: byte 0 (0xA0) is the low
  // byte and byte 7 (0xA7) the high byte.
  EXPECT_EQ(id.node, 0xA7A6A5A4A3A2A1A0ull);
  EXPECT_EQ(id.pid, 4242u);
  EXPECT_EQ(id.local, 56);

  // With the first eight bytes all zero, the node comes out as 1 rather than 0, even though byte 8
  // is set.
  std::array<std::uint8_t, 16> zero_front{};
  zero_front[8] = 0xFF;
  EXPECT_EQ(client_identity_from_uuid(zero_front, 1).node, 1u);

  // In the hello the node's low byte sits at offset 9 and its high byte at 16, the pid starts at
  // 17, and the name starts at 21 and is followed by a zero byte.
  const auto hello = build_hello(id);
  EXPECT_EQ(hello[9], 0xA0);
  EXPECT_EQ(hello[16], 0xA7);
  EXPECT_EQ(hello[17], 4242 & 0xFF);
  EXPECT_EQ(std::string(hello.begin() + 21, hello.begin() + 21 + 41), id.name);
  EXPECT_EQ(hello[21 + 41], 0);

  id.name = std::string(70, 'x');  // a longer name is cut at 64 bytes
  const auto cut = build_hello(id);
  // A cut name runs to the end of the hello, with no zero byte after it.
  EXPECT_EQ(std::string(cut.begin() + 21, cut.end()), std::string(64, 'x'));
}

TEST_F(NativeConnectionTest, SettingsAreCheckedBeforeAnyConnection) {
  // An I/O timeout longer than the connection window makes the bounds invalid.
  NativeBounds bad = test_bounds();
  bad.io_timeout = bad.window + 1ns;
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::optional<address_v4> adapter;
    NativeBounds bounds;
    std::string text;
  };
  const Case cases[] = {
      {"blank host", "  ", server.port(), {}, test_bounds(), "Orbits host and port required"},
      {"port 0", "127.0.0.1", 0, {}, test_bounds(), "Orbits host and port required"},
      {"bounds", "127.0.0.1", server.port(), {}, bad, "invalid native bounds"},
      {"adapter 0.0.0.0", "127.0.0.1", server.port(), address_v4::any(), test_bounds(), "must be unicast"},
      {"adapter broadcast", "127.0.0.1", server.port(), address_v4::broadcast(), test_bounds(), "must be unicast"},
      {"adapter 224.0.0.1", "127.0.0.1", server.port(), asio::ip::make_address_v4("224.0.0.1"), test_bounds(),
       "must be unicast"},
      {"adapter 239.255.255.255", "127.0.0.1", server.port(), asio::ip::make_address_v4("239.255.255.255"),
       test_bounds(), "must be unicast"},
      {"IPv6-only host", "::1", server.port(), address_v4::loopback(), test_bounds(),
       "Orbits host has no IPv4 address for the selected adapter"},
  };
  for (const auto& c : cases) {
    auto r = connect(c.host, c.port, c.adapter, c.bounds);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), TessilError::Kind::Configuration) << c.name;
    EXPECT_NE(error_chain_text(r.error()).find(c.text), std::string::npos) << c.name << ": " << chain(r);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(NativeConnectionTest, UnicastEdgesPassTheAdapterCheck) {
  // Neither address is on this machine: they pass the unicast check and fail at bind.
  for (const char* a : {"223.255.255.255", "240.0.0.1"}) {
    auto r = connect("127.0.0.1", server.port(), asio::ip::make_address_v4(a));
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().kind(), TessilError::Kind::Io) << a << ": " << chain(r);
  }
}

TEST_F(NativeConnectionTest, TheSocketIsBoundToTheAdapterAddress) {
  auto r = connect("127.0.0.1", server.port(), asio::ip::make_address_v4("127.0.0.2"));
  ASSERT_TRUE(r) << chain(r);
  ASSERT_TRUE(server.wait_until([](const ServerLog& l) { return l.accepted == 1; }));
  EXPECT_EQ(server.log().peer_addresses.at(0), "127.0.0.2");
}

TEST_F(NativeConnectionTest, AdapterConnectTriesEachIPv4AddressInOrder) {
  // A port that refuses: bound once, then released.
  std::uint16_t refused_port;
  {
    // Binding port 0 takes a free port. Closing the acceptor at the end of the block leaves
    // nothing listening on it.
    asio::ip::tcp::acceptor a(io(), asio::ip::tcp::endpoint(address_v4::loopback(), 0));
    refused_port = a.local_endpoint().port();
  }
  using asio::ip::tcp;
  const tcp::endpoint refused(address_v4::loopback(), refused_port);
  const tcp::endpoint live(address_v4::loopback(), server.port());
  const tcp::endpoint v6(asio::ip::address_v6::loopback(), server.port());

  // The IPv6 endpoint is passed over for an IPv4 adapter, the refused port fails, and the live
  // endpoint connects: the addresses are tried in the given order.
  auto ok = run(connect_addresses({v6, refused, live}, address_v4::loopback()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->remote_endpoint().port(), server.port());

  // When every address fails, the result is an I/O error, and the server still saw only the one
  // connection from the first call.
  auto failed = run(connect_addresses({refused, refused}, address_v4::loopback()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TessilError::Kind::Io);
  EXPECT_EQ(server.wait_until([](const ServerLog& l) { return l.accepted == 1; }), true);
}

// A valid answer with one byte overwritten, to break a single field.
Bytes answer_with(std::size_t offset, std::uint8_t value) {
  Bytes a = encode_answer(0x0102030405060708, 4321);
  a[offset] = value;
  return a;
}

TEST_F(NativeConnectionTest, HandshakeFaultsEndTheAttempt) {
  const OrbitsServer::Identity id = server.identity();
  // The Result Manager's own endpoint, used as a wrong sender for the directory.
  const WireEndpoint rm{id.node, id.pid, id.result_manager};
  struct Case {
    const char* name;
    HandshakeHook script;
    std::string text;
  };
  // Each script replaces the server's handshake, and every fault must end the attempt with the
  // listed text.
  const Case cases[] = {
      {"answer echoes 3", [](OrbitsPeer& p, const HelloSeen&) { p.send(answer_with(5, 3)); },
       "unsupported server preamble"},
      {"answer preamble", [](OrbitsPeer& p, const HelloSeen&) { p.send(answer_with(4, 0x17)); },
       "unsupported server preamble"},
      {"node 0", [](OrbitsPeer& p, const HelloSeen&) { p.send(encode_answer(0, 7)); }, "missing server identity"},
      {"pid 0", [](OrbitsPeer& p, const HelloSeen&) { p.send(encode_answer(7, 0)); }, "missing server identity"},
      {"closed after 40 answer bytes",
       [](OrbitsPeer& p, const HelloSeen&) {
         // Sends only the first 40 bytes of the answer and closes, so the stream ends partway
         // through a read.
         Bytes a = encode_answer(1, 1);
         a.resize(40);
         p.send(a);
         p.close();
       },
       "peer closed during preamble/header/body"},
      {"heartbeat before directory",
       [](OrbitsPeer& p, const HelloSeen&) {
         // A heartbeat ahead of the directory is refused, not skipped.
         p.send_answer();
         p.send_heartbeat();
         p.send_directory();
       },
       "unexpected service directory routing"},
      {"directory to the client view endpoint",
       [](OrbitsPeer& p, const HelloSeen&) {
         p.send_answer();
         // Sent to p.client() rather than p.client_process(), the directory is refused.
         p.send_frame(0x1011, p.client(), p.server_process(),
                      encode_directory(p.server_process().node, p.server_process().pid,
                                       {{7, "Result Manager", 0, 1}}));
       },
       "unexpected service directory routing"},
      {"directory from the Result Manager",
       [rm](OrbitsPeer& p, const HelloSeen&) {
         p.send_answer();
         // Sent from the Result Manager endpoint rather than the server process.
         p.send_frame(0x1011, p.client_process(), rm, encode_directory(rm.node, rm.pid, {{7, "Result Manager", 0, 1}}));
       },
       "unexpected service directory routing"},
      {"directory with the client's tag",
       [](OrbitsPeer& p, const HelloSeen&) {
         p.send_answer();
         // The frame carries tag 0x050E where the client expects 0x050F, as the error text shows.
         p.send_frame(0x1011, p.client_process(), p.server_process(), {}, 0x050E);
       },
       "unsupported Orbits native server header tag 0x050e (expected 0x050f)"},
      {"directory flags",
       [](OrbitsPeer& p, const HelloSeen&) {
         p.send_answer();
         // The Result Manager entry's last field is 0 instead of 1, which is refused as
         // unsupported flags.
         p.send_frame(0x1011, p.client_process(), p.server_process(),
                      encode_directory(p.server_process().node, p.server_process().pid,
                                       {{7, "Result Manager", 0, 0}}));
       },
       "unsupported Result Manager flags"},
      {"directory of another process",
       [](OrbitsPeer& p, const HelloSeen&) {
         p.send_answer();
         // Node 99 in the directory differs from the node the answer gave.
         p.send_frame(0x1011, p.client_process(), p.server_process(),
                      encode_directory(99, p.server_process().pid, {{7, "Result Manager", 0, 1}}));
       },
       "directory identity differs from preamble"},
      {"directory without a Result Manager",
       [](OrbitsPeer& p, const HelloSeen&) {
         p.send_answer();
         // A directory that lists only the Event Manager gives no route.
         p.send_frame(0x1011, p.client_process(), p.server_process(),
                      encode_directory(p.server_process().node, p.server_process().pid, {{3, "Event Manager", 0, 0}}));
       },
       "Result Manager missing"},
  };
  for (const auto& c : cases) {
    server.set_handshake(c.script);
    auto r = connect_default();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(error_chain_text(r.error()).find(c.text), std::string::npos) << c.name << ": " << chain(r);
  }
}

TEST_F(NativeConnectionTest, OversizedDirectoryIsRefusedBeforeItsPayload) {
  server.set_handshake([](OrbitsPeer& p, const HelloSeen&) {
    p.send_answer();
    // The header declares a 1001-byte payload but sends none. With max_payload 1000 the header
    // alone is refused, so the client never waits for the body.
    p.send(encode_frame(0x1011, p.client_process(), p.server_process(), {}, kServerTag, 1001));
  });
  NativeBounds b = test_bounds();
  b.max_payload = 1000;
  auto r = connect_default(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "native safety bound exceeded: frame payload");
}

TEST_F(NativeConnectionTest, SilentServerTimesOutAfterTheIoTimeout) {
  // The hook sends nothing after the hello.
  server.set_handshake([](OrbitsPeer&, const HelloSeen&) {});
  const auto start = std::chrono::steady_clock::now();
  // A 150 ms I/O timeout against a 2 min window, so the attempt must end at the I/O timeout; 140
  // ms allows for clock slack.
  auto r = connect_default(test_bounds(150ms, 2min));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TessilError::Kind::Timeout);
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1min);  // the I/O timeout, not the connection window
}

TEST_F(NativeConnectionTest, DroppingTheCallClosesTheSocket) {
  server.set_handshake([](OrbitsPeer&, const HelloSeen&) {});
  using namespace asio::experimental::awaitable_operators;
  // Races the connect against a 100 ms pause. When the pause wins, the || operator cancels the
  // connect, and the server must then see the socket close.
  auto raced = run([&]() -> asio::awaitable<bool> {
    auto r = co_await (connect_native("127.0.0.1", server.port(), std::nullopt, test_bounds(), metrics) ||
                       pause(100ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  EXPECT_TRUE(server.wait_until([](const ServerLog& l) { return l.accepted == 1 && l.closed == 1; }));
}

// ---- host-name resolution: part of the connection window, dropped with the call

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  // Whole milliseconds, for timing properties and messages.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST_F(NativeConnectionTest, HostLookupCountsAgainstTheConnectionWindow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lookup;
    std::chrono::milliseconds window;
    bool connects;
  };
  // A 200 ms lookup fits a 4 s window; a 120 s lookup must be cut off at the 1 s window.
  const Case cases[] = {
      {"answered within the window", 200ms, 4000ms, true},
      {"slower than the window", 120000ms, 1000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the slow host's lookup for c.lookup and counts the lookups begun and still held.
    test::SlowResolver slow(c.lookup);
    const auto started = std::chrono::steady_clock::now();
    const int connections = server.connections();
    auto r = connect(test::slow_host("orbits"), server.port(), std::nullopt, test_bounds(500ms, c.window));
    const auto took = std::chrono::steady_clock::now() - started;
    // Read right after the connect returns: 1 means the lookup was still blocked, so the window
    // ended the call, not the resolver.
    const std::size_t still_held = slow.held();
    EXPECT_EQ(slow.begun(), 1u);
    if (c.connects) {
      EXPECT_TRUE(r) << chain(r);
      continue;
    }
    // RecordProperty stores the measured time in the test report.
    RecordProperty("lookup_timeout_ms", std::to_string(whole_ms(took)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TessilError::Kind::Timeout) << chain(r);
    EXPECT_EQ(still_held, 1u) << "the connect waited " << whole_ms(took) << " ms for the resolver";
    EXPECT_GE(took, c.window);
    EXPECT_LT(took, c.lookup);
    // The count was taken before the call, so an unchanged count shows that no connection was
    // made.
    EXPECT_EQ(server.connections(), connections);
  }
}

TEST_F(NativeConnectionTest, DroppingTheCallDuringTheHostLookupEndsItAtOnce) {
  test::SlowResolver slow(2min);
  // Abandons the connect once the lookup has begun and reports how long the abandon took.
  auto took = test::time_to_abandon_when(
      io(), connect_native(test::slow_host("orbits"), server.port(), std::nullopt, test_bounds(2000ms, 2min), metrics),
      [&] { return slow.wait_for_begun(1); });
  ASSERT_TRUE(took) << "the lookup never began";
  RecordProperty("lookup_abandon_ms", std::to_string(whole_ms(*took)));
  // A lookup still held means the call ended without waiting for the 2 min resolver.
  EXPECT_EQ(slow.held(), 1u) << "the call waited " << whole_ms(*took) << " ms for the resolver";
  EXPECT_LT(*took, 1min);
}

TEST_F(NativeConnectionTest, AnEventLoopEndingDuringTheHostLookupIsNotHeldUpByIt) {
  test::SlowResolver slow(8s);
  auto loop = std::make_unique<asio::io_context>();
  // Captures only this; the fixture's server and metrics outlive the loop.
  auto connect_once = [this]() -> asio::awaitable<void> {
    co_await connect_native(test::slow_host("orbits"), server.port(), std::nullopt, test_bounds(2000ms, 30000ms),
                            metrics);
  };
  asio::co_spawn(*loop, connect_once(), asio::detached);
  std::thread runner([&] { loop->run(); });
  ASSERT_TRUE(slow.wait_for_begun(1));
  // Stops the loop while the 8 s lookup is held, which leaves the connect coroutine suspended.
  loop->stop();
  runner.join();
  const auto started = std::chrono::steady_clock::now();
  // Destroying the io_context releases the pending connect. The lookup still being held afterwards
  // shows that this teardown did not wait for it.
  loop.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.held(), 1u) << "ending the event loop waited " << whole_ms(took) << " ms for the resolver";
}

}  // namespace
}  // namespace tessil
