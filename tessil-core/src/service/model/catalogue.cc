/*
 * Turns the inventory catalogue and each of its events into compact JSON. Each write_json opens an
 * object, writes the members in declaration order and closes it, and the event's runs go through
 * write_member. The string entry points wrap a JsonWriter around the caller's string, and
 * encode_document starts from an empty one.
 */
#include "service/model/catalogue.h"

namespace tessil {

void write_json(JsonWriter& w, const TessilCatalogueEvent& event) {
  w.begin_object();
  write_member(w, "native_event_id", event.native_event_id);
  write_member(w, "source_event_name", event.source_event_name);
  write_member(w, "catalogue_complete", event.catalogue_complete);
  write_member(w, "runs", event.runs);
  w.end_object();
}

void write_json(JsonWriter& w, const TessilCatalogue& catalogue) {
  w.begin_object();
  write_member(w, "protocol_version", catalogue.protocol_version);
  write_member(w, "collector_id", catalogue.collector_id);
  write_member(w, "events", catalogue.events);
  w.end_object();
}

void write_tessil_catalogue(const TessilCatalogue& catalogue, std::string& out) {
  JsonWriter w(out);
  write_json(w, catalogue);
}

void write_tessil_catalogue_event(const TessilCatalogueEvent& event, std::string& out) {
  JsonWriter w(out);
  write_json(w, event);
}

// Starts from an empty string, so the returned text holds only the catalogue.
std::string encode_document(const TessilCatalogue& catalogue) {
  std::string out;
  write_tessil_catalogue(catalogue, out);
  return out;
}

}  // namespace tessil
