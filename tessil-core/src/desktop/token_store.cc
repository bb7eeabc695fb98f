#include "desktop/token_store.h"

namespace tessil {

std::filesystem::path credential_path(const std::filesystem::path& data_dir, const Uuid& credential) {
  return data_dir / ("credential-" + credential.hyphenated() + ".bin");
}

TextResult<std::string> open_saved_token(const std::filesystem::path&, const Pairing&) {
  return ErrorText{"Could not open the saved Tessil Token. Enter the token again in Connection."};
}
TextResult<std::string> read_saved_token(const std::filesystem::path&, const Pairing&) {
  return ErrorText{"Could not open the saved Tessil Token."};
}
TextResult<std::string> read_protected_token(const std::filesystem::path&) {
  return ErrorText{"Could not retain the protected Tessil Token."};
}
TextResult<CollectorConfig> open_credential_blocking(Pairing pairing, std::filesystem::path data_dir) {
  auto token = open_saved_token(data_dir, pairing);
  if (!token) return token.error();
  auto config = build_collector_config(pairing.connection.server, *token, pairing.connection.host,
                                       pairing.connection.port);
  if (!config) return ErrorText{error_chain_text(config.error())};
  return *config;
}

}  // namespace tessil
