/*
 * Looks at another process through /proc. The memory scan combines three views of it: maps says
 * which regions exist, pagemap says which of their pages hold data, and mem supplies the bytes, so
 * reserved pages that were never touched are never read. The read-permission probe forks a child
 * that drops to the target's real user and group, then reports through its exit status: 0
 * readable, 1 denied, anything else unknown. Each function returns none or an empty list when
 * /proc cannot answer.
 */
#include "support/process_probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessil::test {
namespace {

// For example, pid 42 and "maps" give "/proc/42/maps".
std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::string printable(std::string_view bytes) {
  std::string out;
  // Only bytes 0x20 to 0x7e stay as they are, so the bytes of multi-byte UTF-8 and of UTF-16 zeros
  // also show as '.'.
  for (char c : bytes) out.push_back(c >= 0x20 && c < 0x7f ? c : '.');
  return out;
}

// The pagemap entry of an address is at (address / kPage) * 8.
constexpr std::uint64_t kPage = 4096;

// Runs of pages of [start, end) that hold data (in memory or swapped out), from
// the process's page map; untouched pages of large reservations are skipped.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pages_in_use(int pagemap, std::uint64_t start, std::uint64_t end) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  // Up to 4096 eight-byte entries are read per pread.
  constexpr std::uint64_t kBatch = 4096;
  std::vector<std::uint64_t> entries(kBatch);
  for (std::uint64_t page = start / kPage; page < end / kPage;) {
    const std::uint64_t count = std::min(kBatch, end / kPage - page);
    ssize_t n = ::pread(pagemap, entries.data(), count * 8, static_cast<off_t>(page * 8));
    // A failed or empty read counts as no entries.
    const std::uint64_t got = n > 0 ? static_cast<std::uint64_t>(n) / 8 : 0;
    for (std::uint64_t i = 0; i < got; ++i) {
      // Bit 63 marks a present page and bit 62 a swapped one.
      if ((entries[i] & (3ull << 62)) == 0) continue;  // neither present nor swapped
      const std::uint64_t at = (page + i) * kPage;
      // Adjacent pages extend the last run, so pages at 0x1000 and 0x2000 give the single run
      // [0x1000, 0x3000).
      if (!runs.empty() && runs.back().second == at) runs.back().second += kPage;
      else runs.emplace_back(at, at + kPage);
    }
    // When nothing was read, the whole batch is skipped so the loop cannot spin on one page. A
    // short read resumes right after the entries that did arrive.
    page += got == 0 ? count : got;
  }
  return runs;
}

// The real user and group a process runs as.
std::optional<std::pair<uid_t, gid_t>> process_user(pid_t pid) {
  std::ifstream status(proc_path(pid, "status"));
  std::string line;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  while (std::getline(status, line)) {
    // Status lists real, effective, saved and filesystem ids, and stoul takes the first one, the
    // real id.
    if (line.rfind("Uid:", 0) == 0) uid = static_cast<uid_t>(std::stoul(line.substr(4)));
    if (line.rfind("Gid:", 0) == 0) gid = static_cast<gid_t>(std::stoul(line.substr(4)));
  }
  // A process that has gone or lacks either line gives none.
  if (!uid || !gid) return std::nullopt;
  return std::pair(*uid, *gid);
}

}  // namespace

std::optional<bool> same_user_can_read_memory(pid_t pid) {
  auto owner = process_user(pid);
  // An administrator's process is open to every process that holds its privileges.
  if (!owner || owner->first == 0) return std::nullopt;
  // Everything the child needs is made before the fork: after it, only system calls.
  const std::string path = proc_path(pid, "environ");
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Becoming an ordinary user drops every capability the test holds.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(owner->second, owner->second, owner->second) != 0 ||
        ::setresuid(owner->first, owner->first, owner->first) != 0) {
      ::_exit(3);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Exit 1 means access was refused; exit 2 means any other failure.
    if (fd < 0) ::_exit(errno == EACCES || errno == EPERM ? 1 : 2);
    char byte;
    // Access is checked once more on the read.
    ::_exit(::read(fd, &byte, 1) >= 0 ? 0 : (errno == EACCES || errno == EPERM ? 1 : 2));
  }
  int status = 0;
  // The wait is retried when a signal interrupts it; any other error gives none.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A child killed by a signal tells nothing.
  if (!WIFEXITED(status)) return std::nullopt;
  switch (WEXITSTATUS(status)) {
    case 0: return true;
    case 1: return false;
    // Exit 2, and exit 3 from a failed privilege drop, mean the probe could not decide.
    default: return std::nullopt;
  }
}

std::optional<std::vector<MemoryHit>> find_in_writable_memory(pid_t pid, std::string_view needle) {
  std::ifstream maps(proc_path(pid, "maps"));
  // An empty needle gives none rather than a hit at every byte.
  if (!maps || needle.empty()) return std::nullopt;
  int mem = ::open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  int pagemap = ::open(proc_path(pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  // Both descriptors are needed; whichever one did open is closed before giving up.
  if (mem < 0 || pagemap < 0) {
    if (mem >= 0) ::close(mem);
    if (pagemap >= 0) ::close(pagemap);
    return std::nullopt;
  }
  std::vector<MemoryHit> hits;
  std::string line;
  std::string bytes;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    // Only lines that start with "start-end perms" are used.
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    // The kernel's own pages are not the process's data.
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    for (const auto& [from, to] : pages_in_use(pagemap, start, end)) {
      // A run is read in pieces that overlap by the needle's length, so that no
      // occurrence is cut in two.
      constexpr std::uint64_t kChunk = 4 << 20;
      for (std::uint64_t at = from; at < to; at += kChunk) {
        // Each piece is 4 MiB plus needle.size() - 1 bytes. For a 5-byte needle it reads 4 MiB + 4
        // bytes, so a match that starts in the last 4 bytes of the chunk is still whole.
        const std::uint64_t stop = std::min(to, at + kChunk + needle.size() - 1);
        bytes.assign(stop - at, '\0');
        ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(at));
        // An unreadable piece is skipped and the scan goes on.
        if (n <= 0) continue;
        bytes.resize(static_cast<std::size_t>(n));
        // Matches that start in the overlap are left to the next piece, so none is reported twice.
        // Searching again from i + 1 finds occurrences that overlap each other.
        for (std::size_t i = bytes.find(needle); i != std::string::npos && i < kChunk; i = bytes.find(needle, i + 1)) {
          MemoryHit hit;
          hit.address = at + i;
          hit.region = line;
          // The context stays inside this piece, so a match at offset 100 gets only 100 bytes
          // before it.
          const std::size_t back = i >= 160 ? i - 160 : 0;
          hit.before = printable(std::string_view(bytes).substr(back, i - back));
          hits.push_back(std::move(hit));
        }
      }
    }
  }
  ::close(mem);
  ::close(pagemap);
  return hits;
}

// Each byte is followed by a zero byte, so "ab" becomes "a\0b\0". Bytes above 0x7f are not
// transcoded.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::optional<mode_t> process_umask(pid_t pid) {
  std::ifstream status(proc_path(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    // The value is octal, so "0022" gives 18.
    return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return std::nullopt;
}

std::vector<ProcessEntry> child_processes(pid_t pid) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  // If /proc cannot be listed, ec is set and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, process_name;
    pid_t parent = -1;
    // A process that exits during the scan yields no lines, so parent stays -1 and it is left out.
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) process_name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::stol(line.substr(5)));
    }
    if (parent == pid) out.push_back({static_cast<pid_t>(std::stol(name)), process_name});
  }
  return out;
}

}  // namespace tessil::test
