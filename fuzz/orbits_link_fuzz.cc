// What Orbits sends on a connection, read by the real connection and frame reader
// over loopback: the answer to the hello, the service directory frame, then frames
// until the reader stops, all under byte and frame budgets taken from the input.
//
// Input: a flags byte, then three u16 little-endian bounds: total bytes (170 more
// than the value), total frames (1 more than the value modulo 10,000) and largest
// payload (the value modulo total bytes + 1), then the bytes the peer sends once
// it has read the hello.
// Flags: 1 binds the connection to the loopback adapter; 2 addresses the first
// frame from the answer's server to the client's process endpoint (which is new
// for every connection, so an input cannot carry it); 4 starts a new budget
// window before each frame after the directory.

#include "loopback_peer.h"
#include "orbits/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
using fuzz::tcp;
using tessil::Endpoint;
using tessil::TessilError;
using Kind = TessilError::Kind;

constexpr std::size_t kPreamble = 7;
constexpr std::size_t kAnswerSize = 85;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::uint64_t le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void put_endpoint(std::uint8_t* at, const Endpoint& e) {
  tessil::Bytes wire;
  tessil::write_endpoint(wire, e);
  std::memcpy(at, wire.data(), wire.size());
}

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor = fuzz::loopback_acceptor(io);
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

struct Input {
  std::uint8_t flags = 0;
  tessil::NativeBounds bounds;
  std::vector<std::uint8_t> sent;  // what the peer sends after the hello
};

Input read_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  in.flags = data[0];
  in.bounds.total_bytes = 170 + le(data + 1, 2);
  in.bounds.total_frames = 1 + le(data + 3, 2) % 10'000;
  in.bounds.max_payload = le(data + 5, 2) % (in.bounds.total_bytes + 1);
  in.bounds.window = std::chrono::seconds(10);
  in.bounds.io_timeout = std::chrono::seconds(5);
  in.sent.assign(data + kPreamble, data + size);
  return in;
}

// What the peer saw of the client: its hello.
struct Seen {
  std::optional<Endpoint> client_process;
};

asio::awaitable<void> peer(tcp::acceptor& acceptor, Input& in, Seen& seen) {
  auto [ec, socket] = co_await acceptor.async_accept(fuzz::kTuple);
  if (ec) co_return;
  std::array<std::uint8_t, tessil::kHelloSize> hello{};
  if (!co_await fuzz::read_exactly(socket, hello)) co_return;
  seen.client_process = Endpoint{le(hello.data() + 9, 8), static_cast<std::uint32_t>(le(hello.data() + 17, 4)), 0};
  std::vector<std::uint8_t>& sent = in.sent;
  if ((in.flags & 2) && sent.size() >= kAnswerSize + 30) {
    const Endpoint server{le(sent.data() + 9, 8), static_cast<std::uint32_t>(le(sent.data() + 17, 4)), 0};
    put_endpoint(sent.data() + kAnswerSize + 2, *seen.client_process);
    put_endpoint(sent.data() + kAnswerSize + 16, server);
  }
  co_await fuzz::answer_and_close(socket, sent);
}

// The budgets hold whatever arrived.
void check_budgets(const tessil::NativeLink& link) {
  check(link.bytes_used <= link.bounds.total_bytes);
  check(link.frames_used <= link.bounds.total_frames);
}

void check_failure(const TessilError& e) {
  // The peer sends everything at once and closes: nothing may wait for time,
  // and the bounds and host are valid.
  check(e.is(Kind::Io) || e.is(Kind::Protocol) || e.is(Kind::ProtocolDetail) || e.is(Kind::UnsupportedOrbitsTag) ||
        e.is(Kind::Bound));
  (void)tessil::error_chain_text(e);
}

asio::awaitable<void> reader(Fixture& f, const Input& in, const Seen& seen) {
  std::optional<asio::ip::address_v4> adapter;
  if (in.flags & 1) adapter = asio::ip::address_v4::loopback();
  auto metrics = std::make_shared<tessil::LinkMetrics>();
  auto connected =
      co_await tessil::connect_native("127.0.0.1", f.acceptor.local_endpoint().port(), adapter, in.bounds, metrics);
  if (!connected) {
    check_failure(connected.error());
    co_return;
  }
  tessil::NativeLink& link = connected->link;
  const tessil::SessionRoute& route = connected->route;
  const std::vector<std::uint8_t>& sent = in.sent;
  // The directory named the answer's server, and the route the hello's client.
  check(seen.client_process.has_value());
  check(route.client == Endpoint{seen.client_process->node, seen.client_process->pid, tessil::kClientViewLocal});
  check(route.result_manager.node == le(sent.data() + 9, 8) && route.result_manager.pid == le(sent.data() + 17, 4));
  check(route.result_manager.local != 0);
  // The hello, the answer and the directory frame are what the first window paid for.
  check(link.frames_used == 1);
  check(link.bytes_used == 2 * tessil::kHelloSize + tessil::kFrameHeadSize + le(sent.data() + kAnswerSize + 59, 4));
  check_budgets(link);

  std::uint64_t frames_read = 1;
  for (;;) {
    if (in.flags & 4) tessil::reset_native_budget(link);
    const std::uint64_t bytes_before = link.bytes_used;
    const std::uint64_t frames_before = link.frames_used;
    auto frame = co_await tessil::read_raw_frame(link);
    check_budgets(link);
    // A failed read leaves its charges in place.
    check(link.bytes_used >= bytes_before && link.frames_used >= frames_before);
    if (!frame) {
      check_failure(frame.error());
      break;
    }
    ++frames_read;
    check(frame->payload.size() <= in.bounds.max_payload);
    check(link.bytes_used == bytes_before + tessil::kFrameHeadSize + frame->payload.size());
    check(link.frames_used == frames_before + 1);
  }
  const auto counted = tessil::snapshot_link_metrics(*metrics);
  check(counted.bytes_written == tessil::kHelloSize);
  check(counted.bytes_read <= sent.size());
  check(counted.frames == frames_read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPreamble) return 0;
  Fixture& f = fixture();
  Input in = read_input(data, size);
  Seen seen;
  bool finished = false;
  auto run = [&]() -> asio::awaitable<void> {
    co_await reader(f, in, seen);
    finished = true;
    boost::system::error_code ignored;
    f.acceptor.cancel(ignored);
  };
  f.io.restart();
  asio::co_spawn(f.io, peer(f.acceptor, in, seen), asio::detached);
  asio::co_spawn(f.io, run(), asio::detached);
  f.io.run();
  check(finished);
  return 0;
}
