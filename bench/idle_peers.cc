// The peers of an idle collection for bench/idle_cpu.sh: the test service
// (TLS, named as the built-in origin) and the test Orbits server with one
// meeting that never changes. Before it serves, it saves a pairing with the
// test Orbits server and the collection intent in the data directory of the
// environment it runs in (XDG_DATA_HOME and the session bus of the keyring), so
// that the program it is meant for starts collecting by itself.
//
// Usage: idle_peers <folder>
//   writes <folder>/roots.pem and <folder>/peers.env (the program's variables),
//   prints "ready", then "collecting" once the first snapshot arrived, and
//   serves until its standard input closes; it then prints what the service saw.

#include "desktop/connection_save.h"
#include "desktop/data_dir.h"
#include "desktop/settings.h"
#include "desktop/builtin_service.h"
#include "support/runtime_peers.h"
#include "support/test_certificates.h"
#include "support/test_service.h"
#include "service/url.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace tessil;
using namespace tessil::test;
using namespace std::chrono_literals;

// Tokens come from Quenda as 64 hex digits.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::optional<std::string> save_pairing(std::uint16_t orbits_port) {
  auto data_dir = resolve_data_dir();
  if (!data_dir) return "no data directory in this environment";
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return "cannot create " + data_dir->string();
  SaveConnection request{Connection{std::string(builtin_service_origin()), "127.0.0.1", orbits_port, std::nullopt},
                         std::string(kToken)};
  auto saved = save_connection_settings(*data_dir, Settings{}, request);
  if (!saved) return saved.error().text;
  Settings settings = *saved;
  settings.collection_requested = true;
  if (auto written = save_settings(*data_dir, settings); !written) return written.error().text;
  return std::nullopt;
}

std::size_t count(const TestService& service, std::string_view method, std::string_view path) {
  return requests_to(service, method, path).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: idle_peers <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];

  auto origin = Url::parse(builtin_service_origin());
  if (!origin) {
    std::fprintf(stderr, "idle_peers: the built-in origin does not parse\n");
    return 1;
  }
  TestService service(TestService::Options{
      .tls = true, .certificates = TestCertificates::make({std::string(origin->host())})});
  serve_builtin_service(service);
  test_orbits::OrbitsServer orbits;
  fill_meeting(orbits);

  if (auto failed = save_pairing(orbits.port())) {
    std::fprintf(stderr, "idle_peers: could not save the pairing: %s\n", failed->c_str());
    return 1;
  }
  const auto roots = folder / "roots.pem";
  std::ofstream(roots) << service.certificates().ca_pem;
  std::ofstream(folder / "peers.env") << "TESSIL_TEST_SERVICE_ADDRESS=127.0.0.1:" << service.port() << "\n"
                                      << "TESSIL_TEST_SERVICE_ROOTS=" << roots.string() << "\n";
  std::printf("ready\n");
  std::fflush(stdout);

  // Standard input closing ends the helper; until then, tell once when the
  // program has collected and uploaded.
  std::atomic<bool> done{false};
  std::thread watch([&service, &done] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done && count(service, "POST", "/api/v1/tessil/snapshots") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      service.wait_for_requests(service.requests().size() + 1, 1s);
    }
    if (count(service, "POST", "/api/v1/tessil/snapshots") > 0) {
      std::printf("collecting\n");
      std::fflush(stdout);
    }
  });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  done = true;
  watch.join();
  std::fprintf(stderr, "idle_peers: configuration reads %zu, snapshots %zu, control reports %zu\n",
               count(service, "GET", "/api/v1/tessil/config"), count(service, "POST", "/api/v1/tessil/snapshots"),
               count(service, "POST", "/api/v1/tessil/control"));
  return 0;
}
