/*
 * Tests the operating-system layer used by updates: parsing process ids, quoting Exec arguments
 * and writing the autostart entry, exclusive file locks that children do not keep, private
 * directories, copies that never replace a file, and spawning, polling, killing and waiting for
 * processes. PlatformTest takes root_, data_dir_ and helpers such as read_file, write_script and
 * eventually from UpdateDirFixture. The lock tests spawn real children while the lock is held and
 * then check that the lock can be taken again at once after release.
 */
#include "update/platform.h"

#include "core/update/update_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;

class PlatformTest : public UpdateDirFixture {};

TEST(ProcessIdTest, AcceptsOnlyUnsigned32BitDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // A leading plus is accepted. A minus, an empty string, a lone plus, trailing letters, leading
  // space and any value above 4294967295 give no id.
  const Case cases[] = {
      {"0", 0u},           {"42", 42u},        {"+42", 42u},        {"4294967295", 4294967295u},
      {"4294967296", {}},  {"-1", {}},         {"", {}},            {"+", {}},
      {"12a", {}},         {" 12", {}},        {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(os::parse_process_id(c.text), c.expected) << c.text;
}

TEST(ExecQuotingTest, QuotesArgumentsByTheDesktopEntryRules) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  // Plain arguments pass unchanged. Spaces, an empty argument or a single quote cause double
  // quoting. Inside quotes, a double quote, dollar, backtick or backslash gets a backslash. A
  // percent sign is doubled without quoting.
  const Case cases[] = {
      {"/opt/tessil/quenda-tessil", "/opt/tessil/quenda-tessil"},
      {"/home/a b/tessil", "\"/home/a b/tessil\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME`x`", "\"\\$HOME\\`x\\`\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"100%", "100%%"},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(os::quote_exec_argument(c.argument), c.quoted) << c.argument;
}

TEST(ExecQuotingTest, EntryEscapesTheExecLineAsAStringValue) {
  // Worked example: the one backslash in /data/x\y becomes two when the argument is quoted, and
  // four once the Exec value is escaped as a string in the file.
  std::string text = os::autostart_entry_text({"/opt/a b/tessil", "--tessil-recovery", "/data/x\\y"});
  // The quoted backslash is doubled once more by the string escapes of the file.
  EXPECT_NE(text.find("\nExec=\"/opt/a b/tessil\" --tessil-recovery \"/data/x\\\\\\\\y\"\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  // A newline inside an argument is written as a backslash-n escape, so the Exec line stays on one
  // line.
  EXPECT_EQ(os::autostart_entry_text({"/x\ny"}).find("\nExec=\"/x\\ny\"\n") != std::string::npos, true);
}

TEST_F(PlatformTest, AutostartEntryIsReplacedWholeAndLiesInTheConfigFolder) {
  auto entry = os::autostart_entry_path();
  // The entry lies in the autostart folder under the fixture's config folder.
  EXPECT_EQ(entry.parent_path(), root_ / "config" / "autostart");
  ASSERT_TRUE(os::write_autostart_entry(entry, {"/first"}));
  ASSERT_TRUE(os::write_autostart_entry(entry, {"/second"}));
  // The second write replaces the first completely, and only one file remains in the folder.
  EXPECT_NE(read_file(entry).find("Exec=/second\n"), std::string::npos);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(entry.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(PlatformTest, LockIsExclusiveAndNotInheritedByChildren) {
  ASSERT_TRUE(os::create_directories(data_dir_));
  auto file = data_dir_ / "application.lock";
  auto first = os::try_lock_file(file);
  ASSERT_TRUE(first);
  auto second = os::try_lock_file(file);
  // A second attempt from the same process is refused as Held, not as a failure to open.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), os::LockFailure::Held);

  // A child started while the lock is held must not keep it after we let go.
  auto child = os::spawn_process("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(child);
  first->release();
  EXPECT_TRUE(os::try_lock_file(file));
  child->kill_tree();
  // Taking the lock writes nothing into the lock file.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// Close-on-exec descriptors as a running program holds them (toolkit, sockets,
// files), opened before a lock so that they sit below it.
class OpenDescriptors {
 public:
  // When the soft descriptor limit is below count plus 256, it is raised (never past the hard
  // limit) and restored by the destructor.
  explicit OpenDescriptors(std::size_t count) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < count + 256) {
      saved_ = limit;
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, count + 256);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Every descriptor is close-on-exec, like those of the running program that the comment above
    // describes.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    fds_.push_back(null);
    while (fds_.size() < count) {
      // Duplicates take the lowest free number from zero, and filling stops at the first failure,
      // so size() can be below count.
      int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  OpenDescriptors(const OpenDescriptors&) = delete;
  OpenDescriptors& operator=(const OpenDescriptors&) = delete;
  ~OpenDescriptors() {
    for (int fd : fds_) ::close(fd);
    if (saved_) ::setrlimit(RLIMIT_NOFILE, &*saved_);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::optional<struct rlimit> saved_;
};

// The lock is free the moment it is released, even right after a child was
// started, however many descriptors the program holds: the child's exec closes
// them one at a time, after the spawn has already returned to us.
TEST_F(PlatformTest, LockIsFreeAsSoonAsReleasedWhileChildrenStart) {
  ASSERT_TRUE(os::create_directories(data_dir_));
  auto file = data_dir_ / "application.lock";
  // 2000 descriptors are asked for, and at least 500 are required for the test to mean anything.
  OpenDescriptors busy(2000);
  ASSERT_GE(busy.size(), 500u);
  struct Case {
    const char* name;
    std::function<boost::system::result<os::ChildProcess, std::error_code>()> spawn;
  };
  const Case cases[] = {
      {"by path", [] { return os::spawn_process("/bin/sleep", {"30"}, {}); }},
      {"from a descriptor",
       [] {
         // The program descriptor is close-on-exec and is closed as soon as the spawn returns, so
         // the child keeps no copy of it.
         int program = ::open("/bin/sleep", O_RDONLY | O_CLOEXEC);
         auto child = os::spawn_from_descriptor(program, {"30"}, {});
         ::close(program);
         return child;
       }},
  };
  for (const auto& c : cases) {
    // Each way of spawning gets 50 rounds of lock, spawn, release and relock. A failed relock ends
    // its rounds.
    for (int round = 0; round < 50; ++round) {
      auto lock = os::try_lock_file(file);
      ASSERT_TRUE(lock) << c.name << ", round " << round;
      auto child = c.spawn();
      ASSERT_TRUE(child) << c.name;
      lock->release();
      auto again = os::try_lock_file(file);
      EXPECT_TRUE(again) << c.name << ", round " << round;
      // Each child is killed before the next round, so children do not pile up.
      child->kill_tree();
      if (!again) break;
    }
  }
}

TEST_F(PlatformTest, LockFailsToOpenInAMissingFolder) {
  auto lock = os::try_lock_file(data_dir_ / "missing" / "application.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), os::LockFailure::Open);
}

TEST_F(PlatformTest, PrivateDirectoryHasMode0700) {
  ASSERT_TRUE(os::create_directories(data_dir_));
  ::chmod(data_dir_.c_str(), 0755);
  ASSERT_TRUE(os::make_directory_private(data_dir_));
  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing directory makes the call fail.
  EXPECT_FALSE(os::make_directory_private(data_dir_ / "missing"));
}

TEST_F(PlatformTest, CopyNeverReplacesAnExistingFile) {
  ASSERT_TRUE(os::create_directories(data_dir_));
  auto source = root_ / "source";
  std::ofstream(source) << "new bytes";
  auto target = data_dir_ / "copy";
  ASSERT_TRUE(os::copy_file_no_replace(source, target));
  EXPECT_EQ(read_file(target), "new bytes");
  std::ofstream(source) << "other";
  auto again = os::copy_file_no_replace(source, target);
  ASSERT_FALSE(again);
  // An existing target makes the copy fail at the Commit step and keeps its first contents. A
  // missing source fails at Read.
  EXPECT_EQ(again.error(), os::CopyFailure::Commit);
  EXPECT_EQ(read_file(target), "new bytes");
  auto missing = os::copy_file_no_replace(root_ / "nothing", data_dir_ / "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os::CopyFailure::Read);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data_dir_)) ++files;
  // One file in the folder shows that neither failed copy left a partial file behind.
  EXPECT_EQ(files, 1);
}

TEST_F(PlatformTest, ChildExitCodesAndArgumentsArriveUnchanged) {
  auto script = root_ / "child.sh";
  // The script writes each argument followed by "|" into the file named by its first argument,
  // then exits with code 7.
  write_script(script, "printf '%s|' \"$@\" > \"$1\"; exit 7");
  auto out = root_ / "args with space";
  auto child = os::spawn_process(script, {out.string(), "two words", "/D=C:\\x y"}, {.new_group = true});
  ASSERT_TRUE(child);
  std::optional<int> code;
  ASSERT_TRUE(eventually([&] {
    auto polled = child->poll();
    // poll yields an optional exit code. It is stored only once it holds a value, that is, once
    // the child has exited.
    if (polled && *polled) code = **polled;
    return code.has_value();
  }));
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(read_file(out), out.string() + "|two words|/D=C:\\x y|");
  // Spawning a program that does not exist fails.
  EXPECT_FALSE(os::spawn_process(root_ / "missing", {}, {}));
}

TEST_F(PlatformTest, KillTreeEndsTheChildAndItsDescendants) {
  auto script = root_ / "tree.sh";
  auto pid_file = root_ / "grandchild";
  // The script starts a background sleep, writes its pid to pid_file, and waits for it.
  write_script(script, "sleep 60 &\necho $! > \"" + pid_file.string() + "\"\nwait");
  auto child = os::spawn_process(script, {}, {.new_group = true});
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  int grandchild = std::stoi(read_file(pid_file));
  child->kill_tree();
  auto polled = child->poll();
  ASSERT_TRUE(polled);
  // The child's exit is visible at once after kill_tree returns, without waiting.
  EXPECT_TRUE(polled->has_value());
  // kill with signal 0 fails once the grandchild is gone too.
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST_F(PlatformTest, WaitsForAProcessThatEnds) {
  auto child = os::spawn_process("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(child->pid());
  // The child is still sleeping, so a 20 ms wait times out.
  EXPECT_EQ(os::wait_for_process(pid, 20ms), os::ProcessWait::TimedOut);
  // Ended, not yet reaped: the wait sees it go however long the end took to come.
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(os::wait_for_process(pid, 10s), os::ProcessWait::Exited);
  ASSERT_TRUE(eventually([&] {
    auto polled = child->poll();
    return polled && polled->has_value();
  }));
  // Reaped: nothing left to open.
  EXPECT_EQ(os::wait_for_process(pid, 10s), os::ProcessWait::Unavailable);
  // The largest 32-bit id names no process and is Unavailable.
  EXPECT_EQ(os::wait_for_process(4294967295u, 10s), os::ProcessWait::Unavailable);
}

TEST(PlatformIdentityTest, KnowsItsOwnExecutableAndArguments) {
  auto exe = os::current_executable();
  ASSERT_TRUE(exe);
  // The executable is the test binary itself, and its first argument names it.
  EXPECT_EQ(exe->filename(), "tessil_core_tests");
  auto arguments = os::process_arguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(arguments[0].find("tessil_core_tests"), std::string::npos);
}

}  // namespace
}  // namespace tessil::test
