/*
 * Issues a throwaway certificate chain with OpenSSL: a self-signed P-256 root and a server
 * certificate it signs, both returned as PEM with the server's private key. Certificates are built
 * in a fixed order of steps: fields, then extensions, then signature. Any OpenSSL failure that is
 * checked throws std::runtime_error.
 */
#include "support/test_certificates.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tessil::test {

namespace {

// Lets unique_ptr release OpenSSL objects through their own free functions.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Giving the context both issuer and subject lets values such as "hash" and "keyid:always" be
// derived from the certificates' keys. The extension is copied into the certificate, so the local
// one is freed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  check(X509_add_ext(cert, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}

// With a null issuer the certificate names itself as issuer, which makes it self-signed. Version
// value 2 means X.509 v3, needed for extensions.
Cert make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "new certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial positive, so its DER encoding needs no leading zero byte
  // and stays within 16 octets.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from one hour ago until one day ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string subject_alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    if (!out.empty()) out += ",";
    out += (ec ? "DNS:" : "IP:") + name;
  }
  return out;
}

// The root gets its subject key identifier before any signing, because the server's authority key
// identifier ("keyid:always") is copied from it. Both certificates are signed with the root's key
// and SHA-256.
TestCertificates issue(const std::string& common_name, const std::vector<std::string>& alt_names) {
  Key ca_key = make_key();
  Cert ca = make_certificate("Tessil Test Root", ca_key.get(), nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign root");

  Key server_key = make_key();
  Cert server = make_certificate(common_name, server_key.get(), ca.get());
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // With no alternative names the server certificate carries no subjectAltName extension at all,
  // so clients can only match the common name.
  if (!alt_names.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, subject_alt_names(alt_names));
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  return {pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace

// The first name becomes the common name, and all names go into subjectAltName; an empty list
// gives the common name "server" and no alternative names.
TestCertificates TestCertificates::make(const std::vector<std::string>& names) {
  return issue(names.empty() ? "server" : names.front(), names);
}

TestCertificates TestCertificates::make_common_name_only(const std::string& common_name) {
  return issue(common_name, {});
}

}  // namespace tessil::test
