#include "desktop/local_time.h"

namespace tessil {

std::string local_timestamp_now() { return local_timestamp(std::chrono::system_clock::now()); }
std::string local_timestamp(SystemTime) { return {}; }
std::string utc_timestamp_millis(SystemTime) { return {}; }
std::string utc_timestamp_offset(SystemTime) { return {}; }
std::optional<SystemTime> parse_rfc3339(std::string_view) { return std::nullopt; }

}  // namespace tessil
