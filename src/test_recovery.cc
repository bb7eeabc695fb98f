/*
 * Reads the test updater key and time divisor from the environment and checks each one. It then
 * installs both together as one UpdateOverrides value. If either variable is rejected, its message
 * is returned before anything is installed.
 */
#include "test_recovery.h"

#ifdef TESSIL_TEST_AUTOMATION

#include "update/startup_overrides.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tessil {

namespace {

// A key is short; anything longer is not one.
constexpr std::size_t kKeyCap = 1024;

std::optional<int> parse_divisor(std::string_view text) {
  int value = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at leading spaces or a plus sign, and the end check rejects trailing text, so
  // "12x", " 5" and "" all give nullopt.
  if (failed != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kMaxTimeDivisor) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> install_test_recovery_from_environment() {
  const char* key = std::getenv("TESSIL_TEST_UPDATER_PUBLIC_KEY");
  const char* divisor_text = std::getenv("TESSIL_TEST_TIME_DIVISOR");
  if (key == nullptr && divisor_text == nullptr) return std::nullopt;
  UpdateOverrides overrides;
  if (key != nullptr) {
    std::string_view text(key);
    if (text.empty() || text.size() > kKeyCap) return "TESSIL_TEST_UPDATER_PUBLIC_KEY is not an updater key.";
    overrides.updater_public_key = std::string(text);
  }
  if (divisor_text != nullptr) {
    auto divisor = parse_divisor(divisor_text);
    if (!divisor) return "TESSIL_TEST_TIME_DIVISOR must be a whole number from 1 to 100.";
    overrides.time_divisor = *divisor;
  }
  // A false return from install_update_overrides becomes the already-set message, and the
  // overrides built here are dropped.
  if (!install_update_overrides(std::move(overrides))) return "The test update values were already set.";
  return std::nullopt;
}

}  // namespace tessil

#endif
