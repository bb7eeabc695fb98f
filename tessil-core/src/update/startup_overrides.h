#pragma once

// Values of the update machinery that a test build may set once, at the very
// start of the process and before any other thread runs: its own updater key
// and shorter waits. A release build never sets them and keeps the compiled
// key and the full waits.

#include <chrono>
#include <string>
#include <string_view>

namespace tessil {

struct UpdateOverrides {
  // The updater key (as the build setting holds it) installers are checked against; empty keeps
  // the compiled one.
  std::string updater_public_key;
  // Every cadence and limit of the update machinery is divided by this.
  int time_divisor = 1;
};

inline constexpr int kMaxTimeDivisor = 100;

// Set once. False, with nothing changed, when already set or when the divisor
// is outside 1..kMaxTimeDivisor.
bool install_update_overrides(UpdateOverrides overrides);

// True once a test build has installed its overrides.
bool update_overrides_installed();

// The key installers are checked against: the override when set, else the
// compiled one.
std::string_view updater_public_key();

// True when the key has any non-blank text and the build has a valid release
// identity (a source commit among it); otherwise updates are off, visibly.
bool updates_enabled();

// `standard` divided by the installed divisor (never below one millisecond).
std::chrono::milliseconds scaled_update_time(std::chrono::milliseconds standard);

}  // namespace tessil
