// A discovery answer from an arbitrary sender to an arbitrary adapter.
//
// Input: the sender's IPv4 address (4 bytes), the adapter's address (4 bytes),
// the adapter's prefix (1 byte, taken modulo 33), the request's nonce (u64
// little-endian), then the datagram.

#include "orbits/network.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

constexpr std::size_t kPreamble = 4 + 4 + 1 + 8;

boost::asio::ip::address_v4 address_at(const std::uint8_t* p) {
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessil;
  if (size < kPreamble) return 0;
  const auto sender = address_at(data);
  Ipv4AdapterEntry adapter{"eth0", address_at(data + 4), 2, data[4] != 127,
                           static_cast<std::uint8_t>(data[8] % 33)};
  std::uint64_t nonce = 0;
  for (int i = 7; i >= 0; --i) nonce = (nonce << 8) | data[9 + i];
  const std::span<const std::uint8_t> datagram(data + kPreamble, size - kPreamble);

  if (datagram.size() >= 2) (void)discovery_checksum(datagram);
  (void)read_discovery_text(datagram, 64);

  const auto found = parse_discovery_reply(datagram, sender, adapter, nonce);
  if (!found) return 0;
  // What an accepted answer promises its callers.
  if (found->address != sender || sender == adapter.address) __builtin_trap();
  if (found->port == 0 || datagram.size() < 49 || datagram.size() > 256) __builtin_trap();
  if (found->name.empty() || found->name.size() > 64) __builtin_trap();
  if (!valid_version_text(found->version)) __builtin_trap();
  if (datagram[datagram.size() - 1] != 0x8F) __builtin_trap();
  const auto again = parse_discovery_reply(datagram, sender, adapter, nonce);
  if (!again || *again != *found) __builtin_trap();
  if (parse_discovery_reply(datagram, sender, adapter, nonce + 1)) __builtin_trap();
  return 0;
}
