/*
 * Checks how resolve_data_dir picks its folder. An absolute XDG_DATA_HOME gets the identifier
 * appended, while an unset, relative or empty one falls back to HOME plus .local/share.
 */
#include "desktop/data_dir.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <string>

namespace tessil {
namespace {

using test::ScopedEnv;

TEST(DataDir, JoinsTheLocalDataFolderWithTheIdentifier) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/srv/data", "/home/op", "/srv/data/com.talvex.quenda-tessil"},
      {nullptr, "/home/op", "/home/op/.local/share/com.talvex.quenda-tessil"},
      // A relative folder would move with the working directory; it is not used.
      {"relative/data", "/home/op", "/home/op/.local/share/com.talvex.quenda-tessil"},
      {"", "/home/op", "/home/op/.local/share/com.talvex.quenda-tessil"},
  };
  for (const auto& c : cases) {
    // Both variables are set inside the loop body, so each pass sees only its own pair.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected);
  }
}

}  // namespace
}  // namespace tessil
