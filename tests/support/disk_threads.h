#pragma once

#include <chrono>

namespace tessil::test {

// The diagnostics outbox's disk thread is detached: after its last handle is
// gone it still writes what was queued, then ends. A test that removes the
// folder before then races it, and the folder comes back. Waits, at most
// `limit`, until no such thread runs in this process; false when one still does.
bool wait_for_outbox_disk_threads(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tessil::test
