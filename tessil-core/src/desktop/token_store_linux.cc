#include "desktop/token_store.h"

namespace tessil {

TextResult<std::string> protect_token(std::string_view, std::string_view, Protection direction) {
  if (direction == Protection::Protect) return ErrorText{"The desktop keyring could not protect the Tessil Token."};
  return ErrorText{"The desktop keyring could not open the saved Tessil Token. Enter it again in Connection."};
}

}  // namespace tessil
