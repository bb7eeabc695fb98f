#pragma once

#include "service/model/lease.h"
#include "base/uuid.h"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

// A failure of the update machinery: a finished user text, shown or reported as it stands.
// Built through update_error(), so that a result holding a text value stays unambiguous.
struct UpdateError {
  struct FromText {};
  UpdateError() = default;
  UpdateError(FromText, std::string text) : message(std::move(text)) {}

  std::string message;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// Reached only when code reads the value of a failed UpdateResult: a programming error.
[[noreturn]] void throw_exception_from_error(const UpdateError& e, const boost::source_location& loc);

template <class T>
using UpdateResult = boost::system::result<T, UpdateError>;

inline UpdateError update_error(std::string message) { return UpdateError(UpdateError::FromText{}, std::move(message)); }

// Read failures.
inline constexpr std::string_view kRecordUnavailable = "Recovery record unavailable.";
inline constexpr std::string_view kRecordUnreadable = "Recovery record unreadable.";
inline constexpr std::string_view kRecordTooLarge = "Recovery record is too large.";
inline constexpr std::string_view kRecordInvalid = "Recovery record is invalid.";
// Write failures.
inline constexpr std::string_view kRecordInvalidDirectory = "Invalid recovery directory.";
inline constexpr std::string_view kRecordCreateDirectory = "Could not create recovery directory.";
inline constexpr std::string_view kRecordSave = "Could not save recovery record.";
inline constexpr std::string_view kRecordEncode = "Could not encode recovery record.";
inline constexpr std::string_view kRecordCommit = "Could not commit recovery record.";

// The largest record file that is read; one byte more is refused unparsed.
inline constexpr std::size_t kMaxRecordBytes = 131'072;

// The largest installer accepted anywhere (download, cache, package record).
inline constexpr std::uint64_t kMaxInstallerBytes = 134'217'728;

// One installer of one release.
struct Package {
  TessilReleaseIdentity release;
  std::string signature;  // the manifest's Base64 signature text, kept as given
  std::uint64_t size = 0;

  friend bool operator==(const Package&, const Package&) = default;
};

// How far an update, rollback or website-requested change has come. The last
// four are terminal; the order is the on-disk order of the names.
enum class TransactionPhase : std::uint8_t {
  Prepared,
  Installing,
  Starting,
  RollingBack,
  Recovering,
  Complete,
  Recovered,
  Cancelled,
  Failed,
};

std::string_view transaction_phase_name(TransactionPhase phase);
bool is_terminal(TransactionPhase phase);
inline bool is_pending(TransactionPhase phase) { return !is_terminal(phase); }

struct Transaction {
  Uuid id;
  Package target;
  Package previous;
  TransactionPhase phase = TransactionPhase::Prepared;
  bool collection_requested = false;
  // The relaunched executable; its folder is the install directory.
  std::filesystem::path executable;
  std::optional<std::string> request_id;
  bool rollback_command = false;
  bool acknowledged = false;
  bool recovery_attempted = false;
  // A copy of the settings document taken when the transaction was prepared.
  boost::json::value settings;
  std::optional<std::string> credential_file;
  std::optional<std::vector<std::uint8_t>> credential;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// The readiness report of a relaunched program.
struct Health {
  Uuid attempt;
  TessilReleaseIdentity release;
  std::uint64_t serial = 0;
  bool ready = false;
  bool deliberate_exit = false;

  friend bool operator==(const Health&, const Health&) = default;
};

// What this installation knows about its releases.
struct Inventory {
  std::optional<Package> last_good;
  std::optional<Package> rollback;
  std::optional<TessilReleaseIdentity> failed;

  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// Paths of the recovery folder, joined from the data directory.
std::filesystem::path recovery_directory(const std::filesystem::path& data_dir);
std::filesystem::path transaction_path(const std::filesystem::path& data_dir);
std::filesystem::path health_path(const std::filesystem::path& data_dir);
std::filesystem::path inventory_path(const std::filesystem::path& data_dir);
std::filesystem::path installation_path(const std::filesystem::path& data_dir);
std::filesystem::path helper_ready_path(const std::filesystem::path& data_dir);
std::filesystem::path helper_lock_path(const std::filesystem::path& data_dir);
std::filesystem::path intent_marker_path(const std::filesystem::path& data_dir, const Uuid& transaction);
std::filesystem::path deliberate_marker_path(const std::filesystem::path& data_dir, const Uuid& transaction);
// recovery/<version>-<source_sha> with the retained installer extension.
std::filesystem::path retained_installer_path(const std::filesystem::path& data_dir,
                                              const TessilReleaseIdentity& release);
// True for the name of an intent or deliberate marker ("intent-*.json", "deliberate-*.json").
bool is_marker_file_name(std::string_view name);

// The read rule shared by every record: the whole file, capped, or a read failure text.
UpdateResult<std::string> read_record_file(const std::filesystem::path& path);
// The write rule shared by every record: a new temporary file beside the target,
// flushed and then renamed over it, so a reader sees the old or the new record whole.
UpdateResult<void> write_record_file(const std::filesystem::path& path, std::string_view bytes);

UpdateResult<Transaction> load_transaction(const std::filesystem::path& path);
UpdateResult<void> save_transaction(const std::filesystem::path& path, const Transaction& transaction);
UpdateResult<Health> load_health(const std::filesystem::path& path);
UpdateResult<void> save_health(const std::filesystem::path& path, const Health& health);
// Never fails: an absent, unreadable or invalid file is the empty inventory.
Inventory load_inventory(const std::filesystem::path& data_dir);
UpdateResult<void> save_inventory(const std::filesystem::path& data_dir, const Inventory& inventory);
UpdateResult<Uuid> load_installation_record(const std::filesystem::path& path);
UpdateResult<void> save_installation_record(const std::filesystem::path& path, const Uuid& installation);
UpdateResult<bool> load_flag_record(const std::filesystem::path& path);
UpdateResult<void> save_flag_record(const std::filesystem::path& path, bool flag);
UpdateResult<std::uint32_t> load_helper_ready(const std::filesystem::path& path);
UpdateResult<void> save_helper_ready(const std::filesystem::path& path, std::uint32_t process_id);
// Writes any JSON value (compact, members in their stored order) under the record write rule.
UpdateResult<void> save_settings_value(const std::filesystem::path& path, const boost::json::value& value);
// The transaction's settings copy with the collection request of its intent
// marker, when that marker reads.
boost::json::value restored_settings_value(const std::filesystem::path& data_dir, const Transaction& transaction);

// The JSON texts of the records, compact, keys in their fixed order.
UpdateResult<std::string> encode_transaction(const Transaction& transaction);
std::string encode_health(const Health& health);
std::string encode_inventory(const Inventory& inventory);
void write_json(JsonWriter& w, const Package& package);
Status read_json(JsonReader& r, Package& package);

}  // namespace tessil
