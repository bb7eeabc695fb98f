#pragma once

// A folder listing that breaks off part-way, as it does on a failing disk or a
// network folder that goes away: the kernel answers the reads of directory
// entries in a child process, and fails the ones it is told to with EIO.

#include <functional>
#include <optional>

namespace tessil::test {

struct FailingListingsOutcome {
  // The child's exit code; none when it did not exit by itself.
  std::optional<int> exit_code;
  // `body` let an exception out (in a program of its own, the process would end there).
  bool threw = false;
  // How many reads of directory entries the child made, and how many failed.
  int reads = 0;
  int failed_reads = 0;
};

// Runs `body` in a forked child whose first `good_reads` reads of directory
// entries succeed and every later one fails with EIO; the child exits with the
// code `body` returns. Waits at most 20 s for the child.
FailingListingsOutcome run_with_failing_listings(int good_reads, const std::function<int()>& body);

}  // namespace tessil::test
