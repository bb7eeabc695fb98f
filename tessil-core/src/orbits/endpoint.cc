/*
 * Encodes endpoints and fixed-width integers little-endian into a byte vector, decodes the 14-byte
 * endpoint form and formats an endpoint as text. write_endpoint and endpoint_from_wire share one
 * layout: local at offset 0, pid at 2, node at 6.
 */
#include "orbits/endpoint.h"

namespace tessil {

namespace {

template <class T>
void put_le(Bytes& buffer, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) buffer.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class T>
T get_le(const std::uint8_t* p) {
  T v = 0;
  // Each byte is widened to T before the shift, so shifts of 8 or more stay within T's width.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace

void put_u16(Bytes& buffer, std::uint16_t v) { put_le(buffer, v); }
void put_u32(Bytes& buffer, std::uint32_t v) { put_le(buffer, v); }
void put_u64(Bytes& buffer, std::uint64_t v) { put_le(buffer, v); }

void write_endpoint(Bytes& buffer, const Endpoint& endpoint) {
  put_u16(buffer, endpoint.local);
  put_u32(buffer, endpoint.pid);
  put_u64(buffer, endpoint.node);
}

Endpoint endpoint_from_wire(const std::uint8_t* bytes) {
  return Endpoint{get_le<std::uint64_t>(bytes + 6), get_le<std::uint32_t>(bytes + 2),
                  get_le<std::uint16_t>(bytes)};
}

std::string fmt_endpoint(const Endpoint& e) {
  return "Endpoint { local: " + std::to_string(e.local) + ", pid: " + std::to_string(e.pid) +
         ", node: " + std::to_string(e.node) + " }";
}

}  // namespace tessil
