/*
 * Reads and writes the small JSON records kept in the recovery directory under the data directory:
 * transaction, health, inventory, installation, flag, helper-ready and settings. Each save first
 * encodes to a string, or to an encoding error, and passes that to write_encoded. write_encoded
 * creates the folder, writes and flushes a temporary file and renames it over the record, so a
 * reader sees either the old record or the new one whole. Each load goes through
 * read_record_file's size cap and a JsonReader, and object records give read_object their key list
 * and required-key mask. The path helpers fix the file names both sides use.
 */
#include "update/recovery_records.h"

#include "service/json/reader.h"
#include "service/json/writer.h"
#include "update/release.h"
#include "base/utf8.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tessil {
namespace fs = std::filesystem;

namespace {

// Text of each transaction phase, indexed by the enum's value. transaction_phase_name, read_phase
// and is_terminal all rely on this order matching TransactionPhase.
constexpr std::array<std::string_view, 9> kPhaseNames = {
    "prepared", "installing", "starting", "rolling_back", "recovering", "complete", "recovered", "cancelled", "failed"};

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether close succeeded, so write_encoded can treat a failed close as a
  // failed save. The destructor then has nothing left to close.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

UpdateError error_text(std::string_view text) { return update_error(std::string(text)); }

// Writes every byte, retrying after EINTR and after short writes. Any other error fails.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Six characters drawn uniformly from the 62-character alphabet with std::random_device, used to
// make temporary names unlikely to clash.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix.push_back(kAlphabet[pick(device)]);
  return suffix;
}

// A new temporary file in `folder`, created exclusively; -1 when none could be made.
int create_temporary(const fs::path& folder, fs::path& created) {
  // Tries up to 16 names, and only EEXIST moves on to another name. `created` is set only when a
  // file was made, so callers never see a name they did not create.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = folder / (".tmp" + random_suffix());
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      created = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Best effort: a folder that cannot be opened is skipped and the fsync result is ignored, because
// the record has already been renamed into place.
void sync_directory(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The write rule, with the record's encoding checked once the temporary file exists.
UpdateResult<void> write_encoded(const fs::path& path, const UpdateResult<std::string>& encoded) {
  // The record needs a file name inside a folder. The folder is created with its parents before
  // the temporary file, which sits beside the record so rename stays on one file system.
  fs::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return error_text(kRecordInvalidDirectory);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return error_text(kRecordCreateDirectory);

  fs::path temporary;
  FileDescriptor file(create_temporary(folder, temporary));
  if (file.get() < 0) return error_text(kRecordSave);
  // From here on every failure removes the temporary file, so a failed save leaves the old record
  // as it was and no stray .tmp file behind.
  auto fail = [&](std::string_view text) -> UpdateResult<void> {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return error_text(text);
  };
  // An encoding error is reported only now, after the folder and temporary file exist. Such a save
  // fails with kRecordEncode and removes the temporary file.
  if (!encoded || !write_all(file.get(), *encoded)) return fail(kRecordEncode);
  if (::fsync(file.get()) != 0 || !file.close()) return fail(kRecordSave);
  // rename replaces any existing record in one step, so readers see the old bytes or the new,
  // never a partial file.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(kRecordCommit);
  sync_directory(folder);
  return {};
}

template <class T, class Read>
UpdateResult<T> load_record(const fs::path& path, Read read) {
  auto bytes = read_record_file(path);
  if (!bytes) return bytes.error();
  JsonReader r(*bytes);
  T value{};
  if (auto st = read(r, *bytes, value); !st) return error_text(kRecordInvalid);
  if (auto st = r.finish(); !st) return error_text(kRecordInvalid);
  return value;
}

TessilError invalid_here(JsonReader& r, std::string_view what) { return r.error_here(what); }

// The value must be a JSON string that Uuid::parse accepts. Anything else fails at the current
// position.
Status read_uuid(JsonReader& r, Uuid& out) {
  std::string text;
  if (auto st = r.read_string(text); !st) return st;
  auto id = Uuid::parse(text);
  if (!id) return invalid_here(r, "invalid UUID");
  out = *id;
  return {};
}

Status read_phase(JsonReader& r, TransactionPhase& phase) { return read_json_enum(r, phase, kPhaseNames); }

// JSON has no text for an infinite number, yet a number past the range of a
// double parses as one: such a value could be read but never written back.
bool only_finite_numbers(const boost::json::value& value) {
  // A double passes only when finite. Arrays and objects are checked member by member, and every
  // other kind (integers, strings, booleans, null) passes.
  if (const double* number = value.if_double()) return std::isfinite(*number);
  if (const auto* array = value.if_array()) return std::all_of(array->begin(), array->end(), only_finite_numbers);
  if (const auto* object = value.if_object()) {
    return std::all_of(object->begin(), object->end(),
                       [](const boost::json::key_value_pair& member) { return only_finite_numbers(member.value()); });
  }
  return true;
}

// Any JSON value, kept whole.
Status read_any_value(JsonReader& r, std::string_view text, boost::json::value& out) {
  // Notes where the value starts, skips it with the reader, then parses that same slice of `text`
  // with Boost.JSON so the whole structure is kept. The result is checked for infinite numbers:
  // 1e400 parses to infinity and is refused.
  std::size_t start = r.token_offset();
  if (auto st = r.skip_value(); !st) return st;
  boost::system::error_code ec;
  out = boost::json::parse(text.substr(start, r.offset() - start), ec);
  if (ec) return invalid_here(r, "invalid value");
  if (!only_finite_numbers(out)) return invalid_here(r, "number out of range");
  return {};
}

Status read_credential(JsonReader& r, std::optional<std::vector<std::uint8_t>>& out) {
  // null clears the credential. Otherwise it must be an array of unsigned numbers, each at most
  // 255: [1, 2] gives bytes 1 and 2, while [1, 300] fails at 300.
  if (r.consume_null()) {
    out.reset();
    return {};
  }
  std::vector<std::uint32_t> numbers;
  if (auto st = read_json(r, numbers); !st) return st;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(numbers.size());
  for (std::uint32_t n : numbers) {
    if (n > 255) return invalid_here(r, "byte out of range");
    bytes.push_back(static_cast<std::uint8_t>(n));
  }
  out = std::move(bytes);
  return {};
}

Status read_transaction(JsonReader& r, std::string_view text, Transaction& t) {
  static constexpr std::array<std::string_view, 13> kKeys = {
      "id",           "target",   "previous",           "phase",    "collection_requested",
      "executable",   "request_id", "rollback_command", "acknowledged", "recovery_attempted",
      "settings",     "credential_file", "credential"};
  // Required: id, target, previous, phase, collection_requested, executable, rollback_command, settings.
  constexpr std::uint64_t kRequired = 0b0010010111111;
  // Bit i of kRequired marks kKeys[i] as required. Bits 0 to 5, 7 and 10 are set, so keys 6, 8, 9,
  // 11 and 12 are optional. The transaction is reset first, so any key left out keeps its default.
  t = {};
  return read_object(r, {kKeys, kRequired}, [&](std::size_t i) -> Status {
    // The case number is the key's position in kKeys. executable is read as text and then made a
    // path. settings is kept as raw JSON through read_any_value, with the record's full text
    // passed in as `text`.
    switch (i) {
      case 0: return read_uuid(r, t.id);
      case 1: return read_json(r, t.target);
      case 2: return read_json(r, t.previous);
      case 3: return read_phase(r, t.phase);
      case 4: return read_json(r, t.collection_requested);
      case 5: {
        std::string executable;
        if (auto st = read_json(r, executable); !st) return st;
        t.executable = fs::path(executable);
        return {};
      }
      case 6: return read_json(r, t.request_id);
      case 7: return read_json(r, t.rollback_command);
      case 8: return read_json(r, t.acknowledged);
      case 9: return read_json(r, t.recovery_attempted);
      case 10: return read_any_value(r, text, t.settings);
      case 11: return read_json(r, t.credential_file);
      default: return read_credential(r, t.credential);
    }
  });
}

Status read_health(JsonReader& r, Health& h) {
  static constexpr std::array<std::string_view, 5> kKeys = {"attempt", "release", "serial", "ready",
                                                            "deliberate_exit"};
  // All five keys are required (mask 0b11111), and the record is reset before reading.
  h = {};
  return read_object(r, {kKeys, 0b11111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_uuid(r, h.attempt);
      case 1: return read_json(r, h.release);
      case 2: return read_json(r, h.serial);
      case 3: return read_json(r, h.ready);
      default: return read_json(r, h.deliberate_exit);
    }
  });
}

Status read_inventory(JsonReader& r, Inventory& inventory) {
  static constexpr std::array<std::string_view, 3> kKeys = {"last_good", "rollback", "failed"};
  // No key is required (mask 0), so an empty object gives a default Inventory. Keys that are
  // present replace the reset values.
  inventory = {};
  return read_object(r, {kKeys, 0}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, inventory.last_good);
      case 1: return read_json(r, inventory.rollback);
      default: return read_json(r, inventory.failed);
    }
  });
}

// UTF-8 check of the texts a Package carries, so encode_transaction refuses invalid text with
// kRecordEncode instead of writing it.
bool package_texts_valid(const Package& p) {
  return is_valid_utf8(p.release.version) && is_valid_utf8(p.release.source_sha) && is_valid_utf8(p.signature);
}

// For example, prefix intent- and an id give recovery/intent-<hyphenated id>.json under data_dir.
// is_marker_file_name recognises names of this form.
fs::path marker_path(const fs::path& data_dir, std::string_view prefix, const Uuid& id) {
  return recovery_directory(data_dir) / (std::string(prefix) + id.hyphenated() + ".json");
}

}  // namespace

// Boost's result calls this function when value() is used on an UpdateResult holding an error. It
// throws std::runtime_error carrying the error's message.
void throw_exception_from_error(const UpdateError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

std::string_view transaction_phase_name(TransactionPhase phase) {
  // at() throws for a value outside kPhaseNames instead of reading past the array.
  return kPhaseNames.at(static_cast<std::size_t>(phase));
}

// Relies on the phase order: complete, recovered, cancelled and failed, the last four names in
// kPhaseNames, are terminal.
bool is_terminal(TransactionPhase phase) { return phase >= TransactionPhase::Complete; }

fs::path recovery_directory(const fs::path& data_dir) { return data_dir / "recovery"; }
fs::path transaction_path(const fs::path& data_dir) { return recovery_directory(data_dir) / "transaction.json"; }
fs::path health_path(const fs::path& data_dir) { return recovery_directory(data_dir) / "health.json"; }
fs::path inventory_path(const fs::path& data_dir) { return recovery_directory(data_dir) / "inventory.json"; }
fs::path installation_path(const fs::path& data_dir) { return recovery_directory(data_dir) / "installation.json"; }
fs::path helper_ready_path(const fs::path& data_dir) { return recovery_directory(data_dir) / "helper-ready.json"; }
fs::path helper_lock_path(const fs::path& data_dir) { return recovery_directory(data_dir) / "helper.lock"; }
fs::path intent_marker_path(const fs::path& data_dir, const Uuid& transaction) {
  return marker_path(data_dir, "intent-", transaction);
}
fs::path deliberate_marker_path(const fs::path& data_dir, const Uuid& transaction) {
  return marker_path(data_dir, "deliberate-", transaction);
}

// The installer's file name joins version and source_sha with a hyphen and adds
// kRetainedInstallerExtension, using both texts as they are.
fs::path retained_installer_path(const fs::path& data_dir, const TessilReleaseIdentity& release) {
  return recovery_directory(data_dir) /
         (release.version + "-" + release.source_sha + std::string(kRetainedInstallerExtension));
}

// Matches by prefix and suffix only. The text between them is not checked to be a UUID.
bool is_marker_file_name(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  return name.starts_with("intent-") || name.starts_with("deliberate-");
}

// Reads up to kMaxRecordBytes + 1 bytes. A file of exactly the cap is accepted, and filling the
// extra byte proves the file too large without reading the rest. EINTR is retried, and other read
// errors give kRecordUnreadable.
UpdateResult<std::string> read_record_file(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return error_text(kRecordUnavailable);
  std::string bytes(kMaxRecordBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_text(kRecordUnreadable);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxRecordBytes) return error_text(kRecordTooLarge);
  bytes.resize(filled);
  return bytes;
}

// Raw bytes take the same temporary-file and rename path as the encoded records.
UpdateResult<void> write_record_file(const fs::path& path, std::string_view bytes) {
  return write_encoded(path, std::string(bytes));
}

void write_json(JsonWriter& w, const Package& package) {
  w.begin_object();
  write_member(w, "release", package.release);
  write_member(w, "signature", package.signature);
  write_member(w, "size", package.size);
  w.end_object();
}

Status read_json(JsonReader& r, Package& package) {
  static constexpr std::array<std::string_view, 3> kKeys = {"release", "signature", "size"};
  package = {};
  // All three keys are required, and the package is reset before reading.
  return read_object(r, {kKeys, 0b111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, package.release);
      case 1: return read_json(r, package.signature);
      default: return read_json(r, package.size);
    }
  });
}

// Checks every text for UTF-8 and the settings for finite numbers before anything is written. The
// settings are serialised separately, so a throw from Boost.JSON becomes kRecordEncode. The
// settings string is then inserted raw, and the credential is written as an array of byte values,
// or null when absent.
UpdateResult<std::string> encode_transaction(const Transaction& t) {
  const std::string executable = t.executable.string();
  bool texts_valid = package_texts_valid(t.target) && package_texts_valid(t.previous) &&
                     is_valid_utf8(executable) && (!t.request_id || is_valid_utf8(*t.request_id)) &&
                     (!t.credential_file || is_valid_utf8(*t.credential_file));
  if (!texts_valid || !only_finite_numbers(t.settings)) return error_text(kRecordEncode);
  std::string settings;
  try {
    settings = boost::json::serialize(t.settings);
  } catch (const std::exception&) {
    return error_text(kRecordEncode);
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_member(w, "id", t.id.hyphenated());
  write_member(w, "target", t.target);
  write_member(w, "previous", t.previous);
  write_member(w, "phase", transaction_phase_name(t.phase));
  write_member(w, "collection_requested", t.collection_requested);
  write_member(w, "executable", executable);
  write_member(w, "request_id", t.request_id);
  write_member(w, "rollback_command", t.rollback_command);
  write_member(w, "acknowledged", t.acknowledged);
  write_member(w, "recovery_attempted", t.recovery_attempted);
  w.key("settings");
  w.raw_value(settings);
  write_member(w, "credential_file", t.credential_file);
  w.key("credential");
  if (t.credential) {
    w.begin_array();
    for (std::uint8_t byte : *t.credential) w.u64(byte);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::string encode_health(const Health& h) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_member(w, "attempt", h.attempt.hyphenated());
  write_member(w, "release", h.release);
  write_member(w, "serial", h.serial);
  write_member(w, "ready", h.ready);
  write_member(w, "deliberate_exit", h.deliberate_exit);
  w.end_object();
  return out;
}

std::string encode_inventory(const Inventory& inventory) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_member(w, "last_good", inventory.last_good);
  write_member(w, "rollback", inventory.rollback);
  write_member(w, "failed", inventory.failed);
  w.end_object();
  return out;
}

UpdateResult<Transaction> load_transaction(const fs::path& path) {
  return load_record<Transaction>(path, read_transaction);
}

UpdateResult<void> save_transaction(const fs::path& path, const Transaction& transaction) {
  return write_encoded(path, encode_transaction(transaction));
}

UpdateResult<Health> load_health(const fs::path& path) {
  return load_record<Health>(path, [](JsonReader& r, std::string_view, Health& h) { return read_health(r, h); });
}

UpdateResult<void> save_health(const fs::path& path, const Health& health) {
  std::string bytes = encode_health(health);
  // Invalid UTF-8 in the encoded record is passed on as an encode error, which write_encoded
  // reports after making and removing its temporary file.
  if (!is_valid_utf8(bytes)) return write_encoded(path, error_text(kRecordEncode));
  return write_encoded(path, bytes);
}

// Any failure to load, including a missing or malformed file, gives an empty Inventory instead of
// an error.
Inventory load_inventory(const fs::path& data_dir) {
  auto inventory = load_record<Inventory>(
      inventory_path(data_dir), [](JsonReader& r, std::string_view, Inventory& i) { return read_inventory(r, i); });
  return inventory ? *inventory : Inventory{};
}

UpdateResult<void> save_inventory(const fs::path& data_dir, const Inventory& inventory) {
  std::string bytes = encode_inventory(inventory);
  if (!is_valid_utf8(bytes)) return write_encoded(inventory_path(data_dir), error_text(kRecordEncode));
  return write_encoded(inventory_path(data_dir), bytes);
}

UpdateResult<Uuid> load_installation_record(const fs::path& path) {
  return load_record<Uuid>(path, [](JsonReader& r, std::string_view, Uuid& id) { return read_uuid(r, id); });
}

// Stored as a lone JSON string, which load_installation_record reads back with read_uuid.
UpdateResult<void> save_installation_record(const fs::path& path, const Uuid& installation) {
  std::string out;
  append_json_string(out, installation.hyphenated());
  return write_encoded(path, out);
}

// The file holds a lone JSON true or false, as save_flag_record writes it.
UpdateResult<bool> load_flag_record(const fs::path& path) {
  return load_record<bool>(path, [](JsonReader& r, std::string_view, bool& flag) { return r.read_bool(flag); });
}

UpdateResult<void> save_flag_record(const fs::path& path, bool flag) {
  return write_encoded(path, std::string(flag ? "true" : "false"));
}

// The file holds a bare unsigned number, the process id that save_helper_ready writes.
UpdateResult<std::uint32_t> load_helper_ready(const fs::path& path) {
  return load_record<std::uint32_t>(path,
                                    [](JsonReader& r, std::string_view, std::uint32_t& id) { return r.read_u32(id); });
}

UpdateResult<void> save_helper_ready(const fs::path& path, std::uint32_t process_id) {
  return write_encoded(path, std::to_string(process_id));
}

UpdateResult<void> save_settings_value(const fs::path& path, const boost::json::value& value) {
  // The encoding starts as an error and is replaced only when every number is finite and
  // serialisation does not throw. Either way write_encoded gets the outcome, so a bad value fails
  // with kRecordEncode.
  UpdateResult<std::string> encoded = error_text(kRecordEncode);
  try {
    if (only_finite_numbers(value)) encoded = boost::json::serialize(value);
  } catch (const std::exception&) {
  }
  return write_encoded(path, encoded);
}

boost::json::value restored_settings_value(const fs::path& data_dir, const Transaction& transaction) {
  // Starts from the settings saved in the transaction. When this transaction's intent marker
  // loads, its flag is stored in the settings as collection_requested. Without a readable marker
  // the saved settings come back unchanged.
  boost::json::value settings = transaction.settings;
  auto intent = load_flag_record(intent_marker_path(data_dir, transaction.id));
  if (!intent) return settings;
  // A settings copy that is neither an object nor null cannot carry the request; it stays as written.
  if (settings.is_null()) settings = boost::json::object();
  if (auto* object = settings.if_object()) (*object)["collection_requested"] = *intent;
  return settings;
}

}  // namespace tessil
