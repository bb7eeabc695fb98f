/*
 * Reads and writes the connection documents: the lease held by another collector, release
 * identities, and the control answer with its optional release and desktop command. Enum values
 * travel as names from fixed tables indexed by value. Record readers reset their target and read
 * the keys listed in a key table, with a bit mask marking the required ones. The lease also has a
 * reader over an already parsed boost::json value, which applies the required and null rules by
 * hand. Its writers emit every key in table order, so the text reader takes their output back.
 */
#include "service/model/lease.h"

#include <array>

namespace tessil {
namespace {

// Each table is indexed by its enum's value, so entry order must follow the enum declarations:
// "protected" at index 1 is EventProtection::Protected.
constexpr std::array<std::string_view, 3> kEventProtectionNames = {"clear", "protected", "unknown"};
constexpr std::array<std::string_view, 2> kCommandKindNames = {"update", "rollback"};
// The five statuses sit in CommandStatus order, from "queued" at 0 to "expired" at 4.
constexpr std::array<std::string_view, 5> kCommandStatusNames = {"queued", "acknowledged", "completed", "failed",
                                                                 "expired"};
// Shared by the text reader, whose switch and mask count positions in this array, and by the
// boost::json reader, which treats positions 0 to 2 as required.
constexpr std::array<std::string_view, 5> kLeaseKeys = {"owner_id", "expires_at", "server_time", "last_contact_at",
                                                        "version"};

template <class T>
Result<T> read_whole(std::string_view bytes) {
  // Whole-document reading used by the decode_document overloads below.
  return read_json_document<T>(bytes);
}

}  // namespace

std::string_view event_protection_name(EventProtection value) {
  // .at throws std::out_of_range for a value outside the table, and the same holds for the two
  // name functions that follow.
  return kEventProtectionNames.at(static_cast<std::size_t>(value));
}
std::string_view command_kind_name(CommandKind value) { return kCommandKindNames.at(static_cast<std::size_t>(value)); }
std::string_view command_status_name(CommandStatus value) {
  return kCommandStatusNames.at(static_cast<std::size_t>(value));
}

Status read_json(JsonReader& r, EventProtection& value) { return read_json_enum(r, value, kEventProtectionNames); }
Status read_json(JsonReader& r, CommandKind& value) { return read_json_enum(r, value, kCommandKindNames); }
Status read_json(JsonReader& r, CommandStatus& value) { return read_json_enum(r, value, kCommandStatusNames); }

Status read_json(JsonReader& r, TessilConnectionLease& lease) {
  // Resetting clears the two optional members. The mask 0b00111 requires owner_id, expires_at and
  // server_time, so last_contact_at and version stay empty when their keys are absent.
  lease = {};
  return read_object(r, {kLeaseKeys, 0b00111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, lease.owner_id);
      case 1: return read_json(r, lease.expires_at);
      case 2: return read_json(r, lease.server_time);
      case 3: return read_json(r, lease.last_contact_at);
      default: return read_json(r, lease.version);
    }
  });
}

Status read_json(JsonReader& r, TessilReleaseIdentity& identity) {
  static constexpr std::array<std::string_view, 2> kKeys = {"version", "source_sha"};
  identity = {};
  // Both keys are required. Index 0 reads version, and any other index reads source_sha.
  return read_object(r, {kKeys, 0b11}, [&](std::size_t i) -> Status {
    return i == 0 ? read_json(r, identity.version) : read_json(r, identity.source_sha);
  });
}

Status read_json(JsonReader& r, TessilDesktopCommand& command) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "request_id", "kind", "target", "expires_at", "status", "collection_requested", "attempt_id"};
  command = {};
  // The mask 0b0011111 requires the first five keys. collection_requested and attempt_id may be
  // absent and then stay empty from the reset.
  return read_object(r, {kKeys, 0b0011111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, command.request_id);
      case 1: return read_json(r, command.kind);
      case 2: return read_json(r, command.target);
      case 3: return read_json(r, command.expires_at);
      case 4: return read_json(r, command.status);
      case 5: return read_json(r, command.collection_requested);
      default: return read_json(r, command.attempt_id);
    }
  });
}

Status read_json(JsonReader& r, TessilControlResponse& response) {
  static constexpr std::array<std::string_view, 4> kKeys = {"server_time", "event_protection", "available_release",
                                                            "command"};
  response = {};
  // Only server_time and event_protection are required. A response without command or
  // available_release keeps them empty, and event_protection is always overwritten because its key
  // must appear.
  return read_object(r, {kKeys, 0b0011}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, response.server_time);
      case 1: return read_json(r, response.event_protection);
      case 2: {
        // The Result is unpacked by hand because this reader returns the optional instead of
        // filling a member. Its error becomes the failure of the whole response.
        auto release = read_option_release_identity(r);
        if (!release) return release.error();
        response.available_release = std::move(*release);
        return {};
      }
      default: return read_json(r, response.command);
    }
  });
}

Result<TessilReleaseIdentity> read_tessil_release_identity(JsonReader& r) {
  // Wraps the Status-returning reader in a Result, returning the error instead of a partly read
  // identity.
  TessilReleaseIdentity identity;
  if (auto st = read_json(r, identity); !st) return st.error();
  return identity;
}

Result<std::optional<TessilReleaseIdentity>> read_option_release_identity(JsonReader& r) {
  // Delegates to the read_json overload for an optional identity and converts its Status into a
  // Result.
  std::optional<TessilReleaseIdentity> identity;
  if (auto st = read_json(r, identity); !st) return st.error();
  return identity;
}

namespace {

// Lease errors are reported as JSON errors that carry only a message.
TessilError lease_error(std::string message) { return TessilError::json(ExternalError{std::move(message), nullptr}); }

// A text member of the lease object; null only where the member is optional.
Status read_lease_text(const boost::json::object& object, std::string_view key, std::optional<std::string>& out,
                       bool required) {
  const boost::json::value* value = object.if_contains(key);
  // A missing key is an error only for a required member; otherwise out is left as it was.
  if (!value) {
    if (required) return lease_error("missing field `" + std::string(key) + "`");
    return {};
  }
  // null counts as absent only for optional members. For a required member it falls through to the
  // string check and fails there.
  if (value->is_null() && !required) return {};
  // Numbers, booleans, arrays and objects are rejected, so "version": 3 gives an invalid type
  // error naming version.
  if (!value->is_string()) return lease_error("invalid type for `" + std::string(key) + "`, expected a string");
  out = std::string(value->get_string());
  return {};
}

}  // namespace

Result<TessilConnectionLease> read_tessil_connection_lease(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  // Anything other than an object fails before any member is examined. Keys outside the five are
  // never looked at, so extra members pass.
  if (!object) return lease_error("invalid type, expected a lease object");
  std::array<std::optional<std::string>, 5> texts;
  for (std::size_t i = 0; i < kLeaseKeys.size(); ++i) {
    // i < 3 marks owner_id, expires_at and server_time as required, and the first failing member
    // ends the read with its error.
    if (auto st = read_lease_text(*object, kLeaseKeys[i], texts[i], i < 3); !st) return st.error();
  }
  // The first three optionals are set at this point, since a required member either stores its
  // text or returns above. For example,
  // {"owner_id":"a","expires_at":"b","server_time":"c","version":null} gives an empty
  // last_contact_at and an empty version.
  return TessilConnectionLease{std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2]), std::move(texts[3]),
                               std::move(texts[4])};
}

void write_json(JsonWriter& w, const TessilConnectionLease& lease) {
  // Keys are written in kLeaseKeys order, which is also the order the text reader's switch
  // expects.
  w.begin_object();
  write_member(w, "owner_id", lease.owner_id);
  write_member(w, "expires_at", lease.expires_at);
  write_member(w, "server_time", lease.server_time);
  write_member(w, "last_contact_at", lease.last_contact_at);
  write_member(w, "version", lease.version);
  w.end_object();
}

void write_json(JsonWriter& w, const TessilReleaseIdentity& identity) {
  // Writes version then source_sha, the identity reader's key order, and both are always present,
  // as that reader requires.
  w.begin_object();
  write_member(w, "version", identity.version);
  write_member(w, "source_sha", identity.source_sha);
  w.end_object();
}

void write_tessil_connection_lease(const TessilConnectionLease& lease, std::string& out) {
  JsonWriter w(out);
  write_json(w, lease);
}

void write_tessil_release_identity(const TessilReleaseIdentity& identity, std::string& out) {
  JsonWriter w(out);
  write_json(w, identity);
}

// The tag type selects the overload, so generic code can decode any of these three types by naming
// the type.
Result<TessilConnectionLease> decode_document(std::string_view bytes, std::type_identity<TessilConnectionLease>) {
  return read_whole<TessilConnectionLease>(bytes);
}
Result<TessilReleaseIdentity> decode_document(std::string_view bytes, std::type_identity<TessilReleaseIdentity>) {
  return read_whole<TessilReleaseIdentity>(bytes);
}
Result<TessilControlResponse> decode_document(std::string_view bytes, std::type_identity<TessilControlResponse>) {
  return read_whole<TessilControlResponse>(bytes);
}

std::string encode_document(const TessilConnectionLease& lease) {
  // Starts from an empty string, so the result holds the lease alone.
  std::string out;
  write_tessil_connection_lease(lease, out);
  return out;
}

std::string encode_document(const TessilReleaseIdentity& identity) {
  std::string out;
  write_tessil_release_identity(identity, out);
  return out;
}

}  // namespace tessil
