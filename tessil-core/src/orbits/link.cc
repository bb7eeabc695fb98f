/*
 * Reads and writes Orbits frames over a TCP stream under a per-window budget of bytes and frames
 * and a deadline for each socket call. Frames and byte counts are charged to the link's budget
 * before anything is reserved, read or written, so an exhausted budget fails with Bound before the
 * stream is touched. Each socket call first tries to complete at once on the non-blocking socket,
 * and only a call that would wait is raced against a timer. Outbound frames pass
 * check_outbound_frame and get a 63-byte head; inbound heads are decoded and checked before their
 * payload is read.
 */
#include "orbits/link.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace tessil {

namespace asio = boost::asio;

namespace {

// Little-endian readers over raw bytes; each caller has already made sure enough bytes are there.
std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t u64_at(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32_at(p)) | static_cast<std::uint64_t>(u32_at(p + 4)) << 32;
}

TessilError refused_command() { return TessilError::protocol("non-read outbound command"); }

TessilError socket_error(const boost::system::error_code& ec) {
  return TessilError::io(ExternalError{ec.message(), nullptr});
}

// Takes `n` bytes out of the window's byte budget, or fails without charging.
Status charge_bytes(NativeLink& link, std::uint64_t n) {
  // Subtracting instead of adding keeps the test from overflowing, as bytes_used never exceeds
  // total_bytes; e.g. total 1000 and used 900 lets n = 100 through and fails n = 101.
  if (n > link.bounds.total_bytes - link.bytes_used) return TessilError::bound("total bytes");
  link.bytes_used += n;
  return {};
}

Status charge_frame(NativeLink& link) {
  // Once frames_used reaches total_frames, every further frame in the window fails.
  if (link.frames_used >= link.bounds.total_frames) return TessilError::bound("total frames");
  link.frames_used += 1;
  return {};
}

// One socket call raced against its operation deadline. Whichever finishes first
// cancels the other, and both have completed when this returns, so a time-out leaves
// no operation pending on the stream.
template <class SocketOp>
asio::awaitable<Result<std::size_t>> call_by_deadline(NativeLink& link, SocketOp op) {
  // A deadline that has already passed fails before any socket call or timer is started.
  const auto remaining = operation_deadline(link) - link.now();
  if (remaining <= NativeClock::duration::zero()) co_return TessilError::timeout();
  asio::steady_timer timer(link.stream.get_executor());
  timer.expires_after(remaining);
  // order lists the operations by completion: index 0 is the socket call, 1 the timer.
  auto [order, ec, n, timer_ec] =
      co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  // A call that completed in the same turn as its timer still counts as done.
  if (order[0] == 1 && (ec || n == 0)) co_return TessilError::timeout();
  // End of stream becomes a zero count, which the callers treat as the peer having closed.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return socket_error(ec);
  co_return n;
}

// Both codes mean the non-blocking call had nothing to do yet, not that it failed.
bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One socket call by its operation deadline. Bytes (or room) already there are
// taken at once: most frames of a busy Orbits have arrived whole before they are
// read, and a timer and a race for each of them cost more than the read. Only a call
// that would wait is raced against the deadline; a call past its deadline times
// out either way.
template <class SyncCall, class AsyncCall>
asio::awaitable<Result<std::size_t>> call_now_or_by_deadline(NativeLink& link, SyncCall sync_call,
                                                            AsyncCall async_call) {
  // The immediate path is tried only while fewer than 64 calls in a row have completed at once;
  // after 64 of them, the next call goes async and the counter restarts at 0.
  if (link.calls_without_turn < kCallsWithoutTurn && link.stream.non_blocking()) {
    if (operation_deadline(link) - link.now() <= NativeClock::duration::zero()) co_return TessilError::timeout();
    boost::system::error_code ec;
    const std::size_t n = sync_call(ec);
    // Only would_block moves on to the async path; any other outcome, an error included, counts as
    // an immediate completion.
    if (!would_block(ec)) {
      ++link.calls_without_turn;
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return socket_error(ec);
      co_return n;
    }
  }
  // Any call that goes through the executor starts a new run of immediate calls.
  link.calls_without_turn = 0;
  co_return co_await call_by_deadline(link, async_call());
}

// Fills `out` from the stream; the bytes are already charged.
asio::awaitable<Status> read_charged(NativeLink& link, std::span<std::uint8_t> out) {
  // Loops because read_some may deliver fewer bytes than asked; each piece starts where the
  // previous one ended.
  std::size_t got = 0;
  while (got < out.size()) {
    const auto piece = asio::buffer(out.data() + got, out.size() - got);
    auto n = co_await call_now_or_by_deadline(
        link, [&](boost::system::error_code& ec) { return link.stream.read_some(piece, ec); },
        [&] { return link.stream.async_read_some(piece, asio::deferred); });
    if (!n) co_return n.error();
    // Zero bytes means the peer closed the stream before out was full.
    if (*n == 0) co_return TessilError::protocol("peer closed during preamble/header/body");
    if (link.metrics) add_bytes_read(*link.metrics, *n);
    got += *n;
  }
  co_return Status{};
}

// Head layout, 63 bytes: opcode 2, destination 14, source 14, two zero bytes, tag 2 at offset 32,
// 25 zero bytes up to offset 59, payload length 4 at offset 59.
void put_head(Bytes& out, std::uint16_t opcode, const Endpoint& destination, const Endpoint& source,
              std::uint32_t payload_length) {
  put_u16(out, opcode);
  write_endpoint(out, destination);
  write_endpoint(out, source);
  put_u16(out, 0);
  put_u16(out, kClientFrameTag);
  out.insert(out.end(), 25, 0);
  put_u32(out, payload_length);
}

}  // namespace

// Reads the offsets that put_head writes and ignores the zero ranges. The tag is checked before
// the length, so a head with both wrong reports the tag.
Result<FrameHead> decode_frame_head(std::span<const std::uint8_t, kFrameHeadSize> head,
                                    std::uint64_t max_payload) {
  FrameHead h;
  h.opcode = u16_at(head.data());
  h.destination = endpoint_from_wire(head.data() + 2);
  h.source = endpoint_from_wire(head.data() + 16);
  h.tag = u16_at(head.data() + 32);
  h.payload_length = u32_at(head.data() + 59);
  if (h.tag != kOrbitsFrameTag) return TessilError::unsupported_orbits_tag(h.tag);
  if (h.payload_length > max_payload) return TessilError::bound("frame payload");
  return h;
}

Bytes encode_native_frame(std::uint16_t opcode, const Endpoint& destination, const Endpoint& source,
                          std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(kFrameHeadSize + payload.size());
  put_head(out, opcode, destination, source, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<NativeLink> new_native_link(asio::ip::tcp::socket stream, const NativeBounds& bounds,
                                   SharedLinkMetrics metrics) {
  // The socket is taken by value and closed on either failure, so a failed call leaves no open
  // stream behind.
  if (auto ok = validate_native_bounds(bounds); !ok) {
    boost::system::error_code ignored;
    stream.close(ignored);
    return ok.error();
  }
  boost::system::error_code ec;
  // Non-blocking mode lets read_some and write_some in call_now_or_by_deadline report would_block
  // instead of waiting.
  stream.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    stream.close(ignored);
    return TessilError::io(ec);
  }
  // Aggregate order: stream, bounds, window_deadline (set just below), bytes_used, frames_used,
  // metrics. now and calls_without_turn keep their defaults, so reset_native_budget can already
  // call now.
  NativeLink link{std::move(stream), bounds, {}, 0, 0, std::move(metrics)};
  reset_native_budget(link);
  return link;
}

void reset_native_budget(NativeLink& link) {
  link.window_deadline = link.now() + link.bounds.window;
  link.bytes_used = 0;
  link.frames_used = 0;
}

NativeClock::time_point operation_deadline(const NativeLink& link) {
  // E.g. an io_timeout of 5 s with the window ending in 2 s gives a deadline 2 s from now.
  return std::min(link.now() + link.bounds.io_timeout, link.window_deadline);
}

asio::awaitable<Result<Bytes>> read_exact_bounded(NativeLink& link, std::uint64_t n) {
  // Charged before the buffer exists: the budget caps what a read may reserve.
  if (auto ok = charge_bytes(link, n); !ok) co_return ok.error();
  // The buffer is sized only after the charge passed, so a length above the remaining budget is
  // refused before any allocation.
  Bytes buffer(static_cast<std::size_t>(n));
  if (auto ok = co_await read_charged(link, buffer); !ok) co_return ok.error();
  co_return buffer;
}

asio::awaitable<Status> write_all_bounded(NativeLink& link, std::span<const std::uint8_t> bytes) {
  // The whole span is charged up front, so a write that fails midway still leaves all of it
  // charged.
  if (auto ok = charge_bytes(link, bytes.size()); !ok) co_return ok.error();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto piece = asio::buffer(bytes.data() + sent, bytes.size() - sent);
    auto n = co_await call_now_or_by_deadline(
        link, [&](boost::system::error_code& ec) { return link.stream.write_some(piece, ec); },
        [&] { return link.stream.async_write_some(piece, asio::deferred); });
    if (!n) co_return n.error();
    // A write that moves zero bytes is taken as the peer being gone.
    if (*n == 0) co_return TessilError::protocol("peer closed during write");
    if (link.metrics) add_bytes_written(*link.metrics, *n);
    sent += *n;
  }
  co_return Status{};
}

Status check_outbound_frame(std::uint16_t opcode, std::span<const std::uint8_t> payload,
                            std::uint64_t max_payload) {
  // Any u16 can be cast here; a value that is none of the listed opcodes lands in default and is
  // refused.
  switch (static_cast<NativeOpcode>(opcode)) {
    case NativeOpcode::Request:
    case NativeOpcode::Heartbeat:
    case NativeOpcode::Catalogue:
      if (!payload.empty()) return refused_command();
      return {};
    case NativeOpcode::ViewRequest:
      if (payload.size() > max_payload) return TessilError::bound("outbound payload");
      return {};
    case NativeOpcode::Unsubscribe:
      // Only a 16-byte payload whose leading u32 and whose u64 at offset 8 are both zero is
      // allowed.
      if (payload.size() != kUnsubscribePayloadSize || u32_at(payload.data()) != 0 ||
          u64_at(payload.data() + 8) != 0) {
        return refused_command();
      }
      // Also covers a max_payload smaller than the fixed 16 bytes.
      if (kUnsubscribePayloadSize > max_payload) return TessilError::bound("outbound payload");
      return {};
    default:
      return refused_command();
  }
}

asio::awaitable<Status> write_native_frame(NativeLink& link, std::uint16_t opcode, Endpoint destination,
                                           Endpoint source, std::span<const std::uint8_t> payload) {
  // The check runs before any charge, so a refused frame leaves both budgets untouched.
  if (auto ok = check_outbound_frame(opcode, payload, link.bounds.max_payload); !ok) co_return ok.error();
  // One frame is charged here; the encoded bytes, head included, are charged by write_all_bounded.
  if (auto ok = charge_frame(link); !ok) co_return ok.error();
  const Bytes frame = encode_native_frame(opcode, destination, source, payload);
  if (auto ok = co_await write_all_bounded(link, frame); !ok) co_return ok.error();
  if (link.metrics) {
    const auto op = static_cast<NativeOpcode>(opcode);
    // Of the opcodes the check allows, Request, Heartbeat and Unsubscribe count as control
    // requests; every frame written counts as a frame.
    if (op != NativeOpcode::Catalogue && op != NativeOpcode::ViewRequest) count_control_request(*link.metrics);
    count_frame(*link.metrics);
  }
  co_return Status{};
}

asio::awaitable<Result<NativeFrame>> read_raw_frame(NativeLink& link) {
  // The frame and its head are charged before reading, and the payload once the head gives its
  // length; e.g. a 100-byte payload costs one frame and 63 + 100 bytes.
  if (auto ok = charge_frame(link); !ok) co_return ok.error();
  if (auto ok = charge_bytes(link, kFrameHeadSize); !ok) co_return ok.error();
  std::array<std::uint8_t, kFrameHeadSize> head_bytes;
  if (auto ok = co_await read_charged(link, head_bytes); !ok) co_return ok.error();
  // The head's tag and length are checked before any payload byte is charged or read.
  auto head = decode_frame_head(head_bytes, link.bounds.max_payload);
  if (!head) co_return head.error();

  auto payload = co_await read_exact_bounded(link, head->payload_length);
  if (!payload) co_return payload.error();
  if (link.metrics) count_frame(*link.metrics);
  co_return NativeFrame{head->opcode, head->destination, head->source, std::move(*payload)};
}

}  // namespace tessil
