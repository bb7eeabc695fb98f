/*
 * Holds the platform-independent parts of the file helpers: FileError's classification and
 * message, its conversion to an exception when a failed FileResult's value is taken, and the
 * recognition and removal of the ".tmp" files that interrupted whole-file writes leave behind.
 */
#include "desktop/file_io.h"

#include <algorithm>
#include <stdexcept>

namespace tessil {

bool FileError::missing() const {
  // not_a_directory also counts as missing: a file where a folder of the path should be means the
  // target cannot exist there.
  return step == Step::Open &&
         (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory);
}

std::string FileError::message() const {
  std::string_view what = step == Step::Open ? "open" : step == Step::Read ? "read" : "write";
  return std::string(what) + " " + path.string() + ": " + code.message();
}

void throw_exception_from_error(const FileError& e, const boost::source_location&) {
  throw std::system_error(e.code, e.message());
}

bool is_temporary_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp";
  // ".tmpA1b2C3", ten characters, matches; ".tmp12345" is too short and ".tmpab-cde" has a
  // character that is not a letter or digit.
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened, or an entry that cannot be read, ends the walk quietly and
  // returns the count so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_file_name(it->path().filename().native())) continue;
    // A folder of that name is not ours to empty; a link goes, not what it names.
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) continue;
    std::error_code gone;
    // A failed removal is ignored: that file stays and is not counted.
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace tessil
