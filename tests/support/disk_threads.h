#pragma once

#include <chrono>

namespace tessil::test {

// The diagnostics outbox's disk thread is detached: after its last handle is
// gone it still writes what was queued, then ends. A test that removes the
// folder before then races it, and the folder comes back. Waits, at most
// `limit`, until no such thread runs in this process; false when one still does.
// The limit is wide: every queued record costs the thread a synced write, and on
// a machine busy with disk work a thousand of them took over ten seconds.
bool wait_for_outbox_disk_threads(std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tessil::test
