#include "runtime/fingerprint.h"

#include "service/json/writer.h"
#include "service/model/configuration.h"
#include "service/model/snapshot.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>


namespace tessil {

namespace {

const TessilBinding* find_binding(const TessilConfiguration& configuration, const TessilSnapshot& snapshot) {
  for (const TessilEventScope& scope : configuration.scopes) {
    if (scope.source_event_key != snapshot.source_event_key) continue;
    // Only the first scope with the key counts.
    for (const TessilBinding& binding : scope.bindings)
      if (binding.native_run_id == snapshot.native_run_id) return &binding;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

Result<Fingerprint> sha256(std::string_view bytes) {
  Fingerprint digest{};
  unsigned int size = 0;
  // Fails only when the library cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    return TessilError::json(ExternalError{"SHA-256 digest failed", nullptr});
  return digest;
}

Result<std::string> snapshot_fingerprint_text(const TessilSnapshot& snapshot,
                                              const TessilConfiguration& configuration) {
  boost::json::value observation = tessil_snapshot_to_value(snapshot);
  boost::json::object* fields = observation.if_object();
  if (!fields) return TessilError::protocol("snapshot is not an object");
  for (const char* varying : {"snapshot_id", "collector_id", "sequence", "observed_at"}) fields->erase(varying);

  boost::json::object document;
  document["apply_timing"] = configuration.apply_timing;
  const TessilBinding* binding = find_binding(configuration, snapshot);
  document["binding"] = binding ? tessil_binding_to_value(*binding) : boost::json::value(nullptr);
  document["observation"] = std::move(observation);
  document["rescan_revision"] = configuration.rescan_revision;
  return json_value_text(document);
}

Result<Fingerprint> snapshot_fingerprint(const TessilSnapshot& snapshot, const TessilConfiguration& configuration) {
  auto text = snapshot_fingerprint_text(snapshot, configuration);
  if (!text) return text.error();
  return sha256(*text);
}

}  // namespace tessil
