#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessil {

using Bytes = std::vector<std::uint8_t>;

// A routing address of the Orbits Remote protocol. `local` 0 names the process
// endpoint of {node, pid}.
struct Endpoint {
  std::uint64_t node = 0;
  std::uint32_t pid = 0;
  std::uint16_t local = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Wire form: u16 local, u32 pid, u64 node, little-endian.
inline constexpr std::size_t kEndpointWireSize = 14;

// Appends the 14-byte wire form.
void write_endpoint(Bytes& buffer, const Endpoint& endpoint);
// Decodes the wire form from exactly 14 bytes at `bytes`.
Endpoint endpoint_from_wire(const std::uint8_t* bytes);
// "Endpoint { local: 56, pid: 4242, node: 7 }"
std::string fmt_endpoint(const Endpoint& endpoint);

// The process endpoint of the same process.
inline Endpoint process_endpoint(const Endpoint& e) { return Endpoint{e.node, e.pid, 0}; }

// Little-endian appenders shared by the encoders of the link and the views.
void put_u16(Bytes& buffer, std::uint16_t v);
void put_u32(Bytes& buffer, std::uint32_t v);
void put_u64(Bytes& buffer, std::uint64_t v);

}  // namespace tessil
