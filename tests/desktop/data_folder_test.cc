// The program and its folders among other users of the same computer. It runs
// as an ordinary user here, as it does for the operator; the test, with the
// administrator's rights, plays the other users.

#include "support/desktop_session.h"

#include <gtest/gtest.h>

#include "desktop_program_fixture.h"
#include "x11_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Talvex Quenda Tessil 1.35.2";

class DataFolderTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    session_user_ = unprivileged_user();
    if (!session_user_) GTEST_SKIP() << "this system has no unprivileged account to run the program as";
    DesktopProgramTest::SetUp();
  }

  void TearDown() override {
    std::error_code ignored;
    for (const auto& planted : planted_) fs::remove_all(planted, ignored);
    DesktopProgramTest::TearDown();
  }

  std::vector<fs::path> planted_;
};

TEST_F(DataFolderTest, AFolderAnotherUserMadeFirstDoesNotStopTheStart) {
  // Without a session runtime directory, the place where a start looks for a
  // running instance must be one that no other user can take first. Another
  // user makes the folder a start would once have used in /tmp.
  const fs::path taken = fs::path("/tmp") / ("com.talvex.quenda-tessil-" + std::to_string(session_user_->uid));
  fs::remove_all(taken);
  ASSERT_TRUE(fs::create_directory(taken));
  ::chmod(taken.c_str(), 0700);
  planted_.push_back(taken);

  auto first = session_->launch(program_, {}, {}, {"XDG_RUNTIME_DIR"});
  auto window = x11_->find_window(kTitle, 20s);
  ASSERT_TRUE(window.has_value()) << first->output();
  EXPECT_TRUE(first->running()) << first->output();

  // The guard still does its work: a second start hands over and ends.
  auto second = session_->launch(program_, {}, {}, {"XDG_RUNTIME_DIR"});
  EXPECT_EQ(second->wait_exit(15s), std::optional(0)) << second->output();
  EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace tessil::test
