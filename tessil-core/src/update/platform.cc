/*
 * Parses a process id from text: an optional plus, then one or more decimal digits, rejected as
 * soon as the running value passes 4294967295, so "4294967296" fails.
 */
#include "update/platform.h"

#include <limits>

namespace tessil::os {

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tessil::os
