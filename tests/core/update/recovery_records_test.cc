/*
 * Exercises the recovery record functions against a scratch directory. Each save writes compact
 * JSON and each load reads it back under a size cap, reporting every kind of failure as its own
 * message constant. Tests compare exact file text to pin key order and number formatting, then
 * load the file again and compare it with the saved value. Failures are checked by comparing
 * message strings through the message helpers, and the write tests also check that no file
 * starting with ".tmp" is left in the folder.
 */
#include "update/recovery_records.h"

#include "support/minisign_tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

namespace tessil {
namespace {

namespace fs = std::filesystem;
using test::read_whole_file;
using test::ScratchDirectory;
using test::write_whole_file;

// A 40-character text used as the source_sha of releases; kOtherSha is a second one, so that
// mixing up target and previous would show.
const std::string kSha(40, 'a');
const std::string kOtherSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kId = "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Every field, the optional ones included, gets a distinct value, so a round trip that drops or
// swaps a field fails the equality check; other tests copy this and change single fields.
Transaction sample_transaction() {
  Transaction t;
  t.id = *Uuid::parse(kId);
  t.target = Package{{"1.35.3", kSha}, "c2ln", 1234};
  t.previous = Package{{"1.35.2", kOtherSha}, "cHJldg==", 99};
  t.phase = TransactionPhase::Starting;
  t.collection_requested = true;
  t.executable = "/opt/quenda-tessil/quenda-tessil";
  t.request_id = "req-7";
  t.rollback_command = false;
  t.acknowledged = true;
  t.recovery_attempted = false;
  // The settings copy also holds "collection_requested", the key that restored_settings_value
  // later overwrites from an intent marker.
  t.settings = boost::json::parse(R"({"server":"https://q.example","collection_requested":true})");
  t.credential_file = "credential-" + kId + ".bin";
  // 255 is the top of the byte range; the malformed cases raise it to 256 and lower one byte to -2
  // to check both ends.
  t.credential = std::vector<std::uint8_t>{1, 2, 255};
  return t;
}

// Looks at one folder only, not below it, and keeps only names starting with ".tmp"; an empty
// result means no save left such a file behind.
std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".tmp")) names.push_back(entry.path().filename().string());
  }
  return names;
}

// Reduces a result to "ok" or its error message, so EXPECT_EQ can compare it with the message
// constants and shows the actual reason when it fails; the template handles results that carry a
// value.
std::string message(const UpdateResult<void>& r) { return r ? "ok" : r.error().message; }
template <class T>
std::string message(const UpdateResult<T>& r) {
  return r ? "ok" : r.error().message;
}

// The expected text fixes the key order, which follows the struct's field order, and shows that no
// whitespace is written.
TEST(RecoveryRecords, TransactionIsWrittenCompactInItsKeyOrderAndReadsBackWhole) {
  ScratchDirectory dir;
  Transaction t = sample_transaction();
  auto path = transaction_path(dir.path());
  // ASSERT rather than EXPECT, because everything after this reads the file the save should have
  // made.
  ASSERT_EQ(message(save_transaction(path, t)), "ok");
  EXPECT_EQ(read_whole_file(path),
            R"({"id":")" + kId + R"(","target":{"release":{"version":"1.35.3","source_sha":")" + kSha +
                R"("},"signature":"c2ln","size":1234},"previous":{"release":{"version":"1.35.2","source_sha":")" +
                kOtherSha +
                R"("},"signature":"cHJldg==","size":99},"phase":"starting","collection_requested":true,)"
                R"("executable":"/opt/quenda-tessil/quenda-tessil","request_id":"req-7","rollback_command":false,)"
                R"("acknowledged":true,"recovery_attempted":false,)"
                R"("settings":{"server":"https://q.example","collection_requested":true},)"
                R"("credential_file":"credential-)" +
                kId + R"(.bin","credential":[1,2,255]})");
  auto back = load_transaction(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
  // The temporaries are looked for in the recovery directory, the folder that holds the
  // transaction file.
  EXPECT_TRUE(leftover_temporaries(recovery_directory(dir.path())).empty());
}

// The optional fields of t are set to the values that a missing key must load as, so each stripped
// record has to load equal to t.
TEST(RecoveryRecords, TransactionOptionalKeysDefaultAndRequiredKeysAreRequired) {
  ScratchDirectory dir;
  auto path = transaction_path(dir.path());
  Transaction t = sample_transaction();
  t.request_id.reset();
  t.credential_file.reset();
  t.credential.reset();
  t.acknowledged = false;
  // The full record as an object, so each loop pass can erase one key from its own copy.
  auto full = boost::json::parse(*encode_transaction(t)).as_object();

  for (const char* optional_key : {"acknowledged", "recovery_attempted", "request_id", "credential_file", "credential"}) {
    auto without = full;
    without.erase(optional_key);
    // save_settings_value writes any JSON value, which lets the test store a record that
    // encode_transaction would never produce.
    save_settings_value(path, without);
    auto back = load_transaction(path);
    ASSERT_TRUE(back) << optional_key;
    EXPECT_EQ(*back, t) << optional_key;
  }
  // Removing any one of these must make the whole load fail with kRecordInvalid, rather than
  // filling in a default.
  for (const char* required_key : {"id", "target", "previous", "phase", "collection_requested", "executable",
                                   "rollback_command", "settings"}) {
    auto without = full;
    without.erase(required_key);
    save_settings_value(path, without);
    EXPECT_EQ(message(load_transaction(path)), kRecordInvalid) << required_key;
  }
}

TEST(RecoveryRecords, MalformedTransactionsAreInvalidAsAWhole) {
  ScratchDirectory dir;
  auto path = transaction_path(dir.path());
  const std::string good = *encode_transaction(sample_transaction());
  fs::create_directories(path.parent_path());
  // Replaces only the first occurrence of from; from must occur in good, because find would return
  // npos and replace would then throw std::out_of_range.
  auto edited = [&](std::string from, std::string to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each text breaks one rule: phase names are case-sensitive and must be known, keys may not
  // repeat, nothing may follow the document, credential bytes must lie in 0..255, size must fit 64
  // bits (one more than the 18446744073709551615 written in the health test), settings numbers
  // must fit a double, and types must match. The two settings edits replace the final
  // collection_requested value inside settings.
  const std::pair<const char*, std::string> cases[] = {
      {"phase in another case", edited(R"("starting")", R"("Starting")")},
      {"unknown phase", edited(R"("starting")", R"("paused")")},
      {"duplicate key", edited(R"("phase":"starting")", R"("phase":"starting","phase":"starting")")},
      {"text after the document", good + " {}"},
      {"credential byte out of range", edited("[1,2,255]", "[1,2,256]")},
      {"negative credential byte", edited("[1,2,255]", "[1,-2,255]")},
      {"bad UUID", edited(kId, "not-a-uuid")},
      {"size out of range", edited("1234", "18446744073709551616")},
      {"settings number beyond any double", edited(R"(true},"credential_file")", R"(1e400},"credential_file")")},
      {"settings number beyond any negative double", edited(R"(true},"credential_file")", R"([-1E+309]},"credential_file")")},
      {"wrong type", edited(R"("collection_requested":true)", R"("collection_requested":"yes")")},
      {"not JSON", "{"},
      {"empty", ""},
  };
  // The text is written raw, so the loader sees exactly these bytes and not anything re-encoded.
  for (const auto& [name, text] : cases) {
    write_whole_file(path, text);
    EXPECT_EQ(message(load_transaction(path)), kRecordInvalid) << name;
  }
  // Whitespace around and inside, keys in another order, unknown keys: all accepted.
  auto object = boost::json::parse(good).as_object();
  // Starts the object with an unknown key holding a nested array and a null, so the loader has to
  // skip over a compound value.
  std::string reordered = " {\n \"extra\" : [1, {\"x\": null}] ";
  // Walking backwards writes the keys in reverse order, with spaces around each colon and a
  // newline before each key.
  for (auto it = object.end(); it != object.begin();) {
    --it;
    reordered += ",\n \"" + std::string(it->key()) + "\" : " + boost::json::serialize(it->value());
  }
  reordered += "\n}\n";
  write_whole_file(path, reordered);
  EXPECT_EQ(message(load_transaction(path)), "ok");
}

// The recovery folder is not created first, so the first load meets a missing file and has to
// report it as unavailable.
TEST(RecoveryRecords, ReadRuleCapsTheFileAndTellsMissingFromUnreadable) {
  ScratchDirectory dir;
  auto path = dir.path() / "recovery" / "flag.json";
  EXPECT_EQ(message(load_flag_record(path)), kRecordUnavailable);
  fs::create_directories(path);  // a folder where the record should be
  EXPECT_EQ(message(load_flag_record(path)), kRecordUnreadable);
  // The empty folder is removed so that a file can take its place.
  fs::remove(path);

  // Exactly the cap parses (padded with whitespace); one byte more is refused unparsed.
  write_whole_file(path, "true" + std::string(kMaxRecordBytes - 4, ' '));
  auto at_cap = load_flag_record(path);
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_TRUE(*at_cap);
  write_whole_file(path, "true" + std::string(kMaxRecordBytes - 3, ' '));
  // Still valid JSON, but the size alone decides that it is too large.
  EXPECT_EQ(message(load_flag_record(path)), kRecordTooLarge);
}

TEST(RecoveryRecords, HealthAndSmallRecordsRoundTrip) {
  ScratchDirectory dir;
  // UINT64_MAX as the serial checks that the full unsigned 64-bit value is written and read as an
  // exact integer.
  Health h{*Uuid::parse(kId), {"1.35.3", kSha}, UINT64_MAX, true, true};
  ASSERT_EQ(message(save_health(health_path(dir.path()), h)), "ok");
  EXPECT_EQ(read_whole_file(health_path(dir.path())),
            R"({"attempt":")" + kId + R"(","release":{"version":"1.35.3","source_sha":")" + kSha +
                R"("},"serial":18446744073709551615,"ready":true,"deliberate_exit":true})");
  EXPECT_EQ(*load_health(health_path(dir.path())), h);

  auto installation = Uuid::new_v4();
  ASSERT_EQ(message(save_installation_record(installation_path(dir.path()), installation)), "ok");
  // An installation record is a bare JSON string holding the hyphenated UUID.
  EXPECT_EQ(read_whole_file(installation_path(dir.path())), "\"" + installation.hyphenated() + "\"");
  EXPECT_EQ(*load_installation_record(installation_path(dir.path())), installation);

  // 4294967295 is the largest 32-bit unsigned value, and it is written as a bare number.
  ASSERT_EQ(message(save_helper_ready(helper_ready_path(dir.path()), 4294967295u)), "ok");
  EXPECT_EQ(read_whole_file(helper_ready_path(dir.path())), "4294967295");
  EXPECT_EQ(*load_helper_ready(helper_ready_path(dir.path())), 4294967295u);

  auto marker = deliberate_marker_path(dir.path(), *Uuid::parse(kId));
  // Marker names embed the hyphenated id; is_marker_file_name accepts both deliberate and intent
  // names and rejects a name ending in ".tmp".
  EXPECT_EQ(marker.filename(), "deliberate-" + kId + ".json");
  EXPECT_TRUE(is_marker_file_name(marker.filename().string()));
  EXPECT_TRUE(is_marker_file_name(intent_marker_path(dir.path(), *Uuid::parse(kId)).filename().string()));
  EXPECT_FALSE(is_marker_file_name("intent-x.json.tmp"));
  // Flag records are bare JSON booleans, and false must round-trip as well as true.
  ASSERT_EQ(message(save_flag_record(marker, false)), "ok");
  EXPECT_EQ(read_whole_file(marker), "false");
  EXPECT_FALSE(*load_flag_record(marker));

  // Health without any one key is invalid.
  write_whole_file(health_path(dir.path()), R"({"attempt":")" + kId + R"(","serial":1,"ready":true,"deliberate_exit":false})");
  EXPECT_EQ(message(load_health(health_path(dir.path()))), kRecordInvalid);
}

TEST(RecoveryRecords, InventoryNeverFailsToLoad) {
  ScratchDirectory dir;
  // Nothing exists yet; a missing folder reads as an empty inventory, not as an error.
  EXPECT_EQ(load_inventory(dir.path()), Inventory{});
  fs::create_directories(recovery_directory(dir.path()));
  // Empty, cut off, the wrong top-level type, and a "failed" release without its source_sha all
  // fall back to an empty inventory.
  for (const char* text : {"", "{\"last_good\":", "[]", "{\"failed\":{\"version\":\"1\"}}"}) {
    write_whole_file(inventory_path(dir.path()), text);
    EXPECT_EQ(load_inventory(dir.path()), Inventory{}) << text;
  }
  // A rollback of nullopt is written as an explicit null.
  Inventory inventory{Package{{"1.35.2", kSha}, "c2ln", 5}, std::nullopt, TessilReleaseIdentity{"1.35.3", kOtherSha}};
  ASSERT_EQ(message(save_inventory(dir.path(), inventory)), "ok");
  EXPECT_EQ(read_whole_file(inventory_path(dir.path())),
            R"({"last_good":{"release":{"version":"1.35.2","source_sha":")" + kSha +
                R"("},"signature":"c2ln","size":5},"rollback":null,"failed":{"version":"1.35.3","source_sha":")" +
                kOtherSha + R"("}})");
  EXPECT_EQ(load_inventory(dir.path()), inventory);
  // A missing key reads as null.
  write_whole_file(inventory_path(dir.path()), R"({"last_good":null})");
  EXPECT_EQ(load_inventory(dir.path()), Inventory{});
}

TEST(RecoveryRecords, AFailedWriteKeepsTheOldRecordAndLeavesNoTemporaryFile) {
  ScratchDirectory dir;
  auto folder = recovery_directory(dir.path());
  auto path = transaction_path(dir.path());
  Transaction t = sample_transaction();
  ASSERT_EQ(message(save_transaction(path, t)), "ok");
  // A snapshot of the good record, to show that each failed save below leaves it byte for byte.
  const std::string before = read_whole_file(path);

  // An executable path that is not UTF-8 cannot be written.
  Transaction bad = t;
  // Byte 0xff can never appear in UTF-8, so encoding fails before the file is touched.
  bad.executable = "/opt/\xff/quenda-tessil";
  EXPECT_EQ(message(save_transaction(path, bad)), kRecordEncode);
  EXPECT_EQ(read_whole_file(path), before);
  EXPECT_TRUE(leftover_temporaries(folder).empty());

  // Nor can a number that JSON has no text for; writing one would leave a record nobody can read.
  bad = t;
  // JSON text has no form for infinity, so the save has to fail at encoding.
  bad.settings = boost::json::object{{"collection_requested", true}, {"x", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(message(save_transaction(path, bad)), kRecordEncode);
  EXPECT_EQ(read_whole_file(path), before);
  const auto settings_path = dir.path() / "settings.json";
  // The same rule applies to a bare array given to save_settings_value; afterwards the target must
  // not exist at all.
  EXPECT_EQ(message(save_settings_value(settings_path, boost::json::array{-std::numeric_limits<double>::infinity()})),
            kRecordEncode);
  EXPECT_FALSE(fs::exists(settings_path));
  EXPECT_TRUE(leftover_temporaries(folder).empty());
  // The settings path sits directly in the scratch folder, so that folder is checked for
  // temporaries too.
  EXPECT_TRUE(leftover_temporaries(dir.path()).empty());

  // A target that cannot be replaced (a folder with content) fails at the commit.
  auto blocked = folder / "blocked.json";
  fs::create_directories(blocked / "inside");
  // The failure comes at the final replace step, which is kRecordCommit, and the folder stays in
  // place.
  EXPECT_EQ(message(save_flag_record(blocked, true)), kRecordCommit);
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_TRUE(leftover_temporaries(folder).empty());

  // A relative path is refused with its own message before any folder is created.
  EXPECT_EQ(message(save_flag_record("relative.json", true)), kRecordInvalidDirectory);
  write_whole_file(dir.path() / "plain-file", "x");
  // The parent path runs through a regular file, so creating the folders fails.
  EXPECT_EQ(message(save_flag_record(dir.path() / "plain-file" / "sub" / "a.json", true)), kRecordCreateDirectory);

  // Root ignores permission bits, so as root this part would not fail and is skipped.
  if (::geteuid() != 0) {
    // A folder that cannot take a new file fails before anything is written.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(message(save_transaction(path, t)), kRecordSave);
    // Permissions are restored before reading, so the scratch folder can be read and removed
    // afterwards.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(read_whole_file(path), before);
  }
}

// restored_settings_value starts from the transaction's settings copy and, when an intent marker
// exists for that transaction's id, puts the marker's flag in as collection_requested.
TEST(RecoveryRecords, RestoredSettingsTakeTheLastCollectionRequestOfThePendingTransaction) {
  ScratchDirectory dir;
  Transaction t = sample_transaction();
  // No marker: the copy stays as prepared.
  EXPECT_EQ(restored_settings_value(dir.path(), t), t.settings);
  // An intent marker for t.id holding false, the opposite of the true in the prepared copy.
  ASSERT_EQ(message(save_flag_record(intent_marker_path(dir.path(), t.id), false)), "ok");
  auto restored = restored_settings_value(dir.path(), t);
  EXPECT_EQ(restored.at("collection_requested"), false);
  EXPECT_EQ(restored.at("server"), "https://q.example");
  // Another transaction's marker does not count.
  Transaction other = t;
  other.id = Uuid::new_v4();
  EXPECT_EQ(restored_settings_value(dir.path(), other), t.settings);
  // A null copy becomes an object holding only the request; a non-object stays as it is.
  t.settings = nullptr;
  EXPECT_EQ(restored_settings_value(dir.path(), t), boost::json::parse(R"({"collection_requested":false})"));
  t.settings = boost::json::parse("[1]");
  EXPECT_EQ(restored_settings_value(dir.path(), t), boost::json::parse("[1]"));
}

TEST(RecoveryRecords, RetainedInstallersAreNamedByTheirRelease) {
  // Retained installers go into the recovery folder under the data path, named version, a hyphen
  // and the source_sha, with the .run extension.
  EXPECT_EQ(retained_installer_path("/data", {"1.35.2", kSha}), fs::path("/data/recovery/1.35.2-" + kSha + ".run"));
}

}  // namespace
}  // namespace tessil
