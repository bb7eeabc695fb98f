/*
 * Turns what the operator entered into a saved pairing in two steps. prepare_connection checks the
 * host, port, adapter and service origin, then either proves that the saved pairing's token still
 * opens or seals a pasted token into a new credential file. commit_connection writes the settings,
 * and discard_connection removes a token file that the prepare step created when the save does not
 * go ahead. save_connection_settings runs both steps in that order against the current pairing,
 * and each copy of the token is wiped once it has been used.
 */
#include "desktop/connection_save.h"

#include "service/collector_config.h"
#include "desktop/file_io.h"
#include "desktop/token_store.h"
#include "base/utf8.h"

#include <boost/asio/ip/address_v6.hpp>
#include <sodium.h>

namespace tessil {
namespace {

constexpr std::string_view kHostPortText = "Enter an Orbits hostname or IP address and a port from 1 to 65535.";
constexpr std::string_view kAdapterText = "Select an IPv4 network adapter.";
constexpr std::string_view kServerText = "Could not save the connection.";
constexpr std::string_view kOtherOriginText = "Enter a current Tessil Token from Quenda.";
constexpr std::string_view kNoTokenText = "Enter a Tessil Token from Quenda.";
constexpr std::string_view kPasteText = "Paste the 64-character Tessil Token from Quenda.";
constexpr std::string_view kTokenFileText = "Could not save the protected Tessil Token.";

// Only lets the collector-settings builder run; never sent, never stored.
constexpr std::string_view kPlaceholderToken = "placeholder-tkn";

ErrorText text(std::string_view t) { return ErrorText{std::string(t)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 253 limit is checked before trailing dots are stripped, so they count toward it. Each
// dot-separated label must be 1 to 63 letters, digits or hyphens, with no hyphen at either end.
// "host." passes as one label, while "a..b" and a host made only of dots fail on an empty label.
bool is_dns_name(std::string_view host) {
  if (host.size() > 253) return false;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (;;) {
    auto dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool is_ipv6_address(std::string_view host) {
  // The parser below would accept a zone ("%eth0"), which a saved host must not carry.
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(host), ec);
  return !ec;
}

// "host" of the request, trimmed and unbracketed.
std::string normalise_host(std::string_view entered) {
  std::string_view host = trim_unicode_white_space(entered);
  // Brackets go only when both are present: "[::1]" becomes "::1", but "[::1" is kept as it is and
  // fails every host check.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// scheme://host[:port] of a built service URL.
std::string origin_text(const Url& url) {
  std::string origin = std::string(url.scheme()) + "://" + std::string(url.host());
  // The port is appended only when the URL reports one, so the origin can be compared as text with
  // the built-in origin.
  if (auto port = url.port()) origin += ":" + std::to_string(*port);
  return origin;
}

std::optional<std::string> pasted_token(std::string_view entered) {
  std::string_view token = trim_unicode_white_space(entered);
  // Exactly 64 hex characters after trimming, in either case; any other length or character is
  // refused.
  if (token.size() != 64) return std::nullopt;
  for (char c : token)
    if (!is_hex(c)) return std::nullopt;
  return std::string(token);
}

}  // namespace

bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  for (;;) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

bool is_orbits_host(std::string_view host) {
  return is_dotted_ipv4(host) || is_ipv6_address(host) || is_dns_name(host);
}

TextResult<PreparedConnection> prepare_connection(const std::filesystem::path& data_dir,
                                                  const std::optional<Pairing>& saved, const SaveConnection& request,
                                                  KeyringUnlock unlock) {
  const Connection& entered = request.connection;
  std::string host = normalise_host(entered.host);
  // The host is validated after trimming and unbracketing, and a zero port is refused here.
  if (!is_orbits_host(host) || entered.port == 0) return text(kHostPortText);
  if (entered.adapter && !is_dotted_ipv4(*entered.adapter)) return text(kAdapterText);

  // The placeholder lets the builder validate and normalise the server URL; only the origin
  // derived from it is kept.
  auto built = build_collector_config(std::string(trim_unicode_white_space(entered.server)),
                                      std::string(kPlaceholderToken), host, entered.port);
  if (!built) return text(kServerText);
  std::string origin = origin_text(built->server);
  // Any server whose normalised origin differs from the built-in one is refused.
  if (origin != builtin_service_origin()) return text(kOtherOriginText);

  PreparedConnection prepared;
  if (!request.token) {
    // The saved token can be reused only when the saved pairing exists and points at the same
    // origin.
    if (!saved || saved->connection.server != origin) return text(kNoTokenText);
    // The saved token must still open before a new pairing relies on it.
    auto proof = open_saved_token(data_dir, *saved, unlock);
    if (!proof) return proof.error();
    // Opening the token is only the proof, so its plain text is wiped at once.
    sodium_memzero(proof->data(), proof->size());
    prepared.pairing.credential = saved->credential;
  } else {
    auto token = pasted_token(*request.token);
    if (!token) return text(kPasteText);
    // A fresh credential id per pasted token leaves the current pairing's file untouched if this
    // save is later abandoned. The pasted text is wiped whether or not sealing succeeded.
    prepared.pairing.credential = Uuid::new_v4();
    auto sealed = protect_token(*token, origin, Protection::Protect, unlock);
    sodium_memzero(token->data(), token->size());
    if (!sealed) return sealed.error();
    if (!write_file_atomic(data_dir, credential_path(data_dir, prepared.pairing.credential), *sealed))
      return text(kTokenFileText);
    prepared.new_token_file = true;
  }
  prepared.pairing.connection = Connection{origin, host, entered.port, entered.adapter};
  return prepared;
}

TextResult<Settings> commit_connection(const std::filesystem::path& data_dir, const Settings& current,
                                       const PreparedConnection& prepared) {
  // Built from scratch, so only the pairing and the two flags carry over; every other settings
  // member takes its default.
  Settings next;
  next.pairing = prepared.pairing;
  next.maintenance = current.maintenance;
  next.collection_requested = current.collection_requested;
  if (auto saved = save_settings(data_dir, next); !saved) {
    discard_connection(data_dir, prepared);
    return saved.error();
  }
  return next;
}

void discard_connection(const std::filesystem::path& data_dir, const PreparedConnection& prepared) {
  // A reused saved credential file belongs to the current pairing and is never removed.
  if (!prepared.new_token_file) return;
  std::error_code ignored;
  // A failed removal is ignored.
  std::filesystem::remove(credential_path(data_dir, prepared.pairing.credential), ignored);
}

TextResult<Settings> save_connection_settings(const std::filesystem::path& data_dir, const Settings& current,
                                              const SaveConnection& request) {
  // Uses the default unlock mode, so this path never shows a keyring prompt.
  auto prepared = prepare_connection(data_dir, current.pairing, request);
  if (!prepared) return prepared.error();
  return commit_connection(data_dir, current, *prepared);
}

}  // namespace tessil
