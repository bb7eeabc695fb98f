#pragma once

// A private desktop for running the real program in tests: an Xvfb display, a
// D-Bus session bus and an unlocked keyring, with HOME and the XDG folders in a
// temporary directory of their own. Everything is torn down with the session.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {

// A child process whose standard output and error are collected as they come.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int output_fd);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // ends the process if it still runs

  pid_t pid() const { return pid_; }
  // The exit code once the process ended within `bound`, else none. A process
  // ended by a signal gives 128 + the signal number.
  std::optional<int> wait_exit(std::chrono::milliseconds bound);
  bool running();
  // Waits until the output holds `text`; false when `bound` passed or the process closed its output first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds bound);
  std::string output() const;
  // SIGTERM, then SIGKILL when it does not end within `bound`.
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  void read_output(int fd);

  pid_t pid_;
  int pidfd_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool output_closed_ = false;
  std::thread reader_;
};

// An account other than the test's own to run processes as.
struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The system's unprivileged account ("nobody"), when it has one.
std::optional<SessionUser> unprivileged_user();

class DesktopSession {
 public:
  // Starts the display, the bus and the keyring; fails the calling test with a reason when one cannot start.
  // With `user`, the whole session and everything launched in it runs as that account, the
  // session's folders belong to it, and the test's privileges stay with the test.
  static std::unique_ptr<DesktopSession> start(std::string& error, std::optional<SessionUser> user = std::nullopt);
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  // The session's temporary folder (TMPDIR): what its programs leave there goes with the session.
  std::filesystem::path temp_dir() const { return root_ / "tmp"; }
  const std::string& display() const { return display_; }
  const std::optional<SessionUser>& user() const { return user_; }

  // The environment a program of this session runs with; `overrides` replace or add variables,
  // and the variables named in `unset` are left out.
  std::vector<std::string> environment(const std::map<std::string, std::string>& overrides = {},
                                       const std::vector<std::string>& unset = {}) const;

  // A copy of `program` in this session's own folder, where the session's account can run it
  // wherever the original lies (a build tree under a folder only its owner may enter); none
  // when it cannot be copied. The session's account owns the copy.
  std::optional<std::filesystem::path> install_program(const std::filesystem::path& program) const;

  // Starts `program` with `arguments` in this session (working directory: home).
  std::unique_ptr<ChildProcess> launch(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& overrides = {},
                                       const std::vector<std::string>& unset = {}) const;

 private:
  DesktopSession() = default;

  std::filesystem::path root_;
  std::optional<SessionUser> user_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
};

// Starts a process with the given environment; its output (both streams) is
// collected. `pass_fd`, when set, becomes descriptor 3 of the child; with `user`
// the process runs as that account, without supplementary groups.
std::unique_ptr<ChildProcess> spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            const std::filesystem::path& working_dir, int pass_fd = -1,
                                            int stdin_fd = -1, std::optional<SessionUser> user = std::nullopt);

}  // namespace tessil::test
