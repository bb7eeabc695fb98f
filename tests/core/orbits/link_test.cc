/*
 * Exercises the native link that carries frames between the client and Orbits over TCP, using a
 * real loopback socket pair so the peer end can send raw bytes, send only part of a frame, or
 * stall. Each fixture test opens a link with chosen NativeBounds and runs one coroutine to
 * completion on the single io_context. It then checks the error kind and text, the link's budget
 * counters and the shared LinkMetrics. The budget counters (frames_used, bytes_used) are charged
 * before bytes move, while the metrics count only bytes that actually crossed the socket, and
 * several tests depend on that difference. A frame is a 63-byte head followed by the payload its
 * head announces.
 */
#include "orbits/link.h"

#include "support/tcp_peer.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::connect_loopback;
using test::peer_receive;
using test::peer_send;
using test::run_task;

// Endpoint fields run node, pid, local, as the fmt_endpoint check at the end of this file shows;
// frames from Orbits carry kOrbits as source and kClient as destination.
const Endpoint kOrbits{7, 4242, 3};
const Endpoint kClient{99, 1234, 56};

// Bounds used by most tests: io_timeout stays below window, which new_native_link requires (see
// the invalid-bounds test), and tests lower single fields to reach one limit at a time.
NativeBounds test_bounds() {
  NativeBounds b;
  b.total_bytes = 4096;
  b.total_frames = 10;
  b.max_payload = 1024;
  b.window = 5s;
  b.io_timeout = 2s;
  return b;
}

// A frame as Orbits sends it (tag 0x050F unless told otherwise).
Bytes orbits_frame(std::uint16_t opcode, const Bytes& payload, std::uint16_t tag = kOrbitsFrameTag,
                   std::optional<std::uint32_t> length = std::nullopt) {
  // Starts from a correctly encoded frame, then overwrites the little-endian tag at bytes 32-33
  // and, when length is given, the little-endian 4-byte length at bytes 59-62. The head can
  // therefore announce a length the appended payload does not have; 59 + 4 = 63, the head size.
  Bytes f = encode_native_frame(opcode, kClient, kOrbits, payload);
  f[32] = static_cast<std::uint8_t>(tag);
  f[33] = static_cast<std::uint8_t>(tag >> 8);
  if (length) {
    for (int i = 0; i < 4; ++i) f[59 + i] = static_cast<std::uint8_t>(*length >> (8 * i));
  }
  return f;
}

// A link over a loopback pair, with the peer socket kept for the test.
class NativeLinkTest : public ::testing::Test {
 protected:
  // Each call replaces peer_ and link_ through emplace, so the table-driven test gets a fresh
  // socket pair and zeroed counters per case; ASSERT_TRUE only ends open itself when the link is
  // refused.
  void open(const NativeBounds& bounds = test_bounds()) {
    auto pair = connect_loopback(io_);
    peer_.emplace(std::move(pair.peer));
    auto link = new_native_link(std::move(pair.client), bounds, metrics_);
    ASSERT_TRUE(link) << link.error().developer();
    link_.emplace(std::move(*link));
  }

  // run_task gives back an empty optional when the coroutine did not finish; that case becomes a
  // protocol error so callers handle a single Result type.
  Result<NativeFrame> read_frame() {
    auto r = run_task(io_, read_raw_frame(*link_));
    if (!r) return TessilError::protocol("test: read hung");
    return std::move(*r);
  }

  // Writes with kOrbits first and kClient second, the reverse of orbits_frame, as an outbound
  // frame from the client.
  Status write_frame(std::uint16_t opcode, const Bytes& payload) {
    auto r = run_task(io_, write_native_frame(*link_, opcode, kOrbits, kClient, payload));
    if (!r) return TessilError::protocol("test: write hung");
    return *r;
  }

  asio::io_context io_;
  SharedLinkMetrics metrics_ = std::make_shared<LinkMetrics>();
  std::optional<asio::ip::tcp::socket> peer_;
  std::optional<NativeLink> link_;
};

// Overloads for Status and Result<T> check the same things; ASSERT_FALSE returns from the helper,
// so kind and text are compared only when the call failed.
void expect_error(const Status& s, TessilError::Kind kind, std::string_view text) {
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), kind) << s.error().developer();
  EXPECT_EQ(s.error().text(), text);
}

template <class T>
void expect_error(const Result<T>& r, TessilError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kind) << r.error().developer();
  EXPECT_EQ(r.error().text(), text);
}

// io_timeout one nanosecond longer than the window is enough to refuse the bounds, and the refused
// link must still close the socket it was handed.
TEST_F(NativeLinkTest, InvalidBoundsRefuseTheLinkAndCloseTheStream) {
  auto pair = connect_loopback(io_);
  NativeBounds b = test_bounds();
  b.io_timeout = b.window + 1ns;
  auto link = new_native_link(std::move(pair.client), b, metrics_);
  expect_error(link, TessilError::Kind::Configuration, "invalid native bounds");
  // The client side was closed: the peer sees the end of the stream.
  char byte;
  boost::system::error_code ec;
  // With an error_code, read_some reports eof instead of throwing, which shows the client end was
  // shut rather than left open.
  pair.peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// One row of the outbound table; max_payload replaces the bound for that case only.
struct OutboundCase {
  const char* name;
  std::uint16_t opcode;
  Bytes payload;
  std::uint64_t max_payload;
  TessilError::Kind kind;  // meaningful when text is set
  const char* text;        // nullptr: the frame goes out
};

// Builds the unsubscribe shape the link accepts: a u32 that must be 0, the id, a u64 that must be
// 0, then padded or cut to size bytes. The default 16 is 4 + 4 + 8.
Bytes unsubscribe_payload(std::uint32_t first, std::uint32_t id, std::uint64_t last, std::size_t size = 16) {
  Bytes p;
  put_u32(p, first);
  put_u32(p, id);
  put_u64(p, last);
  p.resize(size, 0);
  return p;
}

TEST_F(NativeLinkTest, OutboundFramesAreCheckedBeforeAnythingIsCharged) {
  using K = TessilError::Kind;
  const OutboundCase cases[] = {
      {"view request at max payload", 0x8021, Bytes(100, 1), 100, K::Io, nullptr},
      {"view request one over", 0x8021, Bytes(101, 1), 100, K::Bound, "outbound payload"},
      {"empty catalogue request", 0x8020, {}, 100, K::Io, nullptr},
      {"heartbeat reply", 0x1000, {}, 0, K::Io, nullptr},
      {"request without payload", 0x0003, {}, 0, K::Io, nullptr},
      {"heartbeat with payload", 0x1000, Bytes(4, 0), 100, K::Protocol, "non-read outbound command"},
      {"catalogue with payload", 0x8020, Bytes(1, 0), 100, K::Protocol, "non-read outbound command"},
      {"request with payload", 0x0003, Bytes(1, 0), 100, K::Protocol, "non-read outbound command"},
      {"unsubscribe", 0x8022, unsubscribe_payload(0, 7, 0), 16, K::Io, nullptr},
      {"unsubscribe of 15 bytes", 0x8022, unsubscribe_payload(0, 7, 0, 15), 100, K::Protocol,
       "non-read outbound command"},
      {"unsubscribe of 17 bytes", 0x8022, unsubscribe_payload(0, 7, 0, 17), 100, K::Protocol,
       "non-read outbound command"},
      {"unsubscribe nonzero first word", 0x8022, unsubscribe_payload(1, 7, 0), 100, K::Protocol,
       "non-read outbound command"},
      {"unsubscribe nonzero last word", 0x8022, unsubscribe_payload(0, 7, 1), 100, K::Protocol,
       "non-read outbound command"},
      {"unsubscribe above max payload", 0x8022, unsubscribe_payload(0, 7, 0), 15, K::Bound,
       "outbound payload"},
      {"data batch", 0x8024, {}, 100, K::Protocol, "non-read outbound command"},
      {"service directory", 0x1011, {}, 100, K::Protocol, "non-read outbound command"},
  };
  // An accepted frame charges one frame and 63 + payload bytes (163 for the 100-byte view
  // request), and the peer receives exactly that many bytes. A refused frame charges nothing, and
  // nothing reaches the peer within 20 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeBounds b = test_bounds();
    b.max_payload = c.max_payload;
    open(b);
    const Status s = write_frame(c.opcode, c.payload);
    if (!c.text) {
      ASSERT_TRUE(s) << s.error().developer();
      EXPECT_EQ(link_->frames_used, 1u);
      EXPECT_EQ(link_->bytes_used, kFrameHeadSize + c.payload.size());
      EXPECT_EQ(peer_receive(*peer_, kFrameHeadSize + c.payload.size()).size(),
                kFrameHeadSize + c.payload.size());
    } else {
      expect_error(s, c.kind, c.text);
      EXPECT_EQ(link_->frames_used, 0u);
      EXPECT_EQ(link_->bytes_used, 0u);
      EXPECT_TRUE(peer_receive(*peer_, 1, 20ms).empty());
    }
  }
}

TEST_F(NativeLinkTest, UnsubscribeFrameHasTheClientHeadAndIsCounted) {
  open();
  ASSERT_TRUE(write_frame(0x8022, unsubscribe_payload(0, 7, 0)));
  // Asks for up to 200 bytes so that anything beyond 63 + 16 = 79 would show up as a wrong size.
  const Bytes got = peer_receive(*peer_, 200, 100ms);
  ASSERT_EQ(got.size(), 79u);
  EXPECT_EQ(got[0] | got[1] << 8, 0x8022);
  EXPECT_EQ(Bytes(got.begin() + 2, got.begin() + 16), [] { Bytes b; write_endpoint(b, kOrbits); return b; }());
  EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 30), [] { Bytes b; write_endpoint(b, kClient); return b; }());
  // Outbound frames carry tag 0x050E, not the tag inbound frames must carry.
  EXPECT_EQ(got[32] | got[33] << 8, 0x050E);
  EXPECT_EQ(got[59], 16);
  // Bytes 34 to 58 of the head are all zero here; byte 59 is the low byte of the payload length.
  EXPECT_EQ(Bytes(got.begin() + 34, got.begin() + 59), Bytes(25, 0));
  const auto s = snapshot_link_metrics(*metrics_);
  EXPECT_EQ(s.bytes_written, 79u);
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.control_requests, 1u);
}

TEST_F(NativeLinkTest, ViewAndCatalogueRequestsAreNotControlRequests) {
  open();
  ASSERT_TRUE(write_frame(0x8020, {}));
  ASSERT_TRUE(write_frame(0x8021, Bytes(5, 1)));
  ASSERT_TRUE(write_frame(0x1000, {}));
  const auto s = snapshot_link_metrics(*metrics_);
  EXPECT_EQ(s.frames, 3u);
  // Of these three writes only the heartbeat reply 0x1000 counts as a control request; the
  // unsubscribe test shows 0x8022 counts too.
  EXPECT_EQ(s.control_requests, 1u);
}

TEST_F(NativeLinkTest, ReadsAFrameAndCountsIt) {
  open();
  const Bytes payload{1, 2, 3, 4, 5};
  peer_send(*peer_, orbits_frame(0x8024, payload));
  auto f = read_frame();
  ASSERT_TRUE(f) << f.error().developer();
  EXPECT_EQ(f->opcode, 0x8024);
  EXPECT_EQ(f->destination, kClient);
  EXPECT_EQ(f->source, kOrbits);
  EXPECT_EQ(f->payload, payload);
  const auto s = snapshot_link_metrics(*metrics_);
  EXPECT_EQ(s.frames, 1u);
  // 63-byte head plus the 5-byte payload.
  EXPECT_EQ(s.bytes_read, 68u);
  EXPECT_EQ(s.control_requests, 0u);
}

TEST_F(NativeLinkTest, FrameBudgetCountsReadsAndWritesTogether) {
  NativeBounds b = test_bounds();
  b.total_frames = 2;
  open(b);
  peer_send(*peer_, orbits_frame(0x8024, {}));
  peer_send(*peer_, orbits_frame(0x8024, {}));
  ASSERT_TRUE(write_frame(0x8020, {}));
  ASSERT_TRUE(read_frame());
  // With total_frames 2, one write and one read use the whole budget. The third frame, though
  // already in the socket, is refused before its head is read, so bytes_used stays put and
  // bytes_read shows only the first 63.
  const auto bytes_before = link_->bytes_used;
  expect_error(read_frame(), TessilError::Kind::Bound, "total frames");
  EXPECT_EQ(link_->bytes_used, bytes_before);
  EXPECT_EQ(snapshot_link_metrics(*metrics_).bytes_read, 63u);
  expect_error(write_frame(0x8020, {}), TessilError::Kind::Bound, "total frames");
  // A new window restores the budget.
  reset_native_budget(*link_);
  EXPECT_TRUE(read_frame());
}

TEST_F(NativeLinkTest, ByteBudgetChargesHeads) {
  NativeBounds b = test_bounds();
  b.total_bytes = 170;
  b.max_payload = 100;
  open(b);
  peer_send(*peer_, orbits_frame(0x8024, Bytes(100, 9)));
  peer_send(*peer_, orbits_frame(0x8024, {}));
  auto f = read_frame();
  ASSERT_TRUE(f) << f.error().developer();
  EXPECT_EQ(f->payload.size(), 100u);
  // 63 + 100 = 163; the next head would bring it to 226, over 170, so that read is refused before
  // anything is charged.
  EXPECT_EQ(link_->bytes_used, 163u);
  expect_error(read_frame(), TessilError::Kind::Bound, "total bytes");
  EXPECT_EQ(link_->bytes_used, 163u);
  // A refused write charges nothing either.
  expect_error(run_task(io_, write_all_bounded(*link_, Bytes(8, 0))).value(), TessilError::Kind::Bound,
               "total bytes");
  EXPECT_EQ(snapshot_link_metrics(*metrics_).bytes_written, 0u);
}

TEST_F(NativeLinkTest, PayloadLengthIsCheckedBeforeThePayloadIsRead) {
  NativeBounds b = test_bounds();
  b.max_payload = 64;
  open(b);
  peer_send(*peer_, orbits_frame(0x8024, Bytes(64, 1)));
  ASSERT_TRUE(read_frame());

  // A head that announces 4 GiB: refused after the head, with no memory reserved for it.
  peer_send(*peer_, orbits_frame(0x8024, Bytes(65, 1), kOrbitsFrameTag, 0xFFFF'FFFFu));
  const auto used = link_->bytes_used;
  expect_error(read_frame(), TessilError::Kind::Bound, "frame payload");
  // The head is charged and read (63), then its announced length fails the 64-byte bound.
  // bytes_read ends at 63 + 64 + 63 = 190, and the 65 payload bytes stay unread in the socket.
  EXPECT_EQ(link_->bytes_used, used + 63);
  EXPECT_EQ(snapshot_link_metrics(*metrics_).bytes_read, 63u + 64u + 63u);
}

TEST_F(NativeLinkTest, PayloadOneAboveMaxIsRefused) {
  NativeBounds b = test_bounds();
  b.max_payload = 64;
  open(b);
  peer_send(*peer_, orbits_frame(0x8024, Bytes(65, 1)));
  expect_error(read_frame(), TessilError::Kind::Bound, "frame payload");
}

TEST_F(NativeLinkTest, WrongTagIsRefusedBeforeTheLengthIsLookedAt) {
  open();
  // Both the tag and the length are wrong, yet the error names the tag, so the tag is checked
  // first.
  peer_send(*peer_, orbits_frame(0x8024, {}, kClientFrameTag, 0xFFFF'FFFFu));
  auto f = read_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), TessilError::Kind::UnsupportedOrbitsTag);
  EXPECT_EQ(f.error().tag(), 0x050E);
  EXPECT_NE(f.error().display().find("(expected 0x050f)"), std::string::npos) << f.error().display();
}

TEST_F(NativeLinkTest, PeerClosingMidHeadKeepsTheHeadCharged) {
  open();
  const Bytes frame = orbits_frame(0x8024, {});
  peer_send(*peer_, std::span(frame).first(10));
  peer_->close();
  expect_error(read_frame(), TessilError::Kind::Protocol, "peer closed during preamble/header/body");
  // The whole 63-byte head and one frame are charged when the read starts. The metrics count only
  // the 10 bytes that arrived and no completed frame.
  EXPECT_EQ(link_->bytes_used, 63u);
  EXPECT_EQ(link_->frames_used, 1u);
  EXPECT_EQ(snapshot_link_metrics(*metrics_).bytes_read, 10u);
  EXPECT_EQ(snapshot_link_metrics(*metrics_).frames, 0u);
}

TEST_F(NativeLinkTest, PeerClosingMidPayload) {
  open();
  const Bytes frame = orbits_frame(0x8024, Bytes(50, 3));
  peer_send(*peer_, std::span(frame).first(80));
  peer_->close();
  expect_error(read_frame(), TessilError::Kind::Protocol, "peer closed during preamble/header/body");
  // 63 + 50 = 113: the announced payload is charged before it is read, although only 17 of its
  // bytes arrived.
  EXPECT_EQ(link_->bytes_used, 113u);
}

TEST_F(NativeLinkTest, StalledPeerTimesOutAtTheIoTimeoutAndLeavesNothingPending) {
  NativeBounds b = test_bounds();
  b.io_timeout = 50ms;
  b.window = 2min;  // far beyond the timeout
  open(b);
  const auto start = std::chrono::steady_clock::now();
  // Called directly rather than through read_frame so that an unfinished task shows up here as an
  // empty optional.
  auto r = run_task(io_, read_raw_frame(*link_));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // run_task returns only once no operation is left on the io_context.
  ASSERT_TRUE(r.has_value()) << "an operation was left pending";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), TessilError::Kind::Timeout);
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 30s);  // the timeout, not the stalled peer
  // The timed-out read took nothing from the stream.
  peer_send(*peer_, orbits_frame(0x8024, {7}));
  reset_native_budget(*link_);
  auto f = read_frame();
  ASSERT_TRUE(f) << f.error().developer();
  EXPECT_EQ(f->payload, Bytes{7});
}

TEST_F(NativeLinkTest, StalledPeerTimesOutAtTheWindowEndWhenThatComesFirst) {
  NativeBounds b = test_bounds();
  b.window = 2min;
  b.io_timeout = 2min;  // far beyond the window's end
  open(b);
  // Moves the window's end 30 ms ahead, long before the 2-minute I/O timeout.
  link_->window_deadline = link_->now() + 30ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task(io_, read_exact_bounded(*link_, 4));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), TessilError::Kind::Timeout);
  EXPECT_GE(elapsed, 30ms);
  EXPECT_LT(elapsed, 1min);  // the window's end, not the I/O timeout
}

TEST_F(NativeLinkTest, PastWindowEndFailsAtOnceWithoutReading) {
  open();
  peer_send(*peer_, orbits_frame(0x8024, {}));
  link_->window_deadline = link_->now() - 1ms;
  // An expired window gives a Timeout with empty text and takes none of the waiting bytes.
  expect_error(read_frame(), TessilError::Kind::Timeout, "");
  EXPECT_EQ(snapshot_link_metrics(*metrics_).bytes_read, 0u);
}

TEST_F(NativeLinkTest, AbortedReadCompletesAtOnceAndLeavesNothingPending) {
  NativeBounds b = test_bounds();
  b.window = 2min;
  b.io_timeout = 2min;  // the abort, not a deadline, ends the read
  open(b);
  // The signal is bound to the spawned coroutine's cancellation slot; the timer emits a terminal
  // cancellation after 20 ms.
  asio::cancellation_signal abort;
  std::optional<Result<NativeFrame>> got;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { got.emplace(co_await read_raw_frame(*link_)); },
      asio::bind_cancellation_slot(abort.slot(), asio::detached));
  asio::steady_timer later(io_);
  later.expires_after(20ms);
  later.async_wait([&](boost::system::error_code) { abort.emit(asio::cancellation_type::terminal); });
  // run_for returns early once the io_context runs out of work, so stopped() being true means the
  // cancelled read left no timer or socket operation behind.
  io_.run_for(1min);
  EXPECT_TRUE(io_.stopped()) << "an operation was left pending";
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST_F(NativeLinkTest, EachPieceGetsItsOwnDeadline) {
  NativeBounds b = test_bounds();
  b.io_timeout = 300ms;
  open(b);
  const Bytes frame = orbits_frame(0x8024, Bytes(20, 5));
  // Three pieces 150 ms apart: 450 ms in all, each within its own 300 ms.
  auto peer = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io_);
    std::size_t at = 0;
    // 40 + 23 = 63 bytes complete the head over two writes and the last 20 bytes are the payload,
    // each piece sent 150 ms after the one before.
    for (std::size_t piece : {40u, 23u, 20u}) {
      if (at > 0) {
        t.expires_after(150ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await asio::async_write(*peer_, asio::buffer(frame.data() + at, piece), asio::use_awaitable);
      at += piece;
    }
  };
  asio::co_spawn(io_, peer(), asio::detached);
  auto f = read_frame();
  ASSERT_TRUE(f) << f.error().developer();
  EXPECT_EQ(f->payload, Bytes(20, 5));
}

TEST_F(NativeLinkTest, FramesAlreadyThereStillLetOtherWorkRun) {
  NativeBounds b = test_bounds();
  // Budgets are raised so that 200 frames of 63 + 4 = 67 bytes, 13400 in all, fit.
  b.total_frames = 1000;
  b.total_bytes = 1 << 20;
  open(b);
  constexpr int kFrames = 200;
  Bytes all;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes f = orbits_frame(0x8024, Bytes(4, static_cast<std::uint8_t>(i)));
    all.insert(all.end(), f.begin(), f.end());
  }
  peer_send(*peer_, all);
  int read = 0;
  bool all_read = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // read counts completed frames; a failed read or a payload not matching its index ends the
        // loop with all_read still false.
        for (; read < kFrames; ++read) {
          auto f = co_await read_raw_frame(*link_);
          if (!f || f->payload != Bytes(4, static_cast<std::uint8_t>(read))) co_return;
        }
        all_read = true;
      },
      asio::detached);
  // Work that became ready while the frames were waiting in the socket.
  std::optional<int> read_when_other_work_ran;
  // Posted before run_for, so this handler is ready from the start; the count it records is how
  // many frames were read before the link yielded.
  asio::post(io_, [&] { read_when_other_work_ran = read; });
  io_.run_for(1min);
  EXPECT_TRUE(all_read);
  ASSERT_TRUE(read_when_other_work_ran.has_value());
  // Two socket calls a frame: the other work waited for at most the calls in a row.
  EXPECT_LT(*read_when_other_work_ran, kFrames);
  // At two socket calls per frame, kCallsWithoutTurn calls in a row cover at most
  // kCallsWithoutTurn / 2 frames.
  EXPECT_LE(*read_when_other_work_ran, static_cast<int>(kCallsWithoutTurn / 2));
}

TEST_F(NativeLinkTest, InjectedClockDrivesTheWindow) {
  auto now = std::make_shared<NativeClock::time_point>(NativeClock::now());
  auto pair = connect_loopback(io_);
  peer_.emplace(std::move(pair.peer));
  NativeBounds b = test_bounds();
  b.window = 10s;
  auto link = new_native_link(std::move(pair.client), b, metrics_);
  ASSERT_TRUE(link);
  link_.emplace(std::move(*link));
  // Replacing now and then calling reset_native_budget puts the window deadline on the injected
  // clock.
  link_->now = [now] { return *now; };
  reset_native_budget(*link_);
  EXPECT_EQ(link_->window_deadline, *now + 10s);
  // operation_deadline is the earlier of now + io_timeout and the window deadline: at the start it
  // is now + 2 s, but after 9 s, now + 2 s would be 11 s past the start, so the window's 10 s
  // wins.
  EXPECT_EQ(operation_deadline(*link_), *now + 2s);
  *now += 9s;
  EXPECT_EQ(operation_deadline(*link_), link_->window_deadline);
  *now += 2s;
  // The window is over: a read fails at once even though the bytes are there.
  peer_send(*peer_, orbits_frame(0x8024, {}));
  expect_error(read_frame(), TessilError::Kind::Timeout, "");
}

TEST_F(NativeLinkTest, ZeroLengthReadTakesNothing) {
  open();
  auto r = run_task(io_, read_exact_bounded(*link_, 0));
  // r holds a value when the task finished, and *r is the Result; both must be true.
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->empty());
  EXPECT_EQ(link_->bytes_used, 0u);
}

TEST(FrameHead, EndpointsAndLengthDecode) {
  const Bytes f = orbits_frame(0x8026, Bytes(12, 0));
  // The head is handed over as a fixed-size span of its 63 bytes.
  auto h = decode_frame_head(std::span<const std::uint8_t, kFrameHeadSize>(f.data(), kFrameHeadSize), 12);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->opcode, 0x8026);
  EXPECT_EQ(h->destination, kClient);
  EXPECT_EQ(h->source, kOrbits);
  EXPECT_EQ(h->payload_length, 12u);
  // Endpoint{7, 4242, 56} prints as node 7, pid 4242, local 56.
  EXPECT_EQ(fmt_endpoint(Endpoint{7, 4242, 56}), "Endpoint { local: 56, pid: 4242, node: 7 }");
}

}  // namespace
}  // namespace tessil
