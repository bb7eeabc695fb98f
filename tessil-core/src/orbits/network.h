#pragma once

// The computer's IPv4 adapters and the discovery of Orbits by UDP broadcast
// on one of them. The operating-system layer lives in network_<platform>.cc.

#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

// One IPv4 address of one adapter, as the adapter picker shows it.
struct Ipv4AdapterEntry {
  std::string name;
  boost::asio::ip::address_v4 address;
  std::uint32_t if_index = 0;  // never 0 in a listed entry
  bool non_loopback = false;   // false exactly for 127.x.x.x
  std::uint8_t prefix = 0;     // on-link prefix length, 0 to 32

  friend bool operator==(const Ipv4AdapterEntry&, const Ipv4AdapterEntry&) = default;
};

// One address of an adapter as the operating system reports it, before the
// usability rules are applied.
struct OsAdapterAddress {
  bool ipv4 = false;       // the address is present, well formed and of the IPv4 family
  bool preferred = false;  // not tentative, deprecated or duplicate
  boost::asio::ip::address_v4 address;
  std::uint8_t prefix = 0;
};

// One adapter as the operating system reports it, in the system's order.
struct OsAdapter {
  std::string name;  // raw bytes; may be empty or not valid UTF-8
  std::uint32_t if_index = 0;
  bool operational = false;
  std::vector<OsAdapterAddress> addresses;
};

// The system's adapter table, unfiltered. Io error when it cannot be read or
// exceeds its bounds. (Operating-system layer.)
Result<std::vector<OsAdapter>> read_os_adapters();

// One entry per preferred IPv4 address of each operational adapter with an index.
std::vector<Ipv4AdapterEntry> adapter_entries(const std::vector<OsAdapter>& adapters);

// Drops unusable addresses, sorts (loopback last, then name, address, index)
// and removes repeated entries.
std::vector<Ipv4AdapterEntry> usable_adapter_list(std::vector<Ipv4AdapterEntry> entries);

// The computer's usable IPv4 adapter entries, read afresh on every call.
Result<std::vector<Ipv4AdapterEntry>> list_ipv4_adapters();

// True for a non-loopback adapter whose prefix leaves room for a broadcast (1 to 30).
bool adapter_supports_discovery(const Ipv4AdapterEntry& entry);

// One Orbits installation that answered a discovery.
struct DiscoveredOrbits {
  std::string name;
  std::string version;
  boost::asio::ip::address_v4 address;  // the sender of the answer
  std::uint16_t port = 0;               // TCP port of the Orbits Remote service

  friend bool operator==(const DiscoveredOrbits&, const DiscoveredOrbits&) = default;
};

inline constexpr std::uint16_t kDiscoveryPort = 5701;
inline constexpr std::size_t kDiscoveryRequestSize = 49;
inline constexpr std::size_t kDiscoveryReceiveBuffer = 65'507;
inline constexpr std::size_t kDiscoveryMaxDatagrams = 128;
inline constexpr std::size_t kDiscoveryMaxAnswers = 32;
inline constexpr std::chrono::seconds kDiscoveryWindow{2};

// The values of the fifteen TLVs of a datagram, tag t at index t - 1.
using DiscoveryTlvs = std::array<std::span<const std::uint8_t>, 15>;

std::array<std::uint8_t, kDiscoveryRequestSize> build_discovery_request(std::uint64_t nonce);

// CRC-16/AUG-CCITT over all but the last two bytes, the checksum field taken
// as zero, XOR 0x008F. `datagram` must hold at least 2 bytes.
std::uint16_t discovery_checksum(std::span<const std::uint8_t> datagram);

// The answer's Orbits, or nothing when any rule of the format is broken.
std::optional<DiscoveredOrbits> parse_discovery_reply(std::span<const std::uint8_t> datagram,
                                                      boost::asio::ip::address_v4 sender,
                                                      const Ipv4AdapterEntry& adapter,
                                                      std::uint64_t nonce);

// A length-prefixed UTF-8 text of 1 to `largest_count` bytes with visible
// content and no control characters; returned untrimmed.
std::optional<std::string> read_discovery_text(std::span<const std::uint8_t> value,
                                               std::size_t largest_count);

// a.b.c with each group 1 to 3 ASCII digits.
bool valid_version_text(std::string_view text);

// True when TLVs 8, 9, 10, 13 and 14 are each exactly 4 bytes long.
bool tlv_lengths_are_four(const DiscoveryTlvs& tlvs);

// A repeated answer replaces the stored one when its name or version changed.
// Returns whether `stored` was replaced.
bool replace_changed_discovery_entry(DiscoveredOrbits& stored, DiscoveredOrbits answer);

// The request's nonce: microseconds since the Unix epoch; Configuration error
// "system clock precedes Unix epoch" for an earlier clock.
Result<std::uint64_t> discovery_nonce(std::chrono::system_clock::time_point now);

// Ties the socket to the adapter with this interface index. (Operating-system layer.)
Status set_discovery_socket_options(boost::asio::ip::udp::socket& socket, std::uint32_t if_index);

// Receives answers on `socket` until the deadline, 128 datagrams or 32
// distinct answers; returns them ordered by address, then port.
boost::asio::awaitable<Result<std::vector<DiscoveredOrbits>>> collect_discovery_answers(
    boost::asio::ip::udp::socket& socket, const Ipv4AdapterEntry& adapter, std::uint64_t nonce,
    std::chrono::steady_clock::time_point deadline);

// Broadcasts one request on the adapter and collects the answers for 2 s.
boost::asio::awaitable<Result<std::vector<DiscoveredOrbits>>> broadcast_discovery(
    Ipv4AdapterEntry adapter);

}  // namespace tessil
