#include "orbits/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace tessil {

namespace {

// The adapter table is bounded like every other read: a system reporting more
// addresses than this is refused rather than walked.
constexpr std::size_t kMostAdapterAddresses = 4'096;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

OsAdapterAddress address_of(const ifaddrs& entry) {
  OsAdapterAddress out;
  // Linux has no duplicate-address detection state for IPv4 addresses.
  out.preferred = true;
  if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_INET ||
      entry.ifa_netmask == nullptr) {
    return out;
  }
  const auto& address = *reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
  const auto& mask = *reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
  out.ipv4 = true;
  out.address = boost::asio::ip::address_v4(ntohl(address.sin_addr.s_addr));
  // The kernel keeps netmasks contiguous; the leading ones are the prefix.
  out.prefix = static_cast<std::uint8_t>(std::countl_one(ntohl(mask.sin_addr.s_addr)));
  return out;
}

OsAdapter& adapter_for(std::vector<OsAdapter>& adapters, std::uint32_t index,
                       const ifaddrs& entry) {
  for (auto& a : adapters) {
    if (a.if_index == index) return a;
  }
  OsAdapter adapter;
  adapter.if_index = index;
  // The interface's own name, not an address label such as "eth0:1".
  char name[IF_NAMESIZE] = {};
  if (index != 0 && if_indextoname(index, name) != nullptr) adapter.name = name;
  adapter.operational = (entry.ifa_flags & IFF_UP) && (entry.ifa_flags & IFF_RUNNING);
  adapters.push_back(std::move(adapter));
  return adapters.back();
}

}  // namespace

Result<std::vector<OsAdapter>> read_os_adapters() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return TessilError::io(last_error());
  const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  std::vector<OsAdapter> adapters;
  std::size_t seen = 0;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (++seen > kMostAdapterAddresses) {
      return TessilError::io(ExternalError{"Linux IPv4 adapter list exceeded its bounds", nullptr});
    }
    const std::uint32_t index = if_nametoindex(entry->ifa_name);
    adapter_for(adapters, index, *entry).addresses.push_back(address_of(*entry));
  }
  return adapters;
}

Status set_discovery_socket_options(boost::asio::ip::udp::socket& socket, std::uint32_t if_index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(if_index, name) == nullptr) return TessilError::io(last_error());
  // Sends leave through this adapter and only its datagrams are received.
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name,
                 static_cast<socklen_t>(std::strlen(name))) != 0) {
    return TessilError::io(last_error());
  }
  return {};
}

}  // namespace tessil
