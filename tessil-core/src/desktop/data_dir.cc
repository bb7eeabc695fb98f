/*
 * Builds the program's data directory path by joining the local data folder with the application
 * identifier.
 */
#include "desktop/data_dir.h"

namespace tessil {

Result<std::filesystem::path> resolve_data_dir() {
  auto folder = local_data_folder();
  if (!folder) return TessilError::configuration("the local application data folder is unknown");
  return *folder / std::filesystem::path(std::string(kApplicationIdentifier));
}

}  // namespace tessil
