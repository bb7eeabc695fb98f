#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessil {

// An absolute http or https URL, parsed and normalised the way browsers do
// (the WHATWG URL Standard). URLs of every other scheme fail to parse.
class Url {
 public:
  // Parses `input`, resolving it against `base` when it is relative.
  // Input that is not valid UTF-8 is read with each bad sequence as U+FFFD.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // Resolves `reference` against this URL, as a link on a page at this URL would.
  std::optional<Url> join(std::string_view reference) const;

  const std::string& href() const { return href_; }
  std::string_view scheme() const { return scheme_; }  // "http" or "https"
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // "example.com", "127.0.0.1" or "[::1]"; never empty for these schemes.
  std::string_view host() const { return host_; }
  // Absent when not given or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t port_or_known_default() const;
  std::string_view path() const { return path_; }  // "/" or "/a/b"
  // Without the leading "?" / "#"; an empty but present part is "".
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace tessil
