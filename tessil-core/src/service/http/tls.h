#pragma once

#include "base/error.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

namespace tessil {

// The TLS settings of one HTTPS client: TLS 1.2 or later, and server
// certificates verified against the embedded public roots only. `extra_root_pem`
// adds trusted roots (tests use it for the CA they make); empty adds none.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(std::string_view extra_root_pem);

// Asks for `host` by SNI and makes the handshake fail unless the server's
// certificate names it in its subjectAltName (the subject's common name does not
// count). `host` is a DNS name or an IP address without brackets.
Status expect_tls_peer(SSL* ssl, std::string_view host);

// The text of the newest OpenSSL error on this thread, for error messages.
std::string openssl_error_text();

}  // namespace tessil
