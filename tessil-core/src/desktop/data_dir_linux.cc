/*
 * Finds the per-user data folder on Linux. It uses an absolute XDG_DATA_HOME if there is one,
 * otherwise the home folder's .local/share. The home folder comes from HOME, or else from the
 * password entry of the real user id.
 */
#include "desktop/data_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tessil {
namespace {

// Only absolute paths count: a relative one would move with the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value such as "data" gives none.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  // getpwuid_r writes the entry's strings into this 16384-byte buffer. An entry that does not fit
  // makes the call return an error, and the result is then none.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The call fails on an error, when there is no entry, or when the entry's home is not absolute.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> local_data_folder() {
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return data_home;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace tessil
