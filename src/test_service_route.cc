/*
 * Builds a ServiceRoute that keeps the built-in service's host name and port but connects to an
 * address named by the environment and trusts a root certificate file named there too, then
 * installs it. parse_address splits the address text, read_file_capped loads the PEM roots, and
 * builtin_service_origin supplies the host. The two variables must be set together.
 */
#include "test_service_route.h"

#ifdef TESSIL_TEST_AUTOMATION

#include "desktop/file_io.h"
#include "desktop/settings.h"
#include "service/http/service_route.h"
#include "service/url.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tessil {

namespace {

constexpr std::size_t kRootsCap = 256 * 1024;

std::optional<boost::asio::ip::tcp::endpoint> parse_address(std::string_view text) {
  // Splitting at the last colon leaves any colons of the address itself in the address part, e.g.
  // "::1:8080" gives "::1" and port 8080.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Port 0 and ports above 65535 are rejected before the narrowing cast.
  if (failed != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

std::optional<std::string> install_test_service_route_from_environment() {
  const char* address_text = std::getenv("TESSIL_TEST_SERVICE_ADDRESS");
  const char* roots_path = std::getenv("TESSIL_TEST_SERVICE_ROOTS");
  if (!address_text && !roots_path) return std::nullopt;
  if (!address_text || !roots_path) return "TESSIL_TEST_SERVICE_ADDRESS and TESSIL_TEST_SERVICE_ROOTS go together.";

  auto address = parse_address(address_text);
  if (!address) return "TESSIL_TEST_SERVICE_ADDRESS is not an address and port.";
  auto roots = read_file_capped(roots_path, kRootsCap);
  if (!roots) return "TESSIL_TEST_SERVICE_ROOTS could not be read.";
  auto origin = Url::parse(builtin_service_origin());
  if (!origin) return "The built-in service origin does not parse.";

  ServiceRoute route;
  route.host = std::string(origin->host());
  // An origin without an explicit port keeps the HTTPS default 443.
  route.port = origin->port().value_or(443);
  route.address = *address;
  route.root_pem = std::move(*roots);
  install_service_route(std::move(route));
  return std::nullopt;
}

}  // namespace tessil

#endif
