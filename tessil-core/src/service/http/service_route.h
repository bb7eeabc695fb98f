#pragma once

// A test build of the program reaches the compiled-in service at a loopback
// address and trusts the tests' own certificate authority, so that the whole
// program can be run against a test service without changing what it pairs
// with. The release program never installs a route.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessil {

struct ServiceRoute {
  // The origin whose connections are redirected: its host as written in URLs, and its port.
  std::string host;
  std::uint16_t port = 443;
  // Where those connections go instead. TLS still checks the certificate against `host`.
  boost::asio::ip::tcp::endpoint address;
  // Roots in PEM trusted beside the built-in ones by every HTTPS client made afterwards.
  std::string root_pem;
};

// Installed at start-up, before any HTTPS client exists; nullopt removes it.
void install_service_route(std::optional<ServiceRoute> route);

// The installed route, or null. Installed routes are kept to the end of the process, so the pointer stays valid.
const ServiceRoute* installed_service_route();

}  // namespace tessil
