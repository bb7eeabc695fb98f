#pragma once

// A test Orbits Remote server: a real TCP peer on 127.0.0.1 that speaks the
// hello, the frames and the view payloads with an encoder of its own (it shares
// no code with the client), so tests cross-check the client against it.
//
// It runs on its own thread and io_context. Everything public on OrbitsServer
// is thread-safe and may be called from the test thread. OrbitsPeer (one
// accepted connection) is only valid inside a hook or a with_peers() callback,
// which run on the server thread; never call OrbitsServer::with_peers or
// wait_until from inside one.
//
// Default behaviour of a connection:
//  - reads the 85-byte hello, answers with the server identity and sends the
//    service directory (one "Result Manager" module) between the process
//    endpoints;
//  - 0x8020 catalogue request: answers with the catalogue names;
//  - 0x8021 view request: records it, answers with the view's descriptor
//    (0x8021) and first batch (0x8024) from the tables set with set_view();
//    a view without a table gets a descriptor without columns and an empty batch;
//  - 0x8022 unsubscribe: answers with the 8-byte acknowledgement;
//  - anything else (heartbeat replies included) is only recorded.
// Hooks replace any of this; faults are sent through OrbitsPeer (raw bytes,
// frames with any tag or length, close after a partial frame, or simply no
// answer for a stall).
//
// Typical scripting:
//   OrbitsServer server;
//   server.set_events({{10, 0xFFFFFFFF, "Spring Meeting"}});
//   server.set_runs({{100, 10, "Race 1"}});
//   server.set_run(100, run_info_table({100, "Spring Meeting", "R"}), results_table({1, 2}),
//                  lap_times_table({{1, 1}, {2, 2}}));
//   // No answer to RunInfo requests: the client's deadline passes.
//   server.set_frame_hook([](OrbitsPeer&, const FrameSeen& f) {
//     auto request = view_request_of(f);
//     return request && request->view == "lgView_RunInfo";
//   });
//   // A change of the runs: notifications on the retained subscriptions.
//   server.set_runs({...}); server.notify("lgView_Runs");
//   // Half a frame, then the connection ends.
//   server.with_peers([](OrbitsPeer& p) {
//     Bytes f = encode_frame(0x8024, p.client(), p.result_manager(), {});
//     f.resize(20); p.send(f); p.close();
//   });
//   server.wait_until([](const ServerLog& l) { return l.closed == 1; });
// A test whose client runs on its own thread's io_context must keep that
// io_context running while it waits (see support/native_fixture.h).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace tessil::test_orbits {

using Bytes = std::vector<std::uint8_t>;

// Routing address as the server writes it: u16 local, u32 pid, u64 node.
struct WireEndpoint {
  std::uint64_t node = 0;
  std::uint32_t pid = 0;
  std::uint16_t local = 0;
  friend bool operator==(const WireEndpoint&, const WireEndpoint&) = default;
};

// Little-endian payload builder.
class WireWriter {
 public:
  // Room for a typical frame up front, so that writing one field at a time does
  // not reallocate a few times per frame.
  WireWriter() { buf_.reserve(128); }
  WireWriter& u8(std::uint8_t v);
  WireWriter& u16(std::uint16_t v);
  WireWriter& u32(std::uint32_t v);
  WireWriter& u64(std::uint64_t v);
  WireWriter& i32(std::int32_t v);
  WireWriter& i64(std::int64_t v);
  WireWriter& f64(double v);
  WireWriter& str32(std::string_view s);  // u32 length, then the bytes
  WireWriter& raw(const Bytes& b);
  WireWriter& zeros(std::size_t n);
  WireWriter& endpoint(const WireEndpoint& e);
  Bytes take() { return std::move(buf_); }
  const Bytes& bytes() const { return buf_; }

 private:
  Bytes buf_;
};

// Cell wire types.
namespace cell_type {
constexpr std::uint8_t kUInt32 = 0, kInt32 = 1, kFloat64 = 2, kText = 3, kInt64 = 4, kComposite = 5,
                       kInt64b = 6, kUInt32b = 7, kUInt32c = 8, kList = 9;
}

struct CompositeValue {
  std::uint64_t a = 0, b = 0;
  std::uint8_t c = 0, d = 0, e = 0;
};
using CellData = std::variant<std::uint32_t, std::int32_t, double, std::string, std::int64_t, CompositeValue,
                              std::vector<std::uint32_t>>;

// A cell is written in the form of its column's type; the value is converted
// where it can be (a column's type decides, so a test can send any mix).
struct Cell {
  CellData value;
  std::optional<std::string> display;  // default: the value as decimal text
  std::uint8_t flag = 0;
};
Cell u32_cell(std::uint32_t v);
Cell i32_cell(std::int32_t v);
Cell f64_cell(double v);
Cell text_cell(std::string v);
Cell i64_cell(std::int64_t v);
Cell composite_cell(CompositeValue v);
Cell list_cell(std::vector<std::uint32_t> v);

struct Column {
  std::string label;
  std::uint8_t cell_type = cell_type::kUInt32;
  std::optional<std::uint32_t> index;  // default: position in the table
};

struct Row {
  std::uint32_t key = 0;
  std::map<std::string, Cell> cells;  // by column label; a missing cell is a zero of its type
};

struct Table {
  std::vector<Column> columns;
  std::vector<Row> rows;
};

// The standard metadata and run views.
struct EventSpec {
  std::uint32_t id = 0;
  std::uint32_t parent = 0xFFFF'FFFF;  // a root event
  std::string name;
};
struct RunSpec {
  std::uint32_t id = 0;
  std::uint32_t event_id = 0;
  std::string name;
  std::uint32_t type = 2;  // 0 practice, 1 qualifying, 2 race
  std::int32_t running = 0;
  std::int32_t has_data = 1;
  std::uint32_t date_time = 0;
};
struct RunInfoSpec {
  std::uint32_t run_id = 0;
  std::string parent_event;
  std::string run_type = "R";
  std::int32_t running = 0;
  std::string run_name = "Race";
};
Table events_table(const std::vector<EventSpec>& events);
Table runs_table(const std::vector<RunSpec>& runs);
// Columns lgHeader_RunID, lgHeader_ParentEvent, lgHeader_RunType, lgHeader_IsRunning, lgHeader_Run.
Table run_info_table(const RunInfoSpec& info);
// Results rows keyed by `keys`, columns lgHeader_Pos and lgHeader_No.
Table results_table(const std::vector<std::uint32_t>& keys);
// LapTimes rows {row key, result id}, columns lgHeader_ResultID and lgHeader_Lap.
Table lap_times_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& laps);

// Payload and frame encoders, for tests that send hand-made frames.
inline constexpr std::uint16_t kServerTag = 0x050F;
Bytes encode_frame(std::uint16_t opcode, const WireEndpoint& destination, const WireEndpoint& source,
                   const Bytes& payload, std::uint16_t tag = kServerTag,
                   std::optional<std::uint32_t> length_field = std::nullopt);
Bytes encode_answer(std::uint64_t node, std::uint32_t pid);
struct DirectoryModule {
  std::uint16_t id = 0;
  std::string name;
  std::uint32_t flags_a = 0, flags_b = 0;
};
Bytes encode_directory(std::uint64_t node, std::uint32_t pid, const std::vector<DirectoryModule>& modules);
Bytes encode_catalogue(const std::vector<std::string>& names);
Bytes encode_descriptor(std::uint32_t subscription, const Table& table);
Bytes encode_batch(std::uint32_t subscription, const Table& table);
Bytes encode_ack(std::uint32_t subscription);

// What the server received.
struct HelloSeen {
  int connection = 0;
  Bytes bytes;  // all 85
  std::uint64_t node = 0;
  std::uint32_t pid = 0;
  std::string name;  // up to the first zero byte
};
struct FrameSeen {
  int connection = 0;
  std::uint16_t opcode = 0;
  WireEndpoint destination, source;
  std::uint16_t tag = 0;
  Bytes payload;
};
struct ViewRequestSeen {
  int connection = 0;
  std::uint32_t subscription = 0;
  std::string view;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view key) const;
};
// The view request carried by a received 0x8021 frame, if it is one.
std::optional<ViewRequestSeen> view_request_of(const FrameSeen& frame);

struct UnsubscribeSeen {
  int connection = 0;
  std::uint32_t subscription = 0;
};
struct ServerLog {
  int accepted = 0;  // connections accepted so far (ids 1, 2, ...)
  int closed = 0;    // connections that have ended
  std::vector<std::string> peer_addresses;  // the client's address of each accepted connection
  std::vector<HelloSeen> hellos;
  std::vector<FrameSeen> frames;  // every frame after the hello, in order
  std::vector<ViewRequestSeen> view_requests;
  std::vector<UnsubscribeSeen> unsubscribes;
  int catalogue_requests = 0;
  int heartbeat_replies = 0;
  // Frames of one opcode on one connection (0 = any connection).
  std::size_t count(std::uint16_t opcode, int connection = 0) const;
};

class OrbitsServer;

// One accepted connection; valid only on the server thread.
class OrbitsPeer {
 public:
  virtual ~OrbitsPeer() = default;
  virtual int id() const = 0;
  virtual WireEndpoint server_process() const = 0;  // {node, pid, 0}
  virtual WireEndpoint result_manager() const = 0;  // {node, pid, module}
  virtual WireEndpoint client() const = 0;          // {client node, client pid, 56}, after the hello
  virtual WireEndpoint client_process() const = 0;  // {client node, client pid, 0}
  // Queues raw bytes; they go out in order after what was queued before.
  virtual void send(Bytes bytes) = 0;
  void send_frame(std::uint16_t opcode, const WireEndpoint& dst, const WireEndpoint& src, const Bytes& payload,
                  std::uint16_t tag = kServerTag) {
    send(encode_frame(opcode, dst, src, payload, tag));
  }
  // A frame from the Result Manager to the client endpoint.
  void send_view_frame(std::uint16_t opcode, const Bytes& payload) {
    send_frame(opcode, client(), result_manager(), payload);
  }
  // A heartbeat between the process endpoints with payload u32 1.
  void send_heartbeat();
  virtual void send_answer() = 0;     // the default 85-byte answer
  virtual void send_directory() = 0;  // the default directory frame
  // Closes the connection once everything queued before has gone out.
  virtual void close() = 0;
  // The default handling of a received frame (for hooks that only add to it).
  virtual void serve(const FrameSeen& frame) = 0;
  // Open subscriptions of this connection: id -> view name.
  virtual std::map<std::uint32_t, std::string> subscriptions() const = 0;
};

// Returns true when it handled the frame; false runs the default handling.
using FrameHook = std::function<bool(OrbitsPeer&, const FrameSeen&)>;
// Runs after the hello instead of the default answer and directory.
using HandshakeHook = std::function<void(OrbitsPeer&, const HelloSeen&)>;

class OrbitsServer {
 public:
  struct Identity {
    std::uint64_t node = 0x0102'0304'0506'0708;
    std::uint32_t pid = 4321;
    std::uint16_t result_manager = 7;
  };

  OrbitsServer();
  explicit OrbitsServer(Identity identity);
  ~OrbitsServer();
  OrbitsServer(const OrbitsServer&) = delete;
  OrbitsServer& operator=(const OrbitsServer&) = delete;

  std::uint16_t port() const { return port_; }
  const Identity& identity() const { return identity_; }
  WireEndpoint result_manager() const { return {identity_.node, identity_.pid, identity_.result_manager}; }

  // The model. The catalogue starts with the five standard views.
  void set_catalogue(std::vector<std::string> names);
  void set_view(const std::string& view, std::uint32_t unique_id, Table table);
  void remove_view(const std::string& view, std::uint32_t unique_id);
  void set_events(const std::vector<EventSpec>& events) { set_view("lgView_Events", 0, events_table(events)); }
  void set_runs(const std::vector<RunSpec>& runs) { set_view("lgView_Runs", 0, runs_table(runs)); }
  // RunInfo, Results and LapTimes of one run.
  void set_run(std::uint32_t run_id, Table run_info, Table results, Table lap_times);

  // Scripting. Hooks run on the server thread.
  void set_frame_hook(FrameHook hook);
  void set_handshake(HandshakeHook hook);
  // Runs `action` on the server thread for every open connection and waits for it.
  void with_peers(const std::function<void(OrbitsPeer&)>& action);
  // A 0x8026 notification for every open subscription of `view` on every connection.
  void notify(const std::string& view);
  void send_heartbeat();
  // `count` frames of `opcode` from the Result Manager to the client, each with
  // `payload_bytes` zero bytes, on every open connection.
  void flood(std::uint16_t opcode, std::size_t count, std::size_t payload_bytes);
  void close_all();

  // Records.
  ServerLog log() const;
  // Waits until `pred` holds over the log, at most `timeout`; returns whether it held.
  bool wait_until(const std::function<bool(const ServerLog&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  int connections() const { return log().accepted; }

 private:
  class Connection;
  friend class Connection;

  void start_accept();
  FrameHook frame_hook() const;
  HandshakeHook handshake_hook() const;
  void record(const std::function<void(ServerLog&)>& change);
  const Table* find_view(const std::string& view, std::uint32_t unique_id) const;  // under mu_

  Identity identity_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  ServerLog log_;
  std::vector<std::string> catalogue_;
  std::map<std::pair<std::string, std::uint32_t>, Table> views_;
  FrameHook frame_hook_;
  HandshakeHook handshake_hook_;

  // Server thread only.
  std::vector<std::weak_ptr<Connection>> live_;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace tessil::test_orbits
