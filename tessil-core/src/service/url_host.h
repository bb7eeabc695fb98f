#pragma once

#include <optional>
#include <string>
#include <string_view>

// The host half of the URL parser: IPv4 and IPv6 addresses and domain names.
namespace tessil::url_host {

// The serialized host of an http or https URL from the text between the
// authority's "@" and its port, or nullopt when it is not a valid host.
std::optional<std::string> parse(std::string_view input);

// A domain name (UTF-8) in its ASCII form, checked for code points that
// cannot occur in a domain; nullopt when it is not a valid domain.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The Punycode decoding of the part of a label after "xn--", as UTF-8.
std::optional<std::string> punycode_decode(std::string_view encoded);
// The Punycode encoding of a UTF-8 label, without the "xn--" prefix.
std::optional<std::string> punycode_encode(std::string_view utf8);

}  // namespace tessil::url_host
