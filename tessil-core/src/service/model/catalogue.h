#pragma once

#include "service/json/writer.h"
#include "service/model/configuration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessil {

// One Orbits event with the runs this Tessil sees in it.
struct TessilCatalogueEvent {
  std::uint32_t native_event_id = 0;
  std::string source_event_name;
  bool catalogue_complete = false;  // whether the list of runs is complete
  std::vector<TessilSourceRun> runs;

  friend bool operator==(const TessilCatalogueEvent&, const TessilCatalogueEvent&) = default;
};

// The body of the inventory upload: every Orbits event and run this Tessil sees.
struct TessilCatalogue {
  std::uint32_t protocol_version = 2;
  std::string collector_id;  // hyphenated lower-case UUID
  std::vector<TessilCatalogueEvent> events;

  friend bool operator==(const TessilCatalogue&, const TessilCatalogue&) = default;
};

void write_tessil_catalogue(const TessilCatalogue& catalogue, std::string& out);
void write_tessil_catalogue_event(const TessilCatalogueEvent& event, std::string& out);

void write_json(JsonWriter& w, const TessilCatalogueEvent& event);
void write_json(JsonWriter& w, const TessilCatalogue& catalogue);

std::string encode_document(const TessilCatalogue& catalogue);

}  // namespace tessil
