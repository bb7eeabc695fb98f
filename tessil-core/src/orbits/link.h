#pragma once

#include "base/error.h"
#include "orbits/metrics.h"
#include "service/native_bounds.h"
#include "orbits/endpoint.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tessil {

// Opcodes of the frame head.
enum class NativeOpcode : std::uint16_t {
  Request = 0x0003,           // a request without payload
  Heartbeat = 0x1000,
  ServiceDirectory = 0x1011,
  Catalogue = 0x8020,
  ViewRequest = 0x8021,       // also the view descriptor received
  Unsubscribe = 0x8022,       // also its acknowledgement
  DataBatch = 0x8024,
  ViewNotification = 0x8026,
};

constexpr std::uint16_t opcode_value(NativeOpcode op) { return static_cast<std::uint16_t>(op); }

inline constexpr std::size_t kFrameHeadSize = 63;
inline constexpr std::uint16_t kClientFrameTag = 0x050E;  // written by this client
inline constexpr std::uint16_t kOrbitsFrameTag = 0x050F;  // required of every frame read
inline constexpr std::size_t kUnsubscribePayloadSize = 16;

// A frame as read.
struct NativeFrame {
  std::uint16_t opcode = 0;
  Endpoint destination;
  Endpoint source;
  Bytes payload;

  friend bool operator==(const NativeFrame&, const NativeFrame&) = default;
};

// The fields of a 63-byte head that the reader looks at.
struct FrameHead {
  std::uint16_t opcode = 0;
  Endpoint destination;
  Endpoint source;
  std::uint16_t tag = 0;
  std::uint32_t payload_length = 0;
};

// Decodes and checks a head read from Orbits: a tag other than 0x050F is
// UnsupportedOrbitsTag, then a payload length above `max_payload` is Bound "frame payload".
Result<FrameHead> decode_frame_head(std::span<const std::uint8_t, kFrameHeadSize> head,
                                    std::uint64_t max_payload);

// The whole outbound frame (head with tag 0x050E, then the payload), unchecked.
Bytes encode_native_frame(std::uint16_t opcode, const Endpoint& destination, const Endpoint& source,
                          std::span<const std::uint8_t> payload);

using NativeClock = std::chrono::steady_clock;

// One Orbits connection with its budgets. One owner at a time, never used
// concurrently; after any failed operation the owner drops it.
struct NativeLink {
  boost::asio::ip::tcp::socket stream;
  NativeBounds bounds;
  NativeClock::time_point window_deadline;
  std::uint64_t bytes_used = 0;
  std::uint64_t frames_used = 0;
  SharedLinkMetrics metrics;
  // The clock of budget windows and operation deadlines; tests may replace it.
  std::function<NativeClock::time_point()> now = [] { return NativeClock::now(); };
  // Socket calls in a row that completed at once, without a turn of the executor.
  std::uint32_t calls_without_turn = 0;
};

// At most this many socket calls in a row complete at once: the next goes through
// the executor, so a peer that keeps the socket full cannot hold the thread.
inline constexpr std::uint32_t kCallsWithoutTurn = 64;

// Fails with the bounds check (the stream is then closed); starts the first budget
// window. The stream is put in non-blocking mode: a call whose bytes (or room) are
// already there completes at once, without a timer.
Result<NativeLink> new_native_link(boost::asio::ip::tcp::socket stream, const NativeBounds& bounds,
                                   SharedLinkMetrics metrics);

// Starts a new budget window: full budgets, deadline now + window.
void reset_native_budget(NativeLink& link);

// The deadline of the next single socket call: the earlier of now + io_timeout and
// the window's end.
NativeClock::time_point operation_deadline(const NativeLink& link);

// Exactly n bytes, charged to the byte budget before anything is reserved or read.
boost::asio::awaitable<Result<Bytes>> read_exact_bounded(NativeLink& link, std::uint64_t n);

// All bytes, charged to the byte budget before the first goes out.
boost::asio::awaitable<Status> write_all_bounded(NativeLink& link, std::span<const std::uint8_t> bytes);

// One frame as one buffer, after the outbound opcode/payload check; a refused frame
// charges nothing and writes nothing.
boost::asio::awaitable<Status> write_native_frame(NativeLink& link, std::uint16_t opcode,
                                                  Endpoint destination, Endpoint source,
                                                  std::span<const std::uint8_t> payload);

// One frame, neither routed nor compared with any session; the payload is read only
// after its length passed max_payload.
boost::asio::awaitable<Result<NativeFrame>> read_raw_frame(NativeLink& link);

// The outbound check of write_native_frame alone.
Status check_outbound_frame(std::uint16_t opcode, std::span<const std::uint8_t> payload,
                            std::uint64_t max_payload);

}  // namespace tessil
