#include "desktop/file_io.h"

#include <stdexcept>

namespace tessil {

bool FileError::missing() const {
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

}  // namespace tessil
