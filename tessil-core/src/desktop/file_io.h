#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tessil {

// Settings and token files are small; a larger file is refused unread.
inline constexpr std::size_t kFileReadCap = 32768;

// An operating-system failure of the file helpers, with the step and the path it concerns.
struct FileError {
  enum class Step : std::uint8_t { Open, Read, Write };
  Step step = Step::Open;
  std::error_code code;
  std::filesystem::path path;

  // The open failed because the file or a folder of its path does not exist.
  bool missing() const;
  // "<step> <path>: <system text>", for logs and error chains.
  std::string message() const;
};

[[noreturn]] void throw_exception_from_error(const FileError& e, const boost::source_location& loc);

template <class T>
using FileResult = boost::system::result<T, FileError>;

// The whole file, at most `cap` bytes. A longer file fails at the Read step with
// std::errc::file_too_large; a file of exactly `cap` bytes is accepted. Opens for
// reading only; the file is closed on every path.
FileResult<std::string> read_file_capped(const std::filesystem::path& path, std::size_t cap = kFileReadCap);

// Replaces `target` (a file in `dir`) with `bytes` so that readers see either the
// old content or the new, never a mix, also across a power loss: the bytes go to a
// new ".tmp" + six random letters/digits file in `dir` (mode 0600), are flushed to
// disk and renamed onto the target, and the folder is flushed. `dir` and missing
// parents are created (mode 0700). After any failure no temporary file remains and
// the target keeps its old content.
FileResult<void> write_file_atomic(const std::filesystem::path& dir, const std::filesystem::path& target,
                                   std::string_view bytes);

// The random part of a temporary name: 6 characters from A-Z, a-z, 0-9.
std::string random_temp_suffix();

// Whether `name` is one our whole-file writes give their temporary files: ".tmp"
// and six letters or digits (every writer of the program names them so).
bool is_temporary_file_name(std::string_view name);

// Removes what interrupted writes left in `dir` (not in its subfolders): the
// files with a temporary name. Only for a folder this process owns, while none
// of its own writers there runs. Returns how many went; one that cannot be
// removed stays.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir);

}  // namespace tessil
