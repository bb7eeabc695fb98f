#pragma once

#include "base/error.h"
#include "service/native_bounds.h"
#include "service/url.h"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

// The validated settings of one collector.
struct CollectorConfig {
  Url server;  // the service origin: its path is always "/"
  std::string token;
  std::string orbits_host;  // as the user gave it, untrimmed
  std::uint16_t orbits_port = 0;
  // The adapter the Orbits connection binds to; set by the desktop controller.
  std::optional<boost::asio::ip::address_v4> local_adapter;
  std::vector<std::uint32_t> run_ids;
  std::optional<std::chrono::nanoseconds> poll_interval;
  NativeBounds native_bounds;
};

// The token itself, unchanged and untrimmed, or Configuration "token must be
// nonempty and bounded" when it is blank, longer than 4,096 bytes, holds a
// control character or is not UTF-8.
Result<std::string> validate_token(std::string token);

// Whether `validate_token` takes the token, without making a copy of it.
bool token_is_valid(std::string_view token);

// The collector settings from the saved connection, or a Configuration error:
// "invalid server URL", "server must be an HTTPS origin (loopback HTTP is
// allowed)" or "Orbits host and port required". The token is not checked here.
Result<CollectorConfig> build_collector_config(std::string server, std::string token, std::string orbits_host,
                                               std::uint16_t orbits_port);

}  // namespace tessil
