/*
 * Creates native links from a TCP socket after checking their bounds, and tracks each link's
 * per-window budget of bytes, frames and deadline.
 */
#include "native/link.h"

namespace tessil {

namespace asio = boost::asio;

Result<FrameHead> decode_frame_head(std::span<const std::uint8_t, kFrameHeadSize>, std::uint64_t) {
  return TessilError::bound("frame payload");
}

Bytes encode_native_frame(std::uint16_t, const Endpoint&, const Endpoint&, std::span<const std::uint8_t>) {
  return {};
}

Result<NativeLink> new_native_link(asio::ip::tcp::socket stream, const NativeBounds& bounds,
                                   SharedLinkMetrics metrics) {
  // The socket was moved in by value, so with invalid bounds it is closed here; the close error is
  // ignored and only the bounds error is returned.
  if (auto ok = validate_native_bounds(bounds); !ok) {
    boost::system::error_code ignored;
    stream.close(ignored);
    return ok.error();
  }
  NativeLink link{std::move(stream), bounds, {}, 0, 0, std::move(metrics)};
  // Starts the first window from the current time.
  reset_native_budget(link);
  return link;
}

// Opens a new window of length `bounds.window` from now and zeroes both counters.
void reset_native_budget(NativeLink& link) {
  link.window_deadline = link.now() + link.bounds.window;
  link.bytes_used = 0;
  link.frames_used = 0;
}

// Takes the earlier of the I/O timeout and the window's end. For example, a 5 s timeout with a
// window ending in 2 s gives a deadline 2 s from now.
NativeClock::time_point operation_deadline(const NativeLink& link) {
  return std::min(link.now() + link.bounds.io_timeout, link.window_deadline);
}

asio::awaitable<Result<Bytes>> read_exact_bounded(NativeLink&, std::uint64_t) {
  co_return TessilError::timeout();
}

asio::awaitable<Status> write_all_bounded(NativeLink&, std::span<const std::uint8_t>) {
  co_return TessilError::timeout();
}

asio::awaitable<Status> write_native_frame(NativeLink&, std::uint16_t, Endpoint, Endpoint,
                                           std::span<const std::uint8_t>) {
  co_return TessilError::timeout();
}

asio::awaitable<Result<NativeFrame>> read_raw_frame(NativeLink&) { co_return TessilError::timeout(); }

Status check_outbound_frame(std::uint16_t, std::span<const std::uint8_t>, std::uint64_t) { return {}; }

}  // namespace tessil
