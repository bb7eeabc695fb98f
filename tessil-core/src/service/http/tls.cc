#include "service/http/tls.h"

#include "service/http/ca_roots.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace tessil {

namespace {

TessilError tls_setup_error(std::string what) {
  std::string detail = openssl_error_text();
  if (!detail.empty()) what += ": " + detail;
  return TessilError::http({std::move(what), nullptr});
}

using Certificates = std::vector<std::shared_ptr<X509>>;

// Every certificate of a PEM bundle; fails on a damaged bundle.
Result<Certificates> read_pem_certificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return tls_setup_error("could not read root certificates");
  Certificates certificates;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(cert, &X509_free);
  }
  // The reader ends on "no start line"; anything else means a damaged bundle.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return tls_setup_error("could not read root certificates");
  }
  ERR_clear_error();
  return certificates;
}

// The built-in roots are parsed once; every client's store shares them.
const Result<Certificates>& embedded_roots() {
  static const Result<Certificates> roots = read_pem_certificates(embedded_root_certificates_pem());
  return roots;
}

Status trust(X509_STORE* store, const Certificates& certificates) {
  for (const auto& cert : certificates) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return tls_setup_error("could not trust a root certificate");
  }
  return {};
}

}  // namespace

std::string openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(std::string_view extra_root_pem) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (!native) return tls_setup_error("could not create TLS context");
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return tls_setup_error("could not require TLS 1.2");
  }
  // A fresh store, so that nothing of the machine's own certificate store is trusted.
  X509_STORE* store = X509_STORE_new();
  if (!store) return tls_setup_error("could not create certificate store");
  SSL_CTX_set_cert_store(native, store);
  const auto& roots = embedded_roots();
  if (!roots) return roots.error();
  if (roots->empty()) return TessilError::http({"no root certificate is built in", nullptr});
  if (auto trusted = trust(store, *roots); !trusted) return trusted.error();
  if (!extra_root_pem.empty()) {
    auto extra = read_pem_certificates(extra_root_pem);
    if (!extra) return extra.error();
    if (extra->empty()) return TessilError::http({"extra root certificate is not PEM", nullptr});
    if (auto trusted = trust(store, *extra); !trusted) return trusted.error();
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

Status expect_tls_peer(SSL* ssl, std::string_view host) {
  std::string name(host);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) {
    // An address is matched against the certificate's IP entries; SNI carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return tls_setup_error("could not set the expected server address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return tls_setup_error("could not set TLS server name");
  // Only a subjectAltName names the server: OpenSSL would otherwise fall back to
  // the subject's common name when a certificate has no DNS names.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, name.c_str()) != 1) return tls_setup_error("could not set the expected server name");
  return {};
}

}  // namespace tessil
