#include "desktop/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessil {
namespace {

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected);
  }
}

}  // namespace
}  // namespace tessil
