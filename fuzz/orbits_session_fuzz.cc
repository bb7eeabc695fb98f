// The Orbits session driven by its peer: the real client handle and session task
// (connecting, the catalogue, view subscriptions and unsubscribes, the idle loop
// between requests) talk over loopback to a peer that answers with the test Orbits
// server's own encoders, changed as the input says.
//
// The input is read as it is needed, by both sides in turn: first the peer's model
// (catalogue, events, runs, the run views), then a list of steps (a request, a
// burst of frames to the idle session, a close, a retired session), and for every
// frame the client sends, the peer's reaction: the plain answer, or the answer
// with a heartbeat, a notification or a stray frame before or after it, another
// subscription, a flipped byte, a repeat, a cut, no answer, a close, or frames
// taken whole from the input. An input that has run out leaves a peer that
// answers plainly.
//
// Both sides run on one io_context. When nothing is ready to run there, a request
// still waiting has lost its answer: the peer closes the connection, and the
// request must then end at once, not at its deadline.

#include "orbits/client.h"
#include "support/orbits_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace wire = tessil::test_orbits;
using asio::ip::tcp;
using wire::Bytes;
using wire::WireEndpoint;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kHeartbeat = 0x1000;
constexpr std::uint16_t kCatalogue = 0x8020;
constexpr std::uint16_t kView = 0x8021;
constexpr std::uint16_t kUnsubscribe = 0x8022;
constexpr std::uint16_t kBatch = 0x8024;
constexpr std::uint16_t kNotification = 0x8026;
// Up to six steps (and the retire that ends every input): enough for any mix of
// requests, idle frames, closes and retires in a row, while an input stays a few
// milliseconds long; libFuzzer learns more from many short inputs than from a few
// long ones.
constexpr std::size_t kMaxSteps = 6;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::uint64_t le(const Bytes& b, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

WireEndpoint endpoint_at(const Bytes& b, std::size_t at) {
  return WireEndpoint{le(b, at + 6, 8), static_cast<std::uint32_t>(le(b, at + 2, 4)),
                      static_cast<std::uint16_t>(le(b, at, 2))};
}

bool retained_view(const std::string& view) { return view == "lgView_Events" || view == "lgView_Runs"; }

// What the peer serves; drawn from the input before the first step.
struct Model {
  std::vector<std::string> catalogue;
  wire::Table events;
  wire::Table runs;
  std::string run_type = "R";
  std::uint32_t run_info_offset = 0;  // a RunInfo that names another run
  wire::Table results;
  wire::Table laps;
};

Model read_model(FuzzedDataProvider& in) {
  Model m;
  m.catalogue = {"lgView_Events", "lgView_Runs", "lgView_RunInfo", "lgView_Results", "lgView_LapTimes"};
  const std::size_t dropped = in.ConsumeIntegral<std::uint8_t>() % 8;
  if (dropped >= 1 && dropped <= m.catalogue.size()) m.catalogue.erase(m.catalogue.begin() + (dropped - 1));

  std::vector<wire::EventSpec> events;
  const std::size_t event_count = 1 + in.ConsumeIntegral<std::uint8_t>() % 3;
  for (std::size_t i = 0; i < event_count; ++i) {
    const std::uint8_t parent = in.ConsumeIntegral<std::uint8_t>() % 4;
    events.push_back({static_cast<std::uint32_t>(10 + i), parent == 0 || parent > i ? 0xFFFF'FFFF : 9 + parent,
                      "Event " + std::to_string(i)});
  }
  std::vector<wire::RunSpec> runs;
  const std::size_t run_count = 1 + in.ConsumeIntegral<std::uint8_t>() % 3;
  for (std::size_t i = 0; i < run_count; ++i) {
    const std::uint8_t shape = in.ConsumeIntegral<std::uint8_t>();
    runs.push_back({static_cast<std::uint32_t>(100 + i), static_cast<std::uint32_t>(10 + shape % (event_count + 1)),
                    "Run " + std::to_string(i), static_cast<std::uint32_t>(shape / 8 % 4), shape / 32 % 2,
                    shape / 64 % 2, 0});
  }
  m.events = wire::events_table(events);
  m.runs = wire::runs_table(runs);
  const std::uint8_t run = in.ConsumeIntegral<std::uint8_t>();
  m.run_type = run % 2 ? "Q" : "R";
  m.run_info_offset = run / 2 % 8 == 7 ? 1 : 0;
  std::vector<std::uint32_t> keys;
  const std::size_t result_count = in.ConsumeIntegral<std::uint8_t>() % 4;
  for (std::size_t i = 0; i < result_count; ++i) keys.push_back(static_cast<std::uint32_t>(i + 1));
  m.results = wire::results_table(keys);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> laps;
  const std::size_t lap_count = in.ConsumeIntegral<std::uint8_t>() % 5;
  for (std::size_t i = 0; i < lap_count; ++i)
    laps.emplace_back(static_cast<std::uint32_t>(50 + i), in.ConsumeIntegral<std::uint8_t>() % 5);
  m.laps = wire::lap_times_table(laps);
  return m;
}

const WireEndpoint kServerProcess{0x0102'0304'0506'0708, 4321, 0};
const WireEndpoint kResultManager{0x0102'0304'0506'0708, 4321, 7};

// One accepted connection as the peer sees it.
struct PeerConnection {
  explicit PeerConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  WireEndpoint client;
  WireEndpoint client_process;
  std::map<std::uint32_t, std::string> open;  // subscriptions the peer has answered and not closed
  std::vector<std::uint32_t> seen;            // every subscription id the client used
  std::size_t heartbeat_replies = 0;
  bool plain = true;  // every frame so far answered plainly
  bool ended = false;
  std::array<std::uint8_t, 16384> chunk;  // what one read takes

  void end() {
    if (ended) return;
    ended = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// Acknowledges what was read at once instead of after the delay the kernel would
// allow itself: a client's small frame written before the one before it was
// acknowledged waits for that acknowledgement, and would not be there to read
// when nothing is left to run.
void quick_ack(tcp::socket& socket) {
  int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

class Peer {
 public:
  Peer(tcp::acceptor& acceptor, FuzzedDataProvider& in, const Model& model)
      : acceptor_(acceptor), in_(in), model_(model) {}

  asio::awaitable<void> accept_loop() {
    ++live_;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) break;
      // The peer's frames go out as they are written, so that what it sent is
      // there to read once nothing is left to run.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<PeerConnection>(std::move(socket));
      current_ = c;
      asio::co_spawn(acceptor_.get_executor(), serve(c), asio::detached);
    }
    --live_;
  }

  std::shared_ptr<PeerConnection> current() const {
    auto c = current_.lock();
    return c && !c->ended ? c : nullptr;
  }
  int live() const { return live_; }

  // Frames for the idle session; true when each was one the session must take
  // without ending (a heartbeat, or a notification of a retained view).
  Bytes idle_burst(std::shared_ptr<PeerConnection> c, std::size_t& heartbeats, bool& benign) {
    benign = true;
    Bytes out;
    const std::size_t count = 1 + in_.ConsumeIntegral<std::uint8_t>() % 4;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t kind = in_.ConsumeIntegral<std::uint8_t>() % 8;
      if (kind <= 2) {
        append(out, heartbeat(*c));
        ++heartbeats;
        continue;
      }
      if (kind <= 4) {
        std::optional<std::uint32_t> retained;
        for (const auto& [id, view] : c->open)
          if (retained_view(view)) retained = id;
        if (retained) {
          append(out, view_frame(*c, kNotification, notification(*retained)));
          continue;
        }
      }
      benign = false;
      if (kind == 7) {
        Bytes raw = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegral<std::uint16_t>() % 8192);
        put_routes(*c, raw);
        append(out, raw);
      } else {
        append(out, fault(*c));
      }
    }
    if (!benign) c->plain = false;
    return out;
  }

  asio::awaitable<void> send(std::shared_ptr<PeerConnection> c, Bytes bytes) { co_await send(*c, bytes); }

 private:
  static void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

  Bytes view_frame(const PeerConnection& c, std::uint16_t opcode, const Bytes& payload) const {
    return wire::encode_frame(opcode, c.client, kResultManager, payload);
  }
  Bytes heartbeat(const PeerConnection& c) const {
    return wire::encode_frame(kHeartbeat, c.client_process, kServerProcess, wire::WireWriter().u32(1).take());
  }
  static Bytes notification(std::uint32_t id) { return wire::WireWriter().u32(id).u32(0).take(); }

  std::uint32_t some_subscription(const PeerConnection& c) {
    if (!c.seen.empty() && in_.ConsumeBool())
      return c.seen[in_.ConsumeIntegralInRange<std::size_t>(0, c.seen.size() - 1)];
    return in_.ConsumeIntegral<std::uint8_t>() % 16;
  }

  // A frame the session must not take quietly, or may take only in some states.
  Bytes fault(const PeerConnection& c) {
    static constexpr std::uint16_t kOpcodes[] = {0x0003, 0x1011, kCatalogue, kView,   kUnsubscribe, 0x8023,
                                                 kBatch, 0x8025, kNotification, 0x8027, 0x802F,     0x4242};
    const std::uint8_t choice = in_.ConsumeIntegral<std::uint8_t>();
    switch (choice % 5) {
      case 0: {  // a heartbeat with the wrong payload or route
        Bytes payload = wire::WireWriter().u32(in_.ConsumeIntegral<std::uint8_t>() % 3).take();
        const WireEndpoint to = choice & 8 ? c.client : c.client_process;
        return wire::encode_frame(kHeartbeat, to, choice & 16 ? kResultManager : kServerProcess, payload);
      }
      case 1:  // a notification of any subscription
        return view_frame(c, kNotification, notification(some_subscription(c)));
      case 2: {  // an acknowledgement nobody asked for
        return view_frame(c, kUnsubscribe, wire::encode_ack(some_subscription(c)));
      }
      case 3: {  // any opcode, route and payload
        const std::uint16_t opcode = kOpcodes[in_.ConsumeIntegral<std::uint8_t>() % std::size(kOpcodes)];
        const std::uint8_t route = in_.ConsumeIntegral<std::uint8_t>();
        const WireEndpoint to = route & 1 ? c.client_process : c.client;
        const WireEndpoint from = route & 2 ? kServerProcess : kResultManager;
        Bytes payload = wire::WireWriter().u32(some_subscription(c)).take();
        const auto extra = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegral<std::uint8_t>() % 48);
        payload.insert(payload.end(), extra.begin(), extra.end());
        return wire::encode_frame(opcode, to, from, payload, route & 4 ? 0x050E : wire::kServerTag);
      }
      default: {  // a descriptor and batch of some subscription
        const std::uint32_t id = some_subscription(c);
        Bytes out = view_frame(c, kView, wire::encode_descriptor(id, model_.results));
        append(out, view_frame(c, kBatch, wire::encode_batch(id, model_.results)));
        return out;
      }
    }
  }

  const wire::Table* table_of(const std::string& view) const {
    if (view == "lgView_Events") return &model_.events;
    if (view == "lgView_Runs") return &model_.runs;
    if (view == "lgView_Results") return &model_.results;
    if (view == "lgView_LapTimes") return &model_.laps;
    return nullptr;
  }

  // The plain answer to one frame of the client, with the subscription it names.
  Bytes plain_answer(PeerConnection& c, const wire::FrameSeen& f, std::uint32_t* subscription) {
    if (f.opcode == kCatalogue) return view_frame(c, kCatalogue, wire::encode_catalogue(model_.catalogue));
    if (f.opcode == kView) {
      auto request = wire::view_request_of(f);
      if (!request) return {};
      *subscription = request->subscription;
      c.seen.push_back(request->subscription);
      c.open[request->subscription] = request->view;
      static const wire::Table kEmpty;
      wire::Table run_info;
      const wire::Table* table = &kEmpty;
      if (request->view == "lgView_RunInfo") {
        std::uint32_t unique = 0;
        if (auto u = request->param("UniqueID")) unique = static_cast<std::uint32_t>(std::strtoul(u->c_str(), nullptr, 10));
        run_info = wire::run_info_table({unique + model_.run_info_offset, "Event 0", model_.run_type, 1, "Run"});
        table = &run_info;
      } else if (const wire::Table* t = table_of(request->view)) {
        table = t;
      }
      Bytes out = view_frame(c, kView, wire::encode_descriptor(request->subscription, *table));
      append(out, view_frame(c, kBatch, wire::encode_batch(request->subscription, *table)));
      return out;
    }
    if (f.opcode == kUnsubscribe && f.payload.size() >= 8) {
      const auto id = static_cast<std::uint32_t>(le(f.payload, 4, 4));
      *subscription = id;
      c.open.erase(id);
      return view_frame(c, kUnsubscribe, wire::encode_ack(id));
    }
    return {};
  }

  // The answer as this input has it; nullopt closes the connection after `out`.
  Bytes react(PeerConnection& c, const wire::FrameSeen& f, bool& close_after) {
    std::uint32_t subscription = 0;
    Bytes answer = plain_answer(c, f, &subscription);
    const std::uint8_t reaction = in_.ConsumeIntegral<std::uint8_t>() % 16;
    if (reaction == 0) return answer;
    c.plain = false;
    Bytes out;
    switch (reaction) {
      case 1: append(out, heartbeat(c)); append(out, answer); break;
      case 2: append(out, view_frame(c, kNotification, notification(some_subscription(c)))); append(out, answer); break;
      case 3: {  // the answer, with the subscription id changed wherever it is written
        const std::uint32_t other = some_subscription(c);
        Bytes again = plain_answer(c, f, &subscription);
        for (std::size_t at = 0; at + wire_payload_offset + 8 <= again.size();) {
          const std::size_t length = le(again, at + wire_payload_offset - 4, 4);
          const std::size_t id_at = at + wire_payload_offset + (f.opcode == kUnsubscribe ? 4 : 0);
          if (f.opcode != kCatalogue && length >= 4)
            for (int i = 0; i < 4; ++i) again[id_at + i] = static_cast<std::uint8_t>(other >> (8 * i));
          at += wire_payload_offset + length;
        }
        out = std::move(again);
        break;
      }
      case 4: break;  // no answer at all
      case 5: append(out, fault(c)); append(out, answer); break;
      case 6: append(out, answer); append(out, answer); break;
      case 7: {
        out = answer;
        if (!out.empty()) out[in_.ConsumeIntegralInRange<std::size_t>(0, out.size() - 1)] ^= in_.ConsumeIntegral<std::uint8_t>() | 1;
        break;
      }
      case 8: out = answer; close_after = true; break;
      case 9: close_after = true; break;
      case 10: {
        out = answer;
        out.resize(in_.ConsumeIntegralInRange<std::size_t>(0, out.size()));
        close_after = true;
        break;
      }
      case 11: append(out, answer); append(out, view_frame(c, kNotification, notification(some_subscription(c)))); break;
      case 12: append(out, answer); append(out, heartbeat(c)); break;
      case 13: append(out, answer); append(out, fault(c)); break;
      case 14:
      case 15: {  // frames from the input instead of the answer, on this connection's routes or as they are
        out = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegral<std::uint16_t>() % 8192);
        if (reaction == 14) put_routes(c, out);
        break;
      }
    }
    return out;
  }

  static constexpr std::size_t wire_payload_offset = 63;

  // Writes this connection's endpoints into every whole frame head of `frames`:
  // the client's endpoints change with every connection, so an input cannot carry them.
  void put_routes(const PeerConnection& c, Bytes& frames) const {
    for (std::size_t at = 0; at + wire_payload_offset <= frames.size();) {
      const auto opcode = static_cast<std::uint16_t>(le(frames, at, 2));
      const bool process = opcode == kHeartbeat || opcode == 0x1011;
      Bytes head = wire::encode_frame(opcode, process ? c.client_process : c.client,
                                      process ? kServerProcess : kResultManager, {});
      std::copy(head.begin() + 2, head.begin() + 30, frames.begin() + static_cast<std::ptrdiff_t>(at) + 2);
      at += wire_payload_offset + le(frames, at + wire_payload_offset - 4, 4);
    }
  }

  asio::awaitable<void> send(PeerConnection& c, const Bytes& bytes) {
    if (bytes.empty() || c.ended) co_return;
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(bytes), kTuple);
    (void)n;
    if (ec) c.end();
  }

  // Reads until `in` holds at least `n` bytes. The peer takes whatever has arrived
  // in one call, so that a burst of frames costs one read, not two for each frame.
  static asio::awaitable<bool> fill(PeerConnection& c, Bytes& in, std::size_t n) {
    while (in.size() < n) {
      auto [ec, got] = co_await c.socket.async_read_some(asio::buffer(c.chunk), kTuple);
      if (ec) co_return false;
      quick_ack(c.socket);
      in.insert(in.end(), c.chunk.begin(), c.chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    co_return true;
  }

  static Bytes take(Bytes& in, std::size_t n) {
    Bytes out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  asio::awaitable<void> serve(std::shared_ptr<PeerConnection> c) {
    ++live_;
    Bytes in;
    if (co_await fill(*c, in, 85)) {
      const Bytes hello = take(in, 85);
      c->client = WireEndpoint{le(hello, 9, 8), static_cast<std::uint32_t>(le(hello, 17, 4)), 56};
      c->client_process = WireEndpoint{c->client.node, c->client.pid, 0};
      Bytes greeting = wire::encode_answer(kServerProcess.node, kServerProcess.pid);
      append(greeting, wire::encode_frame(0x1011, c->client_process, kServerProcess,
                                          wire::encode_directory(kServerProcess.node, kServerProcess.pid,
                                                                 {{3, "Event Manager", 0, 0},
                                                                  {kResultManager.local, "Result Manager", 0, 1}})));
      co_await send(*c, greeting);
      while (!c->ended) {
        if (!co_await fill(*c, in, 63)) break;
        const auto length = le(in, 59, 4);
        check(le(in, 32, 2) == 0x050E && length <= (1u << 20));  // what this client writes
        if (!co_await fill(*c, in, 63 + length)) break;
        const Bytes head = take(in, 63);
        wire::FrameSeen f{0, static_cast<std::uint16_t>(le(head, 0, 2)), endpoint_at(head, 2), endpoint_at(head, 16),
                          static_cast<std::uint16_t>(le(head, 32, 2)), take(in, length)};
        if (f.opcode == kHeartbeat) {
          // A reply goes between the process endpoints, without payload.
          check(f.destination == kServerProcess && f.source == c->client_process && f.payload.empty());
          ++c->heartbeat_replies;
          continue;
        }
        // Everything else goes from the client's view endpoint to the Result Manager.
        check(f.destination == kResultManager && f.source == c->client);
        bool close_after = false;
        const Bytes out = react(*c, f, close_after);
        co_await send(*c, out);
        if (close_after) c->end();
      }
    }
    c->end();
    --live_;
  }

  tcp::acceptor& acceptor_;
  FuzzedDataProvider& in_;
  const Model& model_;
  std::weak_ptr<PeerConnection> current_;
  int live_ = 0;
};

struct Fixture {
  Fixture() {
    // Asio gives each strand one mutex of a fixed pool, made the first time a
    // strand lands on its slot. Filled as sessions start, the pool grows now and
    // then over the first thousand or so inputs, and libFuzzer takes an input that
    // ends with more allocations than frees for a possible leak: it runs it again
    // and scans the whole heap. Strands enough to fill every slot spare them that.
    for (int i = 0; i < 5000; ++i) (void)asio::make_strand(io);
  }
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Runs everything that is ready, until nothing is.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
}

// Runs everything that is ready until `done` holds, waiting up to a second for
// what the client's side still holds back (its small frames wait for the
// acknowledgement of the one before).
template <class Done>
void settle_until(asio::io_context& io, Done done) {
  settle(io);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!done() && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(10));
  settle(io);
}

// Runs `task` until it has finished; a task that waits on a silent peer gets its
// connection closed, after which it must finish without waiting for any timer.
template <class Task>
void run_until_done(Fixture& f, Peer& peer, Task task) {
  bool done = false;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    co_await task();
    done = true;
  }, asio::detached);
  settle(f.io);
  if (done) return;
  auto c = peer.current();
  check(c != nullptr);
  c->end();
  settle(f.io);
  check(done);
}

void check_failure(const tessil::TessilError& e) {
  check(!e.is(tessil::TessilError::Kind::Configuration));
  (void)tessil::error_chain_text(e);
}

std::uint32_t run_id(FuzzedDataProvider& in) { return 100 + in.ConsumeIntegral<std::uint8_t>() % 4; }

}  // namespace

// An input allocates thousands of small coroutine frames and handlers, and with
// AddressSanitizer's defaults (a 256 MB quarantine, a 30-frame stack kept for every
// allocation) that bookkeeping cost more than the session's own work, and the
// quarantine kept faulting in fresh pages. 16 MB still holds the frees of dozens of
// inputs; a reproduction can ask for the full stacks through ASAN_OPTIONS, which
// overrides these.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=4"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  FuzzedDataProvider in(data, size);
  const Model model = read_model(in);
  Peer peer(f.acceptor, in, model);
  f.io.restart();
  auto work = asio::make_work_guard(f.io);
  asio::co_spawn(f.io, peer.accept_loop(), asio::detached);

  // Byte limits far above anything the peer sends, yet small: a frame head taken
  // from the input may announce megabytes, which the reader would reserve before
  // finding the peer silent. The deadlines stay long: no input waits for them,
  // since a request left without an answer has its connection closed instead.
  tessil::NativeBounds bounds;
  bounds.total_bytes = 1 << 20;
  bounds.max_payload = 1 << 16;
  bounds.window = std::chrono::seconds(30);
  tessil::NativeClient client =
      tessil::new_native_client("127.0.0.1", f.acceptor.local_endpoint().port(), std::nullopt, bounds);

  for (std::size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegral<std::uint8_t>() % 6) {
      case 0: {
        run_until_done(f, peer, [&]() -> asio::awaitable<void> {
          client.metadata_required = true;
          auto read = co_await tessil::read_native_metadata(client);
          if (!read) check_failure(read.error());
        });
        break;
      }
      case 1: {
        const std::uint32_t id = run_id(in);
        run_until_done(f, peer, [&]() -> asio::awaitable<void> {
          auto read = co_await tessil::read_native_run(client, id);
          if (!read) {
            check_failure(read.error());
            co_return;
          }
          check(read->batch.rows.size() == 1);
          auto c = peer.current();
          // A plain peer has had every run view closed again.
          if (c && c->plain)
            for (const auto& [sub, view] : c->open) check(retained_view(view));
        });
        break;
      }
      case 2: {
        const std::uint32_t id = run_id(in);
        const bool accepted = in.ConsumeIntegral<std::uint8_t>() % 4 != 0;
        run_until_done(f, peer, [&]() -> asio::awaitable<void> {
          auto handle = co_await tessil::start_full_read(client, id);
          if (!handle) {
            check_failure(handle.error());
            co_return;
          }
          auto info = co_await tessil::full_read_run_info(client, *handle);
          if (!info) {
            check_failure(info.error());
            co_return;
          }
          tessil::Status verdict;
          if (!accepted) verdict = tessil::TessilError::protocol("run refused");
          auto read = co_await tessil::finish_full_read(client, std::move(*handle), verdict);
          check(accepted || !read);
          if (!read) {
            if (accepted) check_failure(read.error());
            co_return;
          }
          check(read->native_run_id == id);
        });
        break;
      }
      case 3: {  // frames to the idle session
        auto c = peer.current();
        if (!c || !tessil::native_session_open(client)) break;
        const std::size_t replies_before = c->heartbeat_replies;
        std::size_t heartbeats = 0;
        bool benign = false;
        const bool plain = c->plain;
        Bytes burst = peer.idle_burst(c, heartbeats, benign);
        asio::co_spawn(f.io, peer.send(c, std::move(burst)), asio::detached);
        if (!benign || !plain) {
          settle(f.io);
          break;
        }
        // Heartbeats are answered and notifications absorbed: the session stays.
        settle_until(f.io, [&] { return c->ended || c->heartbeat_replies >= replies_before + heartbeats; });
        check(!c->ended && tessil::native_session_open(client));
        check(c->heartbeat_replies == replies_before + heartbeats);
        break;
      }
      case 4: {  // the peer goes away
        if (auto c = peer.current()) c->end();
        settle(f.io);
        break;
      }
      case 5: {
        run_until_done(f, peer, [&]() -> asio::awaitable<void> { co_await tessil::retire_native_session(client); });
        break;
      }
    }
  }

  run_until_done(f, peer, [&]() -> asio::awaitable<void> { co_await tessil::retire_native_session(client); });
  check(!client.session);
  // Every connection the client made has been closed by it.
  boost::system::error_code ignored;
  f.acceptor.cancel(ignored);
  work.reset();
  settle_until(f.io, [&] { return peer.live() == 0; });
  check(peer.live() == 0);
  return 0;
}
