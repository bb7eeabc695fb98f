#pragma once

// Looks at another process from the outside, as the tests of the real program
// need to: what a process of the same user without special privileges may read
// of it, what its writable memory holds, its file-creation mask and its children.
// Reading another process's memory needs the test to run with the privilege to
// do so (root); each function says when it cannot tell.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil::test {

// Whether another process of the same (ordinary) user can read `pid`'s memory,
// through its environment block. None when the probe could not run, and for a
// process of the administrator, whose privileges open every process anyway.
std::optional<bool> same_user_can_read_memory(pid_t pid);

// One place in a process's memory where a text was found.
struct MemoryHit {
  std::uint64_t address = 0;
  std::string region;   // the line of /proc/<pid>/maps it lies in
  std::string before;   // up to 160 bytes in front of it, unprintable bytes as '.'
};

// Every occurrence of `needle` in the writable mappings of `pid`. None when the
// mappings cannot be read at all.
std::optional<std::vector<MemoryHit>> find_in_writable_memory(pid_t pid, std::string_view needle);

// The text as UTF-16LE, the way a browser engine may hold it.
std::string utf16le(std::string_view ascii);

// The process's file-creation mask, from /proc/<pid>/status.
std::optional<mode_t> process_umask(pid_t pid);

// Processes whose parent is `pid`, and the name each runs under.
struct ProcessEntry {
  pid_t pid = 0;
  std::string name;
};
std::vector<ProcessEntry> child_processes(pid_t pid);

}  // namespace tessil::test
