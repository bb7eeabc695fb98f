// The service's answers are outside input: the strict readers must fail cleanly
// on anything, and whatever they accept must write back to text that reads equal.
#include "service/json/document.h"
#include "service/model/configuration.h"
#include "service/model/lease.h"
#include "service/model/snapshot.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class T>
void check_round_trip(const T& value) {
  std::string text;
  tessil::JsonWriter w(text);
  write_json(w, value);
  tessil::JsonReader r(text);
  T back{};
  if (!read_json(r, back) || !r.finish() || !(back == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto configuration = tessil::read_tessil_configuration(bytes)) {
    for (const auto& scope : configuration->scopes) check_round_trip(scope);
    for (const auto& request : configuration->historical_requests) check_round_trip(request.scope);
    for (const auto& binding : configuration->bindings) check_round_trip(binding);
  }
  if (auto snapshot = tessil::decode_document_as<tessil::TessilSnapshot>(bytes)) {
    check_round_trip(*snapshot);
    // The hashed form must hold exactly the members and values of the sent form.
    const auto sent = boost::json::parse(tessil::encode_document(*snapshot));
    if (tessil::json_value_text(sent) != tessil::json_value_text(tessil::tessil_snapshot_to_value(*snapshot)))
      std::abort();
  }
  if (auto lease = tessil::decode_document_as<tessil::TessilConnectionLease>(bytes)) check_round_trip(*lease);
  (void)tessil::decode_document_as<tessil::TessilControlResponse>(bytes);
  (void)tessil::decode_document_as<tessil::TessilSnapshotResult>(bytes);
  (void)tessil::decode_document_as<tessil::JsonNull>(bytes);
  return 0;
}
