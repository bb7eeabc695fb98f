#include "desktop/connection_save.h"

namespace tessil {

TextResult<Settings> save_connection_settings(const std::filesystem::path&, const Settings&, const SaveConnection&) {
  return ErrorText{"Could not save the connection."};
}

}  // namespace tessil
