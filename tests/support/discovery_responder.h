#pragma once

// A test Orbits that answers discovery broadcasts, and the builders of its
// answer datagrams.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {

struct DiscoveryTlv {
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> value;
};

// What an Orbits announces about itself.
struct OrbitsAnnouncement {
  std::string name = "Timing PC";
  std::string version = "10.2.113";
  boost::asio::ip::address_v4 address;  // TLV 2; must match the sender to be accepted
  std::uint32_t mask = 0xFFFF'FF00;     // TLV 3, host order
  std::uint32_t port = 50'000;          // TLV 4
  std::uint64_t nonce = 0;              // TLV 15
};

// A text value: u32 byte count, then the bytes.
std::vector<std::uint8_t> discovery_text(std::string_view text);

// The fifteen TLVs of a valid answer, for tests to edit before assembling.
std::vector<DiscoveryTlv> announcement_tlvs(const OrbitsAnnouncement& a);

// Header, TLVs and trailer, with the length and checksum fields filled in.
std::vector<std::uint8_t> assemble_discovery_datagram(const std::vector<DiscoveryTlv>& tlvs);

std::vector<std::uint8_t> discovery_answer(const OrbitsAnnouncement& a);

// Sends one datagram from `from` (bound with address reuse, so that a test
// sender never competes with another for its port) to `to`.
boost::system::error_code send_datagram_from(const boost::asio::ip::udp::endpoint& from,
                        const boost::asio::ip::udp::endpoint& to,
                        const std::vector<std::uint8_t>& bytes);

// Listens on 0.0.0.0:5701 of the network namespace it is created in and
// answers every 49-byte request with the replies its script returns for the
// request's nonce, each sent from its own source to the requester.
class DiscoveryResponder {
 public:
  struct Reply {
    boost::asio::ip::udp::endpoint from;
    std::vector<std::uint8_t> bytes;
  };
  using Script = std::function<std::vector<Reply>(std::uint64_t nonce)>;

  explicit DiscoveryResponder(Script script);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // The requests received so far, as their raw bytes.
  std::vector<std::vector<std::uint8_t>> requests() const;

 private:
  void receive_next();

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint requester_;
  std::vector<std::uint8_t> buffer_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::thread thread_;
};

}  // namespace tessil::test
