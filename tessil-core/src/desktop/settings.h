#pragma once

#include "base/error.h"
#include "service/json/reader.h"
#include "service/json/writer.h"
#include "base/uuid.h"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessil {

// Desktop operations fail with a sentence written for the operator, shown as it stands.
struct ErrorText {
  std::string text;
  friend bool operator==(const ErrorText&, const ErrorText&) = default;
};

// Reading the value of a failed TextResult is a programming error.
[[noreturn]] void throw_exception_from_error(const ErrorText& e, const boost::source_location& loc);

template <class T>
using TextResult = boost::system::result<T, ErrorText>;
using TextStatus = TextResult<void>;

// A text is also an ErrorText initialiser, so a successful TextResult<std::string>
// is made with this.
inline TextResult<std::string> text_value(std::string text) {
  return {boost::system::in_place_value, std::move(text)};
}

// The compiled-in service origin ("https://host", no port, no path, no trailing
// slash). Saved pairings must name exactly this text.
std::string_view builtin_service_origin();

// The Orbits connection and the service origin of a pairing.
struct Connection {
  std::string server;                  // the service origin text
  std::string host;                    // the Orbits computer, never bracketed
  std::uint16_t port = 0;              // the Orbits TCP port
  std::optional<std::string> adapter;  // IPv4 address text of the local adapter

  friend bool operator==(const Connection&, const Connection&) = default;
};

// A saved connection bound to one protected token file.
struct Pairing {
  Connection connection;
  Uuid credential;  // names "credential-<uuid>.bin" in the data directory

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// The content of "settings.json".
struct Settings {
  std::optional<Pairing> pairing;
  bool maintenance = false;           // timing declared finished for the day
  bool collection_requested = false;  // the operator wants collection to run

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The argument of the save-connection command; never stored.
struct SaveConnection {
  Connection connection;             // as entered, not yet validated
  std::optional<std::string> token;  // none keeps the saved token

  friend bool operator==(const SaveConnection&, const SaveConnection&) = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The settings of the data directory: the defaults when no file exists yet, else
// "Could not open the saved connection.", "Could not read the saved connection."
// or "Enter a current Tessil Token from Quenda." (a pairing for another origin).
// Never changes the file.
TextResult<Settings> load_settings(const std::filesystem::path& data_dir);

// Replaces "settings.json" atomically: "Could not encode Tessil settings." or
// "Could not save Tessil settings." on failure, the old file left as it was.
TextStatus save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// Compact JSON text forms, keys in file order.
std::string serialize_settings(const Settings& settings);
std::string serialize_connection(const Connection& connection);
std::string serialize_pairing(const Pairing& pairing);

// Writers into a document being written.
void write_json(JsonWriter& w, const Connection& connection);
void write_json(JsonWriter& w, const Pairing& pairing);
void write_json(JsonWriter& w, const Settings& settings);
inline void write_pairing(JsonWriter& w, const Pairing& pairing) { write_json(w, pairing); }
// The member "pairing" with its object.
void write_pairing_field(JsonWriter& w, const Pairing& pairing);

// JSON value forms, with the same members and values as the file.
boost::json::value write_settings_value(const Settings& settings);
boost::json::value write_pairing_value(const Pairing& pairing);
boost::json::value connection_value(const Connection& connection);

// Readers of one record at a reader's position (keys matched exactly, unknown
// keys ignored, duplicates and wrong types refused).
Status read_json(JsonReader& r, Connection& connection);
Status read_json(JsonReader& r, Pairing& pairing);
Status read_json(JsonReader& r, Settings& settings);

// Readers of whole JSON texts (only white space may follow); Json errors.
Result<Settings> read_settings(std::string_view text);
Result<Connection> read_connection(std::string_view text);
Result<Pairing> read_pairing(std::string_view text);

// Readers of a command argument already parsed as a JSON value; Json errors.
Result<Connection> read_connection_value(const boost::json::value& value);
Result<SaveConnection> read_save_connection(const boost::json::value& value);

// The reader's accepted forms of a credential: hyphenated, 32 digits, braced or
// "urn:uuid:" prefixed, either case.
std::optional<Uuid> parse_credential(std::string_view text);

}  // namespace tessil
