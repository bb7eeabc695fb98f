#pragma once

// The test program only: its own updater key and shorter update waits, named by
// the environment. The recovery helper and every program the helper relaunches
// inherit the environment and so read the same values. The release program has
// no such entry and keeps the compiled key and the full waits.

#ifdef TESSIL_TEST_AUTOMATION

#include <optional>
#include <string>

namespace tessil {

// Reads TESSIL_TEST_UPDATER_PUBLIC_KEY (the updater key in the form the build
// setting holds it) and TESSIL_TEST_TIME_DIVISOR (a whole number from 1 to 100
// that every update cadence and limit is divided by). Neither set: nothing
// changes. Returns why the variables could not be used. Called first thing,
// before the command line picks the helper or the desktop program.
std::optional<std::string> install_test_recovery_from_environment();

}  // namespace tessil

#endif
