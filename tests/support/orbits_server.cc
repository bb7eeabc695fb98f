/*
 * Test server for an Orbits-style binary protocol on loopback TCP, with the little-endian encoders
 * and table builders the tests use to shape its replies. The constructor binds an ephemeral port
 * and runs its own io_context on a private thread; each accepted socket becomes a Connection with
 * a reader coroutine (85-byte hello, then 63-byte frame headers with payloads) and a writer
 * coroutine draining an outbox. Catalogue, views, hooks and the ServerLog are shared with the test
 * thread under mu_, and every log change signals changed_ for wait_until. Calls that touch
 * connections post to the io thread and block until it has run them.
 */
#include "support/orbits_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <deque>
#include <future>

namespace tessil::test_orbits {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaited operations yield (error_code, result) tuples instead of throwing, so each loop checks
// the code and ends the connection itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------- encoding

WireWriter& WireWriter::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}
WireWriter& WireWriter::u16(std::uint16_t v) {
  // Every multi-byte value goes out little-endian, lowest byte first: u16(0x1234) appends 0x34
  // then 0x12.
  for (int i = 0; i < 2; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
WireWriter& WireWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
WireWriter& WireWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
WireWriter& WireWriter::i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
WireWriter& WireWriter::i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
WireWriter& WireWriter::f64(double v) {
  std::uint64_t bits;
  // memcpy copies the IEEE bit pattern into an integer without breaking aliasing rules; the bits
  // then go out like any u64.
  std::memcpy(&bits, &v, sizeof bits);
  return u64(bits);
}
WireWriter& WireWriter::str32(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}
WireWriter& WireWriter::raw(const Bytes& b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}
WireWriter& WireWriter::zeros(std::size_t n) {
  buf_.insert(buf_.end(), n, 0);
  return *this;
}
// Fourteen bytes: local at offset 0, pid at 2, node at 6, the same offsets endpoint_at reads back.
WireWriter& WireWriter::endpoint(const WireEndpoint& e) { return u16(e.local).u32(e.pid).u64(e.node); }

Cell u32_cell(std::uint32_t v) { return Cell{v}; }
Cell i32_cell(std::int32_t v) { return Cell{v}; }
Cell f64_cell(double v) { return Cell{v}; }
Cell text_cell(std::string v) { return Cell{std::move(v)}; }
Cell i64_cell(std::int64_t v) { return Cell{v}; }
Cell composite_cell(CompositeValue v) { return Cell{v}; }
Cell list_cell(std::vector<std::uint32_t> v) { return Cell{std::move(v)}; }

namespace {

template <class T>
T as_number(const CellData& d) {
  // Arithmetic alternatives are cast, a composite yields its `a` field, and text or lists yield
  // zero.
  return std::visit(
      [](const auto& v) -> T {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<V>) return static_cast<T>(v);
        else if constexpr (std::is_same_v<V, CompositeValue>) return static_cast<T>(v.a);
        else return T{};
      },
      d);
}

std::string default_display(const CellData& d) {
  // Text is itself, a composite shows `a`, a list shows its element count, and numbers use
  // std::to_string, so 1.5 becomes "1.500000".
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, CompositeValue>) return std::to_string(v.a);
        else if constexpr (std::is_same_v<V, std::vector<std::uint32_t>>) return std::to_string(v.size());
        else return std::to_string(v);
      },
      d);
}

void write_cell(WireWriter& w, std::uint8_t type, const Cell& cell) {
  // value_or evaluates its argument eagerly, so the default text is built even when the cell
  // carries its own display.
  const std::string display = cell.display.value_or(default_display(cell.value));
  // Text cells write the string and flag and return early, with no display; list cells write
  // count, flag, elements, then display; every other type writes its value here and flag plus
  // display at the end.
  switch (type) {
    case cell_type::kText:
      if (auto* s = std::get_if<std::string>(&cell.value)) w.str32(*s);
      else w.str32(default_display(cell.value));
      w.u8(cell.flag);
      return;
    case cell_type::kList: {
      std::vector<std::uint32_t> list;
      if (auto* l = std::get_if<std::vector<std::uint32_t>>(&cell.value)) list = *l;
      w.u32(static_cast<std::uint32_t>(list.size())).u8(cell.flag);
      for (auto v : list) w.u32(v);
      w.str32(display);
      return;
    }
    case cell_type::kInt32:
      w.i32(as_number<std::int32_t>(cell.value));
      break;
    case cell_type::kFloat64:
      w.f64(as_number<double>(cell.value));
      break;
    case cell_type::kInt64:
    case cell_type::kInt64b:
      w.i64(as_number<std::int64_t>(cell.value));
      break;
    case cell_type::kComposite: {
      CompositeValue c;
      if (auto* p = std::get_if<CompositeValue>(&cell.value)) c = *p;
      else c.a = as_number<std::uint64_t>(cell.value);
      w.u64(c.a).u64(c.b).u8(c.c).u8(c.d).u8(c.e);
      break;
    }
    // Any type without a case of its own is written as a 32-bit unsigned value.
    default:  // 0, 7, 8 and the unknown types
      w.u32(as_number<std::uint32_t>(cell.value));
      break;
  }
  w.u8(cell.flag).str32(display);
}

Cell zero_cell(std::uint8_t type) {
  switch (type) {
    case cell_type::kText: return text_cell("");
    case cell_type::kList: return list_cell({});
    case cell_type::kInt32: return i32_cell(0);
    case cell_type::kFloat64: return f64_cell(0);
    case cell_type::kInt64:
    case cell_type::kInt64b: return i64_cell(0);
    case cell_type::kComposite: return composite_cell({});
    default: return u32_cell(0);
  }
}

// "lgHeader_Name" becomes "Name"; labels without the prefix pass unchanged.
std::string column_text(const std::string& label) {
  constexpr std::string_view prefix = "lgHeader_";
  return label.starts_with(prefix) ? label.substr(prefix.size()) : label;
}

// Bounds-checked little-endian reads over a received payload.
class WireReader {
 public:
  // Holds a reference, so the payload must outlive the reader.
  explicit WireReader(const Bytes& b) : b_(b) {}
  bool u32(std::uint32_t& v) {
    // pos_ never exceeds the size, so the subtraction cannot wrap; comparing the remaining bytes
    // also avoids overflow in pos_ + 4.
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool str32(std::string& s) {
    std::uint32_t n;
    // The declared length is checked against the bytes left before copying, so a bogus length
    // fails instead of reading past the payload.
    if (!u32(n) || b_.size() - pos_ < n) return false;
    s.assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
};

// Unchecked; callers must guarantee at + size bytes exist, as the fixed-size header and hello
// buffers do.
std::uint64_t le(const Bytes& b, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = 0; i < size; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

WireEndpoint endpoint_at(const Bytes& b, std::size_t at) {
  return WireEndpoint{le(b, at + 6, 8), static_cast<std::uint32_t>(le(b, at + 2, 4)),
                      static_cast<std::uint16_t>(le(b, at, 2))};
}

std::optional<ViewRequestSeen> parse_view_request(const FrameSeen& f) {
  // Payload: view name, subscription id, parameter count (at most 16), then that many key/value
  // string pairs; any short or oversized field yields nullopt.
  if (f.opcode != 0x8021) return std::nullopt;
  WireReader r(f.payload);
  ViewRequestSeen v;
  v.connection = f.connection;
  std::uint32_t count;
  if (!r.str32(v.view) || !r.u32(v.subscription) || !r.u32(count) || count > 16) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (!r.str32(key) || !r.str32(value)) return std::nullopt;
    v.params.emplace_back(std::move(key), std::move(value));
  }
  return v;
}

// Every server starts with these names as its catalogue until set_catalogue replaces them.
const std::vector<std::string> kStandardCatalogue = {"lgView_Events", "lgView_Runs", "lgView_RunInfo",
                                                     "lgView_Results", "lgView_LapTimes"};

}  // namespace

Bytes encode_frame(std::uint16_t opcode, const WireEndpoint& destination, const WireEndpoint& source,
                   const Bytes& payload, std::uint16_t tag, std::optional<std::uint32_t> length_field) {
  WireWriter w;
  // Header layout: opcode at 0, destination at 2, source at 16, a zero word at 30, tag at 32,
  // zeros up to 59, length at 59; 2+14+14+2+2+25+4 = 63 bytes, the size read_loop expects.
  w.u16(opcode).endpoint(destination).endpoint(source).u16(0).u16(tag).zeros(25);
  // An explicit length_field lets a test announce a length that differs from the payload actually
  // sent.
  w.u32(length_field.value_or(static_cast<std::uint32_t>(payload.size()))).raw(payload);
  return w.take();
}

Bytes encode_answer(std::uint64_t node, std::uint32_t pid) {
  WireWriter w;
  // Five fixed bytes, a zero word, node and pid, then the name zero-padded to 64 bytes: 5+4+8+4+64
  // = 85 bytes.
  w.raw({0x00, 0x00, 0x01, 0x04, 0x16}).u32(0).u64(node).u32(pid);
  const std::string name = "Orbits Remote test server";
  w.raw(Bytes(name.begin(), name.end())).zeros(64 - name.size());
  return w.take();
}

Bytes encode_directory(std::uint64_t node, std::uint32_t pid, const std::vector<DirectoryModule>& modules) {
  WireWriter w;
  // After the fixed header come the module count and, per module, its id, name and two flag words.
  w.u64(node).u32(0x2A).u32(1).u32(pid).u8(0x16).u32(static_cast<std::uint32_t>(modules.size()));
  for (const auto& m : modules) w.u16(m.id).str32(m.name).u32(m.flags_a).u32(m.flags_b);
  return w.take();
}

Bytes encode_catalogue(const std::vector<std::string>& names) {
  WireWriter w;
  w.u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) w.str32(n);
  return w.take();
}

Bytes encode_descriptor(std::uint32_t subscription, const Table& table) {
  WireWriter w;
  w.u32(subscription).u32(1).u8(1).str32("Timing");
  w.u32(static_cast<std::uint32_t>(table.columns.size()));
  // position advances only for columns without an explicit index, so indexes {none, 7, none} come
  // out as 0, 7, 1.
  std::uint32_t position = 0;
  for (const auto& c : table.columns) {
    // The short label from column_text goes before the full label, e.g. "Name" then
    // "lgHeader_Name".
    w.u32(c.index.value_or(position++)).u8(0).u8(c.cell_type).str32(column_text(c.label)).str32(c.label);
    w.u32(0).u8(0).u8(0);
  }
  return w.take();
}

Bytes encode_batch(std::uint32_t subscription, const Table& table) {
  WireWriter w;
  // Each row starts with its key and fourteen zero bytes, then one cell per column in column
  // order, not in the row map's order.
  w.u32(subscription).u32(0).u32(static_cast<std::uint32_t>(table.rows.size()));
  for (const auto& row : table.rows) {
    w.u32(row.key).u32(0).u16(0).u32(0);
    for (const auto& c : table.columns) {
      auto it = row.cells.find(c.label);
      write_cell(w, c.cell_type, it != row.cells.end() ? it->second : zero_cell(c.cell_type));
    }
  }
  return w.take();
}

// A zero word followed by the subscription being acknowledged.
Bytes encode_ack(std::uint32_t subscription) { return WireWriter().u32(0).u32(subscription).take(); }

Table events_table(const std::vector<EventSpec>& events) {
  Table t;
  // ShortName is the first eight characters of the name and Date is always zero.
  t.columns = {{"lgHeader_UniqueID", cell_type::kUInt32},
               {"lgHeader_ParentEventID", cell_type::kUInt32},
               {"lgHeader_Name", cell_type::kText},
               {"lgHeader_ShortName", cell_type::kText},
               {"lgHeader_Date", cell_type::kUInt32b}};
  for (const auto& e : events) {
    t.rows.push_back(Row{e.id,
                         {{"lgHeader_UniqueID", u32_cell(e.id)},
                          {"lgHeader_ParentEventID", u32_cell(e.parent)},
                          {"lgHeader_Name", text_cell(e.name)},
                          {"lgHeader_ShortName", text_cell(e.name.substr(0, 8))},
                          {"lgHeader_Date", u32_cell(0)}}});
  }
  return t;
}

Table runs_table(const std::vector<RunSpec>& runs) {
  Table t;
  t.columns = {{"lgHeader_UniqueID", cell_type::kUInt32}, {"lgHeader_EventID", cell_type::kUInt32},
               {"lgHeader_Name", cell_type::kText},       {"lgHeader_IsRunning", cell_type::kInt32},
               {"lgHeader_HasData", cell_type::kInt32},   {"lgHeader_Type", cell_type::kUInt32},
               {"lgHeader_DateTime", cell_type::kUInt32c}};
  for (const auto& r : runs) {
    t.rows.push_back(Row{r.id,
                         {{"lgHeader_UniqueID", u32_cell(r.id)},
                          {"lgHeader_EventID", u32_cell(r.event_id)},
                          {"lgHeader_Name", text_cell(r.name)},
                          {"lgHeader_IsRunning", i32_cell(r.running)},
                          {"lgHeader_HasData", i32_cell(r.has_data)},
                          {"lgHeader_Type", u32_cell(r.type)},
                          {"lgHeader_DateTime", u32_cell(r.date_time)}}});
  }
  return t;
}

Table run_info_table(const RunInfoSpec& info) {
  Table t;
  t.columns = {{"lgHeader_RunID", cell_type::kUInt32},
               {"lgHeader_ParentEvent", cell_type::kText},
               {"lgHeader_RunType", cell_type::kText},
               {"lgHeader_IsRunning", cell_type::kInt32},
               {"lgHeader_Run", cell_type::kText}};
  // A single row, always keyed 1.
  t.rows.push_back(Row{1,
                       {{"lgHeader_RunID", u32_cell(info.run_id)},
                        {"lgHeader_ParentEvent", text_cell(info.parent_event)},
                        {"lgHeader_RunType", text_cell(info.run_type)},
                        {"lgHeader_IsRunning", i32_cell(info.running)},
                        {"lgHeader_Run", text_cell(info.run_name)}}});
  return t;
}

// Positions follow input order from 1 and the number column is the key as text: keys {1, 2} give
// rows (1, pos 1, "1") and (2, pos 2, "2").
Table results_table(const std::vector<std::uint32_t>& keys) {
  Table t;
  t.columns = {{"lgHeader_Pos", cell_type::kUInt32}, {"lgHeader_No", cell_type::kText}};
  std::uint32_t pos = 1;
  for (auto k : keys) {
    t.rows.push_back(Row{k, {{"lgHeader_Pos", u32_cell(pos)}, {"lgHeader_No", text_cell(std::to_string(k))}}});
    ++pos;
  }
  return t;
}

// Each pair is (row key, result id); laps count from 1 in input order, so {{1,1},{2,2},{3,9}}
// gives laps 1, 2, 3 for results 1, 2, 9.
Table lap_times_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& laps) {
  Table t;
  t.columns = {{"lgHeader_ResultID", cell_type::kUInt32}, {"lgHeader_Lap", cell_type::kUInt32}};
  std::uint32_t lap = 1;
  for (const auto& [key, result] : laps) {
    t.rows.push_back(Row{key, {{"lgHeader_ResultID", u32_cell(result)}, {"lgHeader_Lap", u32_cell(lap++)}}});
  }
  return t;
}

std::optional<ViewRequestSeen> view_request_of(const FrameSeen& frame) { return parse_view_request(frame); }

std::optional<std::string> ViewRequestSeen::param(std::string_view key) const {
  // With duplicate keys the first pair wins.
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::nullopt;
}

// Connection 0 counts every connection; real ids start at 1 because they come from ++log.accepted.
std::size_t ServerLog::count(std::uint16_t opcode, int connection) const {
  std::size_t n = 0;
  for (const auto& f : frames)
    if (f.opcode == opcode && (connection == 0 || f.connection == connection)) ++n;
  return n;
}

void OrbitsPeer::send_heartbeat() {
  // Sent from the server process to the client process with a one-word payload of 1.
  send_frame(0x1000, client_process(), server_process(), WireWriter().u32(1).take());
}

// ---------------------------------------------------------------- connection

class OrbitsServer::Connection : public OrbitsPeer, public std::enable_shared_from_this<Connection> {
 public:
  // wake_ lives on the socket's executor so both coroutines and its cancellation stay on the io
  // thread.
  Connection(OrbitsServer& server, tcp::socket socket, int id)
      : server_(server), socket_(std::move(socket)), wake_(socket_.get_executor()), id_(id) {}

  // Both coroutines hold a shared_ptr, so the Connection lives until both finish; the server keeps
  // only weak references in live_.
  void start() {
    asio::co_spawn(socket_.get_executor(), reader(shared_from_this()), asio::detached);
    asio::co_spawn(socket_.get_executor(), writer(shared_from_this()), asio::detached);
  }

  int id() const override { return id_; }
  WireEndpoint server_process() const override { return {server_.identity_.node, server_.identity_.pid, 0}; }
  WireEndpoint result_manager() const override { return server_.result_manager(); }
  // Process endpoints use local 0, while client() uses local 56, the address that flood frames are
  // sent to.
  WireEndpoint client() const override { return {client_node_, client_pid_, 56}; }
  WireEndpoint client_process() const override { return {client_node_, client_pid_, 0}; }

  // outbox_ has no lock, so callers run on the io thread: the reader, hooks it calls, or
  // with_peers. Cancelling wake_ rouses a writer parked on its timer; after end() output is
  // dropped.
  void send(Bytes bytes) override {
    if (ended_) return;
    outbox_.emplace_back(std::move(bytes));
    wake_.cancel();
  }
  // The nullopt marker queues behind pending output, so everything already sent still goes out
  // before the writer ends the connection.
  void close() override {
    if (ended_) return;
    outbox_.emplace_back(std::nullopt);
    wake_.cancel();
  }
  void send_answer() override { send(encode_answer(server_.identity_.node, server_.identity_.pid)); }
  void send_directory() override {
    const auto& id = server_.identity_;
    send_frame(0x1011, client_process(), server_process(),
               encode_directory(id.node, id.pid,
                                {{3, "Event Manager", 0, 0}, {id.result_manager, "Result Manager", 0, 1}}));
  }
  std::map<std::uint32_t, std::string> subscriptions() const override { return subscriptions_; }

  // Answers the catalogue request, view requests (descriptor then first batch) and unsubscribes;
  // other opcodes go unanswered. An unknown view yields an empty Table, so the reply has no
  // columns and no rows.
  void serve(const FrameSeen& f) override {
    switch (f.opcode) {
      case 0x8020: {
        std::vector<std::string> names;
        {
          std::lock_guard lock(server_.mu_);
          names = server_.catalogue_;
        }
        send_view_frame(0x8020, encode_catalogue(names));
        return;
      }
      case 0x8021: {
        auto request = parse_view_request(f);
        if (!request) return;
        std::uint32_t unique = 0;
        // Without a UniqueID parameter the lookup uses id 0.
        if (auto u = request->param("UniqueID")) unique = static_cast<std::uint32_t>(std::stoul(*u));
        Table table;
        {
          std::lock_guard lock(server_.mu_);
          // The table is copied under mu_ so that encoding runs without holding the lock and
          // find_view's pointer is never used after it is released.
          if (const Table* t = server_.find_view(request->view, unique)) table = *t;
        }
        // The subscription is recorded even for an unknown view; reusing an id replaces its view
        // name.
        subscriptions_[request->subscription] = request->view;
        send_view_frame(0x8021, encode_descriptor(request->subscription, table));
        send_view_frame(0x8024, encode_batch(request->subscription, table));
        return;
      }
      case 0x8022: {
        if (f.payload.size() < 8) return;
        // The subscription id sits at payload offset 4, after a leading word; the size check above
        // covers both words.
        auto id = static_cast<std::uint32_t>(le(f.payload, 4, 4));
        subscriptions_.erase(id);
        send_view_frame(0x8022, encode_ack(id));
        return;
      }
      default:
        return;
    }
  }

  // Ends the connection at once; idempotent.
  void end() {
    // The ended_ guard lets reader, writer and the destructor each call this safely. Closing the
    // socket fails pending reads and writes, and cancelling wake_ lets a parked writer see ended_
    // and return.
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_.cancel();
    // Counted once per connection because of the guard above.
    server_.record([](ServerLog& log) { ++log.closed; });
  }

  bool ended() const { return ended_; }

 private:
  // The coroutine frame keeps its own copy of self, keeping the Connection alive across every
  // suspension.
  static asio::awaitable<void> reader(std::shared_ptr<Connection> self) { co_await self->read_loop(); }
  static asio::awaitable<void> writer(std::shared_ptr<Connection> self) { co_await self->write_loop(); }

  asio::awaitable<void> read_loop() {
    // Hello layout: node at offset 9 (8 bytes), pid at 17 (4 bytes), then the name from 21 up to
    // the first zero byte or the end at 85.
    Bytes hello(85);
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(hello), kTuple);
    if (ec) co_return end();
    HelloSeen seen{id_, hello, le(hello, 9, 8), static_cast<std::uint32_t>(le(hello, 17, 4)), {}};
    for (std::size_t i = 21; i < 85 && hello[i] != 0; ++i) seen.name.push_back(static_cast<char>(hello[i]));
    client_node_ = seen.node;
    client_pid_ = seen.pid;
    server_.record([&](ServerLog& log) { log.hellos.push_back(seen); });
    // A handshake hook replaces the default answer and directory entirely; the hook is fetched as
    // a copy, so it runs without mu_ held.
    if (auto hook = server_.handshake_hook()) {
      hook(*this, seen);
    } else {
      send_answer();
      send_directory();
    }
    for (;;) {
      Bytes head(63);
      auto [hec, hn] = co_await asio::async_read(socket_, asio::buffer(head), kTuple);
      if (hec) co_return end();
      FrameSeen f{id_, static_cast<std::uint16_t>(le(head, 0, 2)), endpoint_at(head, 2), endpoint_at(head, 16),
                  static_cast<std::uint16_t>(le(head, 32, 2)), {}};
      const auto length = le(head, 59, 4);
      // Caps the allocation at 64 MiB, since the length comes straight from the peer.
      if (length > (64u << 20)) co_return end();  // nothing the client sends is this large
      f.payload.resize(length);
      auto [pec, pn] = co_await asio::async_read(socket_, asio::buffer(f.payload), kTuple);
      if (pec) co_return end();
      // Logged before any hook or serve runs, so wait_until sees a frame even when a hook swallows
      // it.
      server_.record([&](ServerLog& log) {
        log.frames.push_back(f);
        if (f.opcode == 0x8020) ++log.catalogue_requests;
        if (f.opcode == 0x1000) ++log.heartbeat_replies;
        if (f.opcode == 0x8021)
          if (auto v = parse_view_request(f)) log.view_requests.push_back(*v);
        if (f.opcode == 0x8022 && f.payload.size() >= 8)
          log.unsubscribes.push_back({id_, static_cast<std::uint32_t>(le(f.payload, 4, 4))});
      });
      auto hook = server_.frame_hook();
      // A hook returns true when it handled the frame; false, or no hook, falls through to the
      // default replies.
      if (!hook || !hook(*this, f)) serve(f);
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      if (outbox_.empty()) {
        if (ended_) co_return;
        // Parks until send, close or end cancels the timer; the cancellation error is expected and
        // ignored, and the loop then rechecks the outbox.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
        continue;
      }
      auto item = std::move(outbox_.front());
      outbox_.pop_front();
      // The close marker: everything queued before it has already been written.
      if (!item) co_return end();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(*item), kTuple);
      if (ec) co_return end();
    }
  }

  OrbitsServer& server_;
  tcp::socket socket_;
  asio::steady_timer wake_;
  int id_;
  bool ended_ = false;
  std::uint64_t client_node_ = 0;
  std::uint32_t client_pid_ = 0;
  // Holds encoded frames in send order; only the writer pops it.
  std::deque<std::optional<Bytes>> outbox_;  // nullopt: close here
  // Subscription id to view name, read by notify to find who should hear about a view.
  std::map<std::uint32_t, std::string> subscriptions_;
};

// ---------------------------------------------------------------- server

OrbitsServer::OrbitsServer() : OrbitsServer(Identity{}) {}

// Port 0 asks for any free loopback port, read back into port_; the accept loop is queued before
// the thread starts running io_.
OrbitsServer::OrbitsServer(Identity identity)
    : identity_(identity),
      catalogue_(kStandardCatalogue),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  start_accept();
  thread_ = std::thread([this] { io_.run(); });
}

// Closing the acceptor and ending connections on the io thread keeps acceptor_ and live_ touched
// only there; stop and join follow once that has run.
OrbitsServer::~OrbitsServer() {
  std::promise<void> done;
  asio::post(io_, [&] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : live_)
      if (auto c = weak.lock()) c->end();
    done.set_value();
  });
  done.get_future().wait();
  io_.stop();
  thread_.join();
}

void OrbitsServer::start_accept() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          // Closing the acceptor fails this wait, which ends the accept loop.
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          int id = 0;
          boost::system::error_code peer_ec;
          const auto peer = socket.remote_endpoint(peer_ec);
          record([&](ServerLog& log) {
            // Connection ids are 1, 2, 3 in accept order; an unreadable peer address is logged as
            // empty text.
            id = ++log.accepted;
            log.peer_addresses.push_back(peer_ec ? std::string() : peer.address().to_string());
          });
          // Replies go out as several writes; without this they would wait on delayed ACKs.
          socket.set_option(tcp::no_delay(true), peer_ec);
          auto c = std::make_shared<Connection>(*this, std::move(socket), id);
          // Drops connections that have already been destroyed so live_ does not keep growing.
          std::erase_if(live_, [](const auto& w) { return w.expired(); });
          live_.push_back(c);
          c->start();
        }
      },
      asio::detached);
}

void OrbitsServer::set_catalogue(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  catalogue_ = std::move(names);
}

void OrbitsServer::set_view(const std::string& view, std::uint32_t unique_id, Table table) {
  std::lock_guard lock(mu_);
  // Views are keyed by (view name, unique id); setting an existing key replaces its table.
  views_[{view, unique_id}] = std::move(table);
}

void OrbitsServer::remove_view(const std::string& view, std::uint32_t unique_id) {
  std::lock_guard lock(mu_);
  views_.erase({view, unique_id});
}

// Fills the three per-run views under one lock, so a request sees either all or none of them for
// that run.
void OrbitsServer::set_run(std::uint32_t run_id, Table run_info, Table results, Table lap_times) {
  std::lock_guard lock(mu_);
  views_[{"lgView_RunInfo", run_id}] = std::move(run_info);
  views_[{"lgView_Results", run_id}] = std::move(results);
  views_[{"lgView_LapTimes", run_id}] = std::move(lap_times);
}

// Takes no lock: callers hold mu_, and the pointer is only valid while they do.
const Table* OrbitsServer::find_view(const std::string& view, std::uint32_t unique_id) const {
  auto it = views_.find({view, unique_id});
  return it == views_.end() ? nullptr : &it->second;
}

void OrbitsServer::set_frame_hook(FrameHook hook) {
  std::lock_guard lock(mu_);
  frame_hook_ = std::move(hook);
}

void OrbitsServer::set_handshake(HandshakeHook hook) {
  std::lock_guard lock(mu_);
  handshake_hook_ = std::move(hook);
}

// Returns a copy so the hook can run without mu_ and may itself call the setters.
FrameHook OrbitsServer::frame_hook() const {
  std::lock_guard lock(mu_);
  return frame_hook_;
}

HandshakeHook OrbitsServer::handshake_hook() const {
  std::lock_guard lock(mu_);
  return handshake_hook_;
}

// Runs action on the io thread for every connection not yet ended and blocks the caller until it
// has; calling it from the io thread itself would wait forever.
void OrbitsServer::with_peers(const std::function<void(OrbitsPeer&)>& action) {
  std::promise<void> done;
  asio::post(io_, [&] {
    for (auto& weak : live_)
      if (auto c = weak.lock(); c && !c->ended()) action(*c);
    done.set_value();
  });
  done.get_future().wait();
}

// Sends a notification carrying the subscription id and a zero word for each subscription, on each
// connection, that watches this view.
void OrbitsServer::notify(const std::string& view) {
  with_peers([&](OrbitsPeer& peer) {
    for (const auto& [id, name] : peer.subscriptions())
      if (name == view) peer.send_view_frame(0x8026, WireWriter().u32(id).u32(0).take());
  });
}

void OrbitsServer::send_heartbeat() {
  with_peers([](OrbitsPeer& peer) { peer.send_heartbeat(); });
}

void OrbitsServer::flood(std::uint16_t opcode, std::size_t count, std::size_t payload_bytes) {
  with_peers([&](OrbitsPeer& peer) {
    // One frame from the result manager to the client with a zeroed payload, repeated count times
    // and queued as a single write: count 3 with 10 payload bytes is 3 × 73 = 219 bytes.
    const Bytes frame = encode_frame(opcode, peer.client(), peer.result_manager(), Bytes(payload_bytes, 0));
    Bytes all;
    all.reserve(frame.size() * count);
    for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), frame.begin(), frame.end());
    peer.send(std::move(all));
  });
}

void OrbitsServer::close_all() {
  // Each connection ends only after its queued output has been written.
  with_peers([](OrbitsPeer& peer) { peer.close(); });
}

void OrbitsServer::record(const std::function<void(ServerLog&)>& change) {
  {
    std::lock_guard lock(mu_);
    // The change runs under mu_; waiters are notified after the lock is released, so they can take
    // it at once.
    change(log_);
  }
  changed_.notify_all();
}

ServerLog OrbitsServer::log() const {
  std::lock_guard lock(mu_);
  // A copy, so the caller can inspect it without holding the lock.
  return log_;
}

bool OrbitsServer::wait_until(const std::function<bool(const ServerLog&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is rechecked on each notify and on spurious wakeups; the result is its value
  // when it held or when the timeout passed.
  return changed_.wait_for(lock, timeout, [&] { return pred(log_); });
}

}  // namespace tessil::test_orbits
