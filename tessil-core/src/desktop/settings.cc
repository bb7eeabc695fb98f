/*
 * Reads, writes and validates the settings file and the connection records inside it. Each record
 * has a streaming writer used by the serialize_ functions, a boost::json value builder with the
 * same keys, and a read_json reader used by the whole-text readers. Command arguments that arrive
 * already parsed as JSON values are serialized back to text and go through the same readers.
 * load_settings and save_settings add the file handling on top and map every failure to a fixed
 * sentence.
 */
#include "desktop/settings.h"

#include "desktop/file_io.h"
#include "base/utf8.h"
#include "base/wipe.h"

#include <boost/json/serialize.hpp>

#include <array>
#include <stdexcept>

namespace tessil {

// boost::system::result calls this unqualified when the value of a failed result is read, and
// argument-dependent lookup on ErrorText finds it here.
void throw_exception_from_error(const ErrorText& e, const boost::source_location&) {
  throw std::logic_error("value of a failed result: " + e.text);
}

std::string_view builtin_service_origin() { return TESSIL_SERVICE_ORIGIN; }

namespace {

constexpr std::string_view kOpenFailed = "Could not open the saved connection.";
constexpr std::string_view kReadFailed = "Could not read the saved connection.";
constexpr std::string_view kOtherOrigin = "Enter a current Tessil Token from Quenda.";
constexpr std::string_view kEncodeFailed = "Could not encode Tessil settings.";
constexpr std::string_view kSaveFailed = "Could not save Tessil settings.";

TessilError json_error(std::string message) { return TessilError::json(ExternalError{std::move(message), nullptr}); }

// Every text of the settings must be UTF-8, or the file would not be JSON.
bool texts_are_utf8(const Connection& c) {
  // Only the connection holds free text; the other settings are booleans and a port number.
  return is_valid_utf8(c.server) && is_valid_utf8(c.host) && (!c.adapter || is_valid_utf8(*c.adapter));
}

template <class T>
std::string text_of(const T& record) {
  std::string out;
  JsonWriter w(out);
  write_json(w, record);
  return out;
}

}  // namespace

// ---- writing

void write_json(JsonWriter& w, const Connection& c) {
  w.begin_object();
  write_member(w, "server", c.server);
  write_member(w, "host", c.host);
  write_member(w, "port", std::uint32_t{c.port});
  write_member(w, "adapter", c.adapter);
  w.end_object();
}

void write_json(JsonWriter& w, const Pairing& p) {
  w.begin_object();
  w.key("connection");
  write_json(w, p.connection);
  // The credential is always written hyphenated, whatever form it was read in.
  write_member(w, "credential", p.credential.hyphenated());
  w.end_object();
}

void write_json(JsonWriter& w, const Settings& s) {
  w.begin_object();
  w.key("pairing");
  // An absent pairing is written as null, so the key is present in every file.
  if (s.pairing)
    write_json(w, *s.pairing);
  else
    w.null();
  write_member(w, "maintenance", s.maintenance);
  write_member(w, "collection_requested", s.collection_requested);
  w.end_object();
}

void write_pairing_field(JsonWriter& w, const Pairing& pairing) {
  w.key("pairing");
  write_json(w, pairing);
}

std::string serialize_settings(const Settings& settings) { return text_of(settings); }
std::string serialize_connection(const Connection& connection) { return text_of(connection); }
std::string serialize_pairing(const Pairing& pairing) { return text_of(pairing); }

boost::json::value connection_value(const Connection& c) {
  boost::json::object o;
  o["server"] = c.server;
  o["host"] = c.host;
  o["port"] = c.port;
  o["adapter"] = c.adapter ? boost::json::value(*c.adapter) : boost::json::value(nullptr);
  return o;
}

boost::json::value write_pairing_value(const Pairing& p) {
  boost::json::object o;
  o["connection"] = connection_value(p.connection);
  o["credential"] = p.credential.hyphenated();
  return o;
}

boost::json::value write_settings_value(const Settings& s) {
  boost::json::object o;
  o["pairing"] = s.pairing ? write_pairing_value(*s.pairing) : boost::json::value(nullptr);
  o["maintenance"] = s.maintenance;
  o["collection_requested"] = s.collection_requested;
  return o;
}

// ---- reading

std::optional<Uuid> parse_credential(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() > kUrn.size()) {
    bool urn = true;
    // Setting bit 0x20 folds an upper-case ASCII letter to lower case, so URN:UUID: is accepted
    // too. The prefix is only stripped when text follows it.
    for (std::size_t i = 0; i < kUrn.size(); ++i) urn = urn && (text[i] | 0x20) == kUrn[i];
    if (urn) text.remove_prefix(kUrn.size());
  }
  // A braced form is 38 characters, and stripping the braces leaves the 36-character hyphenated
  // form. Only texts of 36 or 32 characters reach Uuid::parse.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 && text.size() != 32) return std::nullopt;
  return Uuid::parse(text);
}

Status read_json(JsonReader& r, Connection& c) {
  static constexpr std::array<std::string_view, 4> keys{"server", "host", "port", "adapter"};
  static const MemberTable table{keys, 0b0111};
  // The index passed in is the matched key's position in keys, so the cases follow the keys' order
  // and the last key takes the default branch.
  return read_object(r, table, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_string(c.server);
      case 1: return r.read_string(c.host);
      case 2: {
        // The token offset is taken before reading, so an out-of-range error points at the number
        // itself.
        auto at = r.token_offset();
        std::uint32_t port = 0;
        if (auto st = r.read_u32(port); !st) return st;
        // The port is read as 32 bits so that a value such as 70000 is refused with its own
        // message instead of being cut to 16 bits.
        if (port > 0xFFFF) return r.error_at(at, "invalid value: port out of range");
        c.port = static_cast<std::uint16_t>(port);
        return {};
      }
      default: return read_json(r, c.adapter);
    }
  });
}

Status read_json(JsonReader& r, Pairing& p) {
  static constexpr std::array<std::string_view, 2> keys{"connection", "credential"};
  static const MemberTable table{keys, 0b11};
  return read_object(r, table, [&](std::size_t i) -> Status {
    if (i == 0) return read_json(r, p.connection);
    auto at = r.token_offset();
    std::string text;
    if (auto st = r.read_string(text); !st) return st;
    auto id = parse_credential(text);
    if (!id) return r.error_at(at, "invalid value: credential is not a UUID");
    p.credential = *id;
    return {};
  });
}

Status read_json(JsonReader& r, Settings& s) {
  static constexpr std::array<std::string_view, 3> keys{"pairing", "maintenance", "collection_requested"};
  static const MemberTable table{keys, 0};
  return read_object(r, table, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, s.pairing);
      case 1: return r.read_bool(s.maintenance);
      default: return r.read_bool(s.collection_requested);
    }
  });
}

// Each whole-text reader delegates to read_json_document, which applies the read_json overload for
// the requested type.
Result<Settings> read_settings(std::string_view text) { return read_json_document<Settings>(text); }
Result<Connection> read_connection(std::string_view text) { return read_json_document<Connection>(text); }
Result<Pairing> read_pairing(std::string_view text) { return read_json_document<Pairing>(text); }

Result<Connection> read_connection_value(const boost::json::value& value) {
  return read_connection(boost::json::serialize(value));
}

Result<SaveConnection> read_save_connection(const boost::json::value& value) {
  // A non-object is refused before serializing, with a message of its own.
  if (!value.is_object()) return json_error("invalid type: expected a save-connection object");
  SaveConnection request;
  // The text holds the token when one was pasted.
  std::string text = boost::json::serialize(value);
  WipeOnExit wipe_text(text);
  // Running the streaming reader over the serialized text checks the argument by the same rules as
  // the file.
  JsonReader r(text);
  static constexpr std::array<std::string_view, 2> keys{"connection", "token"};
  static const MemberTable table{keys, 0b01};
  auto st = read_object(r, table, [&](std::size_t i) -> Status {
    if (i == 0) return read_json(r, request.connection);
    return read_json(r, request.token);
  });
  if (!st) return st.error();
  return request;
}

// ---- the file

TextResult<Settings> load_settings(const std::filesystem::path& data_dir) {
  auto bytes = read_file_capped(data_dir / kSettingsFileName);
  if (!bytes) {
    // A missing file is not an error: a first start gets default settings.
    if (bytes.error().missing()) return Settings{};
    if (bytes.error().step == FileError::Step::Open) return ErrorText{std::string(kOpenFailed)};
    return ErrorText{std::string(kReadFailed)};
  }
  auto settings = read_settings(*bytes);
  // A file that is not valid settings JSON gets the same sentence as a failed read.
  if (!settings) return ErrorText{std::string(kReadFailed)};
  // A file naming another service must not send this program's requests there.
  if (settings->pairing && settings->pairing->connection.server != builtin_service_origin())
    return ErrorText{std::string(kOtherOrigin)};
  return *settings;
}

TextStatus save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  // The check runs before anything is written, so an unencodable connection leaves the old file in
  // place.
  if (settings.pairing && !texts_are_utf8(settings.pairing->connection)) return ErrorText{std::string(kEncodeFailed)};
  std::string bytes = serialize_settings(settings);
  if (!write_file_atomic(data_dir, data_dir / kSettingsFileName, bytes)) return ErrorText{std::string(kSaveFailed)};
  return {};
}

}  // namespace tessil
