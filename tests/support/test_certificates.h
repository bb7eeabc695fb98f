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
};

}  // namespace tessil::test
