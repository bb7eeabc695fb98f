/*
 * Checks each field of a NativeBounds against fixed ranges, including that io_timeout fits within
 * window and max_payload within total_bytes, and fails as a Configuration error without naming the
 * field.
 */
#include "service/native_bounds.h"

namespace tessil {

Status validate_native_bounds(const NativeBounds& b) {
  using namespace std::chrono_literals;
  const bool valid = b.window > 0ns && b.window <= 120s && b.io_timeout > 0ns &&
                     b.io_timeout <= b.window && b.total_bytes >= 170 &&
                     b.total_bytes <= 134'217'728 && b.total_frames >= 1 &&
                     b.total_frames <= 10'000 && b.max_payload <= b.total_bytes;
  if (!valid) return TessilError::configuration("invalid native bounds");
  return {};
}

}  // namespace tessil
