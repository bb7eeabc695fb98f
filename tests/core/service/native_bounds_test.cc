/*
 * Checks validate_native_bounds at the edge of each range. Default bounds pass, and each case
 * edits one field of a default NativeBounds to a value just inside or just outside its accepted
 * range. Every rejection gives the same chain text, whichever field caused it.
 */
#include "service/native_bounds.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessil {
namespace {

using namespace std::chrono_literals;

TEST(NativeBounds, DefaultsAreValid) { EXPECT_TRUE(validate_native_bounds(NativeBounds{})); }

TEST(NativeBounds, Ranges) {
  struct Case {
    const char* name;
    std::function<void(NativeBounds&)> edit;
    bool valid;
  };
  // Limits depend on each other: max_payload may not exceed total_bytes, and io_timeout may not
  // exceed window. The byte cases therefore zero the payload so that total_bytes is tested alone.
  const Case cases[] = {
      {"bytes 169", [](auto& b) { b.total_bytes = 169; b.max_payload = 0; }, false},
      {"bytes 170", [](auto& b) { b.total_bytes = 170; b.max_payload = 0; }, true},
      {"bytes 128 MiB", [](auto& b) { b.total_bytes = 134'217'728; }, true},
      {"bytes 128 MiB + 1", [](auto& b) { b.total_bytes = 134'217'729; }, false},
      {"frames 0", [](auto& b) { b.total_frames = 0; }, false},
      {"frames 1", [](auto& b) { b.total_frames = 1; }, true},
      {"frames 10000", [](auto& b) { b.total_frames = 10'000; }, true},
      {"frames 10001", [](auto& b) { b.total_frames = 10'001; }, false},
      {"payload = bytes", [](auto& b) { b.max_payload = b.total_bytes; }, true},
      {"payload > bytes", [](auto& b) { b.max_payload = b.total_bytes + 1; }, false},
      {"payload 0", [](auto& b) { b.max_payload = 0; }, true},
      {"window 120 s", [](auto& b) { b.window = 120s; }, true},
      {"window 120 s + 1 ns", [](auto& b) { b.window = 120s + 1ns; }, false},
      {"window 0", [](auto& b) { b.window = 0s; }, false},
      {"timeout = window", [](auto& b) { b.io_timeout = b.window; }, true},
      {"timeout > window", [](auto& b) { b.io_timeout = b.window + 1ns; }, false},
      {"timeout 0", [](auto& b) { b.io_timeout = 0s; }, false},
  };
  for (const auto& c : cases) {
    NativeBounds b;
    c.edit(b);
    auto r = validate_native_bounds(b);
    EXPECT_EQ(bool(r), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(error_chain_text(r.error()), "invalid Tessil configuration: invalid native bounds");
    }
  }
}

}  // namespace
}  // namespace tessil
