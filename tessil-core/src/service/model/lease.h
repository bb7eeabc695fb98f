#pragma once

#include "base/error.h"
#include "service/json/reader.h"
#include "service/json/writer.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessil {

// The collector that holds the service's lease when this one is refused.
// The times are kept as the service sent them; checking them is the lease wait's job.
struct TessilConnectionLease {
  std::string owner_id;
  std::string expires_at;
  std::string server_time;
  std::optional<std::string> last_contact_at;
  std::optional<std::string> version;

  friend bool operator==(const TessilConnectionLease&, const TessilConnectionLease&) = default;
};

// One release of the program.
struct TessilReleaseIdentity {
  std::string version;
  std::string source_sha;

  friend bool operator==(const TessilReleaseIdentity&, const TessilReleaseIdentity&) = default;
};

enum class EventProtection : std::uint8_t { Clear, Protected, Unknown };
enum class CommandKind : std::uint8_t { Update, Rollback };
enum class CommandStatus : std::uint8_t { Queued, Acknowledged, Completed, Failed, Expired };

std::string_view event_protection_name(EventProtection value);
std::string_view command_kind_name(CommandKind value);
std::string_view command_status_name(CommandStatus value);

// A command from the service's website, carried by a control answer.
struct TessilDesktopCommand {
  std::string request_id;
  CommandKind kind = CommandKind::Update;
  TessilReleaseIdentity target;
  std::string expires_at;
  CommandStatus status = CommandStatus::Queued;
  std::optional<bool> collection_requested;
  std::optional<std::string> attempt_id;

  friend bool operator==(const TessilDesktopCommand&, const TessilDesktopCommand&) = default;
};

// The service's answer to the control request.
struct TessilControlResponse {
  std::string server_time;
  EventProtection event_protection = EventProtection::Unknown;
  std::optional<TessilReleaseIdentity> available_release;
  std::optional<TessilDesktopCommand> command;

  friend bool operator==(const TessilControlResponse&, const TessilControlResponse&) = default;
};

// Readers at the reader's current position.
Status read_json(JsonReader& r, TessilConnectionLease& lease);
Status read_json(JsonReader& r, TessilReleaseIdentity& identity);
Status read_json(JsonReader& r, EventProtection& value);
Status read_json(JsonReader& r, CommandKind& value);
Status read_json(JsonReader& r, CommandStatus& value);
Status read_json(JsonReader& r, TessilDesktopCommand& command);
Status read_json(JsonReader& r, TessilControlResponse& response);

Result<TessilReleaseIdentity> read_tessil_release_identity(JsonReader& r);
// null gives none, an object gives the identity; anything else fails the enclosing record.
Result<std::optional<TessilReleaseIdentity>> read_option_release_identity(JsonReader& r);

// The lease from an already parsed JSON value (the member of a 409 answer):
// an object with the lease's keys, others ignored, the same type rules as text.
Result<TessilConnectionLease> read_tessil_connection_lease(const boost::json::value& value);

// Compact writers: every key in order, an absent optional value as null.
void write_json(JsonWriter& w, const TessilConnectionLease& lease);
void write_json(JsonWriter& w, const TessilReleaseIdentity& identity);
void write_tessil_connection_lease(const TessilConnectionLease& lease, std::string& out);
void write_tessil_release_identity(const TessilReleaseIdentity& identity, std::string& out);

Result<TessilConnectionLease> decode_document(std::string_view bytes, std::type_identity<TessilConnectionLease>);
Result<TessilReleaseIdentity> decode_document(std::string_view bytes, std::type_identity<TessilReleaseIdentity>);
Result<TessilControlResponse> decode_document(std::string_view bytes, std::type_identity<TessilControlResponse>);
std::string encode_document(const TessilConnectionLease& lease);
std::string encode_document(const TessilReleaseIdentity& identity);

}  // namespace tessil
