#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>

namespace tessil {

// The limits of one Orbits connection.
struct NativeBounds {
  std::uint64_t total_bytes = 33'554'432;  // bytes read and written per budget window
  std::uint64_t total_frames = 1'000;      // frames read and written per budget window
  std::uint64_t max_payload = 16'777'216;  // largest frame payload
  std::chrono::nanoseconds window = std::chrono::seconds(30);
  std::chrono::nanoseconds io_timeout = std::chrono::seconds(5);

  friend bool operator==(const NativeBounds&, const NativeBounds&) = default;
};

// Success, or Configuration "invalid native bounds".
Status validate_native_bounds(const NativeBounds& bounds);

}  // namespace tessil
