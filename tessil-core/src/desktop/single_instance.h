#pragma once

// Keeps the desktop program to one running instance per user. The first start
// holds the guard; a later start hands its command line and working directory
// to the first and then ends.

#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

struct ForwardedStart {
  std::vector<std::string> arguments;
  std::string working_directory;

  friend bool operator==(const ForwardedStart&, const ForwardedStart&) = default;
};

// A forwarded start larger than this, or with more arguments, is dropped unread.
inline constexpr std::size_t kForwardedStartMaxBytes = 64 * 1024;
inline constexpr std::size_t kForwardedStartMaxArguments = 1024;

// Held by the first instance for its whole life; dropping it lets a later start
// become the first.
class SingleInstanceGuard {
 public:
  virtual ~SingleInstanceGuard() = default;
};

struct SingleInstanceOptions {
  std::string identifier;
  // Where the guard's files live; by default the user's runtime directory, and
  // without one the folder "instance" of the program's data directory (0700).
  std::optional<std::filesystem::path> directory;
  // What this start forwards when another instance runs.
  ForwardedStart self;
  // Runs in the first instance, on the guard's own thread, for each later start.
  std::function<void(ForwardedStart)> on_forwarded;
};

struct SingleInstanceOutcome {
  // Set when this start is the first; null for a later start.
  std::unique_ptr<SingleInstanceGuard> guard;
  // For a later start: whether the running instance took the forwarded start.
  bool forwarded = false;
};

// Fails only when the guard cannot be checked at all (no usable directory).
Result<SingleInstanceOutcome> acquire_single_instance(SingleInstanceOptions options);

// The wire form of a forwarded start: the working directory and then each
// argument, each ended by a NUL byte. Decoding refuses anything out of bounds.
std::string encode_forwarded_start(const ForwardedStart& start);
std::optional<ForwardedStart> decode_forwarded_start(std::string_view bytes);

}  // namespace tessil
