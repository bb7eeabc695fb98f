/*
 * Builds discovery answer datagrams and runs a UDP responder for tests. A caller can get ready
 * bytes from discovery_answer, or edit the TLVs from announcement_tlvs and pass them to
 * assemble_discovery_datagram. DiscoveryResponder receives datagrams on an io_context thread and
 * records each one. It answers each request of the expected size with the datagrams its script
 * returns for the nonce it read, sending each one through send_datagram_from from the reply's own
 * source endpoint.
 */
#include "support/discovery_responder.h"

#include "orbits/network.h"

#include <boost/asio/buffer.hpp>

namespace tessil::test {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Writes the lowest `bytes` bytes of `v`, least significant first; append_be32 below writes most
// significant first.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> discovery_text(std::string_view text) {
  std::vector<std::uint8_t> out;
  // For example, "Orbits" becomes 06 00 00 00 followed by its six bytes.
  append_le(out, text.size(), 4);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<DiscoveryTlv> announcement_tlvs(const OrbitsAnnouncement& a) {
  // The TLVs come in tag order 1 to 15; `value` maps a tag to its slot at tag - 1.
  std::vector<DiscoveryTlv> tlvs(15);
  for (std::uint8_t tag = 1; tag <= 15; ++tag) tlvs[tag - 1].tag = tag;
  const auto value = [&](int tag) -> std::vector<std::uint8_t>& { return tlvs[tag - 1].value; };
  value(1) = discovery_text(a.name);
  append_be32(value(2), a.address.to_uint());
  append_be32(value(3), a.mask);
  append_le(value(4), a.port, 4);
  value(5) = {1, 2, 3, 4, 5, 6, 7, 8};
  value(6) = {0x16};
  // Each of these tags gets four bytes ending in its own number, for example 00 00 00 09 for tag
  // 9.
  for (int tag : {7, 8, 9, 10, 13, 14}) value(tag) = {0, 0, 0, static_cast<std::uint8_t>(tag)};
  value(11) = discovery_text("Orbits");
  value(12) = discovery_text(a.version);
  append_le(value(15), a.nonce, 8);
  return tlvs;
}

std::vector<std::uint8_t> assemble_discovery_datagram(const std::vector<DiscoveryTlv>& tlvs) {
  // Ten header bytes, with the length at offsets 2 and 3 and the checksum at 4 and 5. Both fields
  // are zero until filled in below.
  std::vector<std::uint8_t> d = {0x8E, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00};
  for (const auto& t : tlvs) {
    d.push_back(t.tag);
    // Each TLV's length is a single byte holding the value's size.
    d.push_back(static_cast<std::uint8_t>(t.value.size()));
    d.insert(d.end(), t.value.begin(), t.value.end());
  }
  d.push_back(0x8F);
  // The length counts the whole datagram, header and trailer included, low byte first; with no
  // TLVs it is 11.
  d[2] = static_cast<std::uint8_t>(d.size() & 0xFF);
  d[3] = static_cast<std::uint8_t>(d.size() >> 8);
  // The checksum is taken while its own two bytes are still zero.
  const std::uint16_t checksum = discovery_checksum(d);
  d[4] = static_cast<std::uint8_t>(checksum & 0xFF);
  d[5] = static_cast<std::uint8_t>(checksum >> 8);
  return d;
}

std::vector<std::uint8_t> discovery_answer(const OrbitsAnnouncement& a) {
  return assemble_discovery_datagram(announcement_tlvs(a));
}

// Each call opens, binds and closes its own socket. The first failing step's error is returned,
// and later steps are skipped.
boost::system::error_code send_datagram_from(const udp::endpoint& from, const udp::endpoint& to,
                                             const std::vector<std::uint8_t>& bytes) {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(from, ec);
  if (!ec) socket.send_to(asio::buffer(bytes), to, 0, ec);
  return ec;
}

DiscoveryResponder::DiscoveryResponder(Script script)
    : script_(std::move(script)), socket_(io_, udp::v4()), buffer_(kDiscoveryReceiveBuffer) {
  socket_.set_option(asio::socket_base::reuse_address(true));
  socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kDiscoveryPort));
  // The pending receive gives io_.run() work; without it the thread's run would return at once.
  receive_next();
  thread_ = std::thread([this] { io_.run(); });
}

DiscoveryResponder::~DiscoveryResponder() {
  // Stopping and joining come before the members are destroyed, so no handler runs on a destroyed
  // socket or buffer.
  io_.stop();
  thread_.join();
}

std::vector<std::vector<std::uint8_t>> DiscoveryResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DiscoveryResponder::receive_next() {
  socket_.async_receive_from(
      asio::buffer(buffer_), requester_, [this](boost::system::error_code ec, std::size_t size) {
        // An error, such as the cancellation at shutdown, ends the receive chain.
        if (ec) return;
        const std::vector<std::uint8_t> request(buffer_.begin(), buffer_.begin() + size);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        if (size == kDiscoveryRequestSize) {
          std::uint64_t nonce = 0;
          // The nonce is the eight bytes from offset 40, least significant first: if byte 40 is 01
          // and the rest are zero, the nonce is 1. The replies go out before the next receive
          // overwrites requester_.
          for (int i = 7; i >= 0; --i) nonce = (nonce << 8) | request[40 + i];
          for (const auto& reply : script_(nonce)) send_datagram_from(reply.from, requester_, reply.bytes);
        }
        receive_next();
      });
}

}  // namespace tessil::test
