#pragma once

// The test program only: reaching the built-in service at the tests' own
// address, named by the environment. The release program has no such entry.

#ifdef TESSIL_TEST_AUTOMATION

#include <optional>
#include <string>

namespace tessil {

// Reads TESSIL_TEST_SERVICE_ADDRESS ("127.0.0.1:port") and
// TESSIL_TEST_SERVICE_ROOTS (a PEM file) and installs the route they name.
// Neither set: nothing changes. Returns why the variables could not be used.
std::optional<std::string> install_test_service_route_from_environment();

}  // namespace tessil

#endif
