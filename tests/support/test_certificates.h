#pragma once

#include <string>
#include <vector>

namespace tessil::test {

// A certificate authority made for one test run and a server certificate it
// signed, all PEM. Trust `ca_pem` in a client to accept the server.
struct TestCertificates {
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;

  // `names` are the server's DNS names and IP addresses ("localhost", "127.0.0.1", "::1").
  static TestCertificates make(const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"});
  // A server certificate that names its host only as the subject's common name,
  // with no subjectAltName at all, as old certificates did.
  static TestCertificates make_common_name_only(const std::string& common_name);
};

}  // namespace tessil::test
