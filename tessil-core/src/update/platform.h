#pragma once

// The operating-system pieces of the update machinery: file locks, the private
// data directory, the sign-in start entry, child processes and waits on
// processes that are not our children. Each operation fails with a plain text
// chosen by the caller's module, so nothing here names a user-facing message
// except where the caller passes one in.

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

namespace os {

// An exclusive lock over a whole file, held until the object is destroyed or
// released. The descriptor is close-on-exec, so no child process inherits it.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

enum class LockFailure { Open, Held };

// Opens (creating when missing, never truncating) and locks `file` without
// waiting. The directory must exist.
boost::system::result<FileLock, LockFailure> try_lock_file(const std::filesystem::path& file);

// Creates `dir` with missing parents.
bool create_directories(const std::filesystem::path& dir);

// Limits `dir` to the current user: it must be owned by the process's user and
// gets mode 0700. A directory owned by someone else is refused, not taken over.
bool make_directory_private(const std::filesystem::path& dir);

// The name of the account the process runs as, when the system knows it.
std::optional<std::string> current_account_name();

// Writes `bytes` to `target` through a new temporary file beside it (created
// exclusively, mode 0600, flushed to disk) and a rename over the target.
bool write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Copies `source` to a temporary file in `dir`, flushes it and moves it to
// `target` without replacing anything there. Mode 0700 (it is a program).
enum class CopyFailure { Read, Write, Commit };
boost::system::result<void, CopyFailure> copy_file_no_replace(const std::filesystem::path& source,
                                                              const std::filesystem::path& target);

// The sign-in start entry. `arguments` is the command as a list; the first is
// the program. The entry is a desktop file in the user's autostart folder.
std::filesystem::path autostart_entry_path();
std::string autostart_entry_text(const std::vector<std::string>& arguments);
bool write_autostart_entry(const std::filesystem::path& entry, const std::vector<std::string>& arguments);
// One argument quoted for an Exec line (before the string escapes of the file).
std::string quote_exec_argument(std::string_view argument);

std::optional<std::filesystem::path> current_executable();
// The process's own command line, program path first.
std::vector<std::string> process_arguments();
std::uint32_t current_process_id();

// A process we started. Destroying the object neither waits for nor stops it.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  int pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Whether it has ended, without waiting: its exit code (a signal counts as
  // 128 + the signal number), nothing while it runs, or an error.
  boost::system::result<std::optional<int>, std::error_code> poll();
  // Stops it and every process of its group, then waits for it to end.
  void kill_tree();
  // Hands the process to a detached thread that reaps it when it ends.
  void detach();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

struct SpawnOptions {
  // A session of its own: the process outlives our terminal and our group.
  bool new_session = false;
  // A process group of its own, so that the whole tree can be stopped.
  bool new_group = false;
};

// Starts `program` with `arguments` (not including the program itself as
// argv[0], which is added). Standard input and output go to /dev/null; of our
// other descriptors the child keeps only standard error.
boost::system::result<ChildProcess, std::error_code> spawn_process(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   SpawnOptions options);

// Starts the program held by the open descriptor `program` (a file checked
// before and sealed since), so that what runs is exactly what was checked. The
// child sees the program at a descriptor of its own, so scripts run too.
boost::system::result<ChildProcess, std::error_code> spawn_from_descriptor(int program,
                                                                          const std::vector<std::string>& arguments,
                                                                          SpawnOptions options);

enum class ProcessWait { Exited, TimedOut, Unavailable };

// Waits up to `limit` for the process `pid`, which need not be our child.
// Unavailable: it could not be opened (no such process, say).
ProcessWait wait_for_process(std::uint32_t pid, std::chrono::milliseconds limit);

// Parses an unsigned 32-bit decimal number: an optional leading "+", then
// digits only, no overflow.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

}  // namespace os
}  // namespace tessil
