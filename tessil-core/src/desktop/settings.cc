#include "desktop/settings.h"

#include <stdexcept>

namespace tessil {

void throw_exception_from_error(const ErrorText& e, const boost::source_location&) {
  throw std::logic_error("value of a failed result: " + e.text);
}

std::string_view builtin_service_origin() { return TESSIL_SERVICE_ORIGIN; }

TextResult<Settings> load_settings(const std::filesystem::path&) { return Settings{}; }
TextStatus save_settings(const std::filesystem::path&, const Settings&) { return ErrorText{"Could not save Tessil settings."}; }

}  // namespace tessil
