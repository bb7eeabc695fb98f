#pragma once

// The program pairs only with its compiled-in service and trusts only built-in
// roots. Its test build can be pointed at a loopback address and given extra
// roots through two environment variables; this is the test service that
// stands behind them: TLS with a certificate naming the built-in host, and
// healthy answers for everything the program asks of the service.

#include "desktop/settings.h"
#include "support/runtime_peers.h"
#include "support/test_certificates.h"
#include "support/test_service.h"
#include "service/url.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessil::test {

inline std::string builtin_service_host() {
  auto origin = Url::parse(builtin_service_origin());
  return origin ? std::string(origin->host()) : std::string();
}

inline TestService::Options builtin_service_options() {
  return TestService::Options{.tls = true, .certificates = TestCertificates::make({builtin_service_host()})};
}

// The variables that send the program's service connections to `service`; the
// service's root is written to `roots_file` for the program to read.
inline std::map<std::string, std::string> builtin_service_environment(const TestService& service,
                                                                      const std::filesystem::path& roots_file) {
  std::ofstream(roots_file) << service.certificates().ca_pem;
  return {{"TESSIL_TEST_SERVICE_ADDRESS", "127.0.0.1:" + std::to_string(service.port())},
          {"TESSIL_TEST_SERVICE_ROOTS", roots_file.string()}};
}

inline std::string utc_now_text() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A healthy service for a whole program: the collector's routes, the
// diagnostics upload, and a control channel with nothing to offer.
inline void serve_builtin_service(TestService& service) {
  serve_healthy(service);
  service.on("POST", "/api/v1/tessil/diagnostics", ScriptedResponse::json(200, "{}"));
  service.on("POST", "/api/v1/tessil/control", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"server_time":")" + utc_now_text() +
                                           R"(","event_protection":"clear","available_release":null,"command":null})");
  });
}

// Waits, at most `bound`, until `service` has received a request for the route.
inline bool wait_for_route(const TestService& service, std::string_view method, std::string_view path,
                           std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (requests_to(service, method, path).empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    service.wait_for_requests(service.requests().size() + 1, left);
  }
  return true;
}

// Requests whose body carries `secret`; the token belongs in a header only.
inline std::vector<RecordedRequest> bodies_carrying(const TestService& service, const std::string& secret) {
  std::vector<RecordedRequest> out;
  for (auto& r : service.requests())
    if (r.body.find(secret) != std::string::npos) out.push_back(r);
  return out;
}

}  // namespace tessil::test
