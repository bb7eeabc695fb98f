#pragma once

// A small Orbits model shared by the session and client tests: a meeting with one
// child event, a race (run 100) and a qualifying run (run 101).

#include "support/orbits_server.h"

namespace tessil::test_orbits {

inline constexpr std::uint32_t kRace = 100;
inline constexpr std::uint32_t kQualifying = 101;
inline const std::string kMeeting = "Spring Meeting";

inline void fill_meeting(OrbitsServer& server) {
  server.set_events({{10, 0xFFFF'FFFF, kMeeting}, {11, 10, "Heat A"}});
  server.set_runs({{kRace, 10, "Race 1", 2, 1, 1, 1'700'000'000}, {kQualifying, 11, "Qualifying", 1, 0, 1, 0}});
  server.set_run(kRace, run_info_table({kRace, kMeeting, "R", 1, "Race 1"}), results_table({1, 2}),
                 lap_times_table({{1, 1}, {2, 2}, {3, 9}}));
  server.set_run(kQualifying, run_info_table({kQualifying, kMeeting, "Q", 0, "Qualifying"}), results_table({5}),
                 lap_times_table({{7, 5}}));
}

}  // namespace tessil::test_orbits
