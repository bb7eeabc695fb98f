// The temporary data folders of the desktop tests must go with their tests:
// the outbox's disk thread is detached and still writes what was queued after
// its controller is gone, so a folder removed under it comes back.

#include "run_fixture.h"

#include "diagnostics/outbox.h"
#include "support/disk_threads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tessil::test {
namespace {

TEST(TempDataDir, IsGoneAfterAControllerWhoseRecordsWereStillBeingWritten) {
  std::filesystem::path where;
  {
    TempDataDir dir;
    where = dir.path();
    AsyncRuntime runtime{2};
    Controller controller = new_controller(dir.path(), true, runtime.executor(), runtime.blocking_executor());
    const DiagnosticsHandle outbox = controller.lock()->outbox;
    // Every record rewrites its segment's file, so the disk thread is still busy when the test ends.
    for (int i = 0; i < 1000; ++i)
      record_diagnostic(outbox, Pairing{}, "2026-12-16T10:00:00+00:00", "info", "record " + std::to_string(i));
    runtime.shutdown();
  }
  ASSERT_TRUE(wait_for_outbox_disk_threads());
  EXPECT_FALSE(std::filesystem::exists(where)) << where;
}

}  // namespace
}  // namespace tessil::test
