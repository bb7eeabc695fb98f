#include "service/collector_config.h"

#include "base/utf8.h"

namespace tessil {

namespace {

constexpr std::size_t kMaxTokenBytes = 4096;

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool free_of_controls(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    bool well_formed = true;
    if (is_control(next_code_point(text, pos, &well_formed)) || !well_formed) return false;
  }
  return true;
}

bool is_loopback_http_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// The service origin: https anywhere, plain http only on this computer, and
// nothing beyond scheme, host and port, so that routes join cleanly.
bool is_service_origin(const Url& url) {
  const bool scheme_ok = url.scheme() == "https" || (url.scheme() == "http" && is_loopback_http_host(url.host()));
  return scheme_ok && !url.host().empty() && url.username().empty() && url.password().empty() && !url.query() &&
         !url.fragment() && url.path() == "/";
}

// The scheme of a URL text, lower-cased, or empty when the text starts with none.
std::string scheme_of(std::string_view text) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  std::string scheme;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') return scheme;
    if (!alpha && !(other && !scheme.empty())) return {};
    scheme += static_cast<char>(c | 0x20);
  }
  return {};
}

// The parser reads only http and https, but a URL of another scheme is still
// a URL: it is a wrong origin, not an unreadable one. ws, wss and ftp follow
// the same rules as https; every other scheme accepts nearly any text.
bool is_url_of_other_scheme(std::string_view text) {
  const std::string scheme = scheme_of(text);
  if (scheme.empty() || scheme == "http" || scheme == "https") return false;
  if (scheme != "ws" && scheme != "wss" && scheme != "ftp") return true;
  const std::size_t colon = text.find(':');
  return Url::parse("https" + std::string(text.substr(colon))).has_value();
}

}  // namespace

bool token_is_valid(std::string_view token) {
  return !trim_unicode_white_space(token).empty() && token.size() <= kMaxTokenBytes && free_of_controls(token);
}

Result<std::string> validate_token(std::string token) {
  if (!token_is_valid(token)) return TessilError::configuration("token must be nonempty and bounded");
  return token;
}

Result<CollectorConfig> build_collector_config(std::string server, std::string token, std::string orbits_host,
                                               std::uint16_t orbits_port) {
  auto url = Url::parse(server);
  if (!url && !is_url_of_other_scheme(server)) return TessilError::configuration("invalid server URL");
  if (!url || !is_service_origin(*url)) {
    return TessilError::configuration("server must be an HTTPS origin (loopback HTTP is allowed)");
  }
  if (orbits_port == 0 || trim_unicode_white_space(orbits_host).empty()) {
    return TessilError::configuration("Orbits host and port required");
  }
  return CollectorConfig{
      .server = std::move(*url),
      .token = std::move(token),
      .orbits_host = std::move(orbits_host),
      .orbits_port = orbits_port,
  };
}

}  // namespace tessil
