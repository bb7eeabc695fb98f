#include "desktop/file_io.h"

namespace tessil {

FileResult<std::string> read_file_capped(const std::filesystem::path& path, std::size_t) {
  return FileError{FileError::Step::Open, std::make_error_code(std::errc::function_not_supported), path};
}
FileResult<void> write_file_atomic(const std::filesystem::path&, const std::filesystem::path& target, std::string_view) {
  return FileError{FileError::Step::Write, std::make_error_code(std::errc::function_not_supported), target};
}
std::string random_temp_suffix() { return "AAAAAA"; }

}  // namespace tessil
