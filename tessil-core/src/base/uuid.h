#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessil {

// A random (version 4) identifier: collectors, snapshots, segments, transactions.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // From the operating system's random source.
  static Uuid new_v4();
  // Hyphenated (8-4-4-4-12) or 32 hexadecimal digits, either case.
  static std::optional<Uuid> parse(std::string_view text);

  bool is_nil() const;
  // Lower case, hyphenated: the form that leaves the program.
  std::string hyphenated() const;
  // Lower case, 32 digits.
  std::string simple() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace tessil
