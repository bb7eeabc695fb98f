/*
 * Checks how settings.json is loaded, saved and encoded as JSON. load_settings returns defaults
 * when the file is missing. It gives one fixed text for any file it rejects, and another when the
 * saved server is not exactly the built-in origin. Every load leaves the file as it was.
 * save_settings writes compact JSON in a fixed member order and creates the data directory if
 * needed. A failed save leaves the old file and no stray files. The tests also check that the JSON
 * value forms agree with the serialized text, and that the save-connection command argument is
 * parsed from its JSON value.
 */
#include "desktop/settings.h"

#include "desktop/file_io.h"
#include "support/scratch_directory.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace tessil {
namespace {

namespace fs = std::filesystem;

// The text for any file that exists but is rejected; kOriginText is given only when the saved
// server differs from the built-in origin.
constexpr std::string_view kReadText = "Could not read the saved connection.";
constexpr std::string_view kOriginText = "Enter a current Tessil Token from Quenda.";

std::string origin() { return std::string(builtin_service_origin()); }

// A complete valid pairing object; `extra` goes in just before its closing brace, for example to
// add a second credential member, which makes the key a duplicate.
std::string pairing_json(std::string_view server, std::string_view extra = "") {
  return R"({"connection":{"server":")" + std::string(server) +
         R"(","host":"orbits-pc","port":50000,"adapter":"192.168.1.20"},"credential":"0f8fad5b-d9cb-469f-a165-70867728950e")" +
         std::string(extra) + "}";
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // Binary mode writes the bytes exactly as given, including a byte order mark or trailing
  // whitespace.
  void write(std::string_view content) {
    std::ofstream(file(), std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::path file() const { return dir_.path() / "settings.json"; }
  // Dereferences the capped read, so it assumes the file exists and fits under the cap.
  std::string content() const { return *read_file_capped(file()); }
  test::ScratchDirectory dir_;
};

TEST_F(SettingsFileTest, FirstStartGivesTheDefaultsWithoutAnError) {
  auto loaded = load_settings(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Settings{});
  EXPECT_TRUE(load_settings(dir_.path() / "not" / "yet"));
  // A folder of the path that is a file counts as missing as well.
  write("{}");
  // A path that runs through a regular file is treated as missing and loads the defaults.
  EXPECT_TRUE(load_settings(file() / "below"));
}

TEST_F(SettingsFileTest, LoadsEachFileAsTheRulesSay) {
  struct Case {
    std::string content;
    std::optional<std::string_view> error;
  };
  const std::string pairing = pairing_json(origin());
  // Whitespace around the object is fine, but trailing text, non-objects, null or string values
  // where a bool is expected, and duplicate keys are all read errors. pairing may be null. A port
  // of 65536, a missing port and a bad credential are rejected. A trailing slash, an uppercase
  // scheme, or another host or scheme gives the origin text, so the match is exact. A leading
  // UTF-8 byte order mark is rejected.
  const std::vector<Case> cases = {
      {"", kReadText},
      {"null", kReadText},
      {"{}", std::nullopt},
      {" \n{} \t\n", std::nullopt},
      {"{} x", kReadText},
      {"[]", kReadText},
      {R"({"maintenance":null})", kReadText},
      {R"({"maintenance":1})", kReadText},
      {R"({"collection_requested":"true"})", kReadText},
      {R"({"pairing":null,"maintenance":true})", std::nullopt},
      {R"({"maintenance":true,"maintenance":false})", kReadText},
      {R"({"pairing":)" + pairing + "}", std::nullopt},
      {R"({"pairing":{"connection":{"server":")" + origin() + R"(","host":"h","port":1}}})", kReadText},
      {R"({"pairing":{"connection":{"server":")" + origin() +
           R"(","host":"h","port":65536},"credential":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
       kReadText},
      {R"({"pairing":{"connection":{"server":")" + origin() +
           R"(","host":"h"},"credential":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
       kReadText},
      {R"({"pairing":{"connection":{"server":")" + origin() +
           R"(","host":"h","port":1},"credential":"not-a-uuid"}})",
       kReadText},
      {R"({"pairing":)" + pairing_json(origin(), R"(,"credential":"0f8fad5b-d9cb-469f-a165-70867728950e")") + "}",
       kReadText},
      {R"({"pairing":)" + pairing_json(origin() + "/") + "}", kOriginText},
      {R"({"pairing":)" + pairing_json("HTTPS" + origin().substr(5)) + "}", kOriginText},
      {R"({"pairing":)" + pairing_json("https://example.com") + "}", kOriginText},
      {R"({"pairing":)" + pairing_json("http://127.0.0.1:8080") + "}", kOriginText},
      {"\xef\xbb\xbf{}", kReadText},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto loaded = load_settings(dir_.path());
    if (c.error) {
      ASSERT_FALSE(loaded) << c.content;
      EXPECT_EQ(loaded.error().text, *c.error) << c.content;
    } else {
      EXPECT_TRUE(loaded) << c.content << ": " << loaded.error().text;
    }
    // Each case also checks that loading, failed or not, leaves the bytes on disk as they were.
    EXPECT_EQ(content(), c.content) << "loading never changes the file";
  }
}

TEST_F(SettingsFileTest, ReadsEveryMemberAndIgnoresUnknownKeysAtEveryLevel) {
  // Unknown keys sit at the top, in the pairing and in the connection. The host keeps its trailing
  // dot, port 65535 is the highest accepted, and the braced uppercase credential is read as a
  // UUID.
  write(R"({"future":[1,{"a":null}],"pairing":{"connection":{"server":")" + origin() +
        R"(","host":"orbits-pc.","port":65535,"x":1},"credential":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","y":{}},)"
        R"("collection_requested":true,"maintenance":true})");
  auto loaded = load_settings(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_TRUE(loaded->pairing);
  EXPECT_EQ(loaded->pairing->connection, (Connection{origin(), "orbits-pc.", 65535, std::nullopt}));
  // However the credential was written, it comes back in lowercase hyphenated form.
  EXPECT_EQ(loaded->pairing->credential.hyphenated(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(loaded->maintenance);
  EXPECT_TRUE(loaded->collection_requested);

  for (std::string_view form : {"0f8fad5bd9cb469fa16570867728950e", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_TRUE(parse_credential(form)) << form;
  // Rejected: empty text, an unclosed brace, and a hyphenated form one digit short.
  for (std::string_view form : {"", "{0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950"})
    EXPECT_FALSE(parse_credential(form)) << form;
}

TEST_F(SettingsFileTest, TheSizeCapAllowsExactly32768Bytes) {
  std::string text = "{}";
  // Pads "{}" with spaces to exactly kFileReadCap bytes; one more byte turns the file into a read
  // error, not an open error.
  text.append(kFileReadCap - text.size(), ' ');
  write(text);
  EXPECT_TRUE(load_settings(dir_.path()));
  write(text + " ");
  EXPECT_EQ(load_settings(dir_.path()).error().text, kReadText);
}

TEST_F(SettingsFileTest, AFileThatCannotBeOpenedGivesTheOpenText) {
  // The link points at itself, so opening fails, which gives a different text from a failed read.
  fs::create_symlink("settings.json", file());  // a loop
  EXPECT_EQ(load_settings(dir_.path()).error().text, "Could not open the saved connection.");
}

TEST_F(SettingsFileTest, SavesCompactTextInFileOrderAndReadsItBack) {
  ASSERT_TRUE(save_settings(dir_.path(), Settings{}));
  // Defaults save with pairing as null and the members in the order pairing, maintenance,
  // collection_requested, with no whitespace.
  EXPECT_EQ(content(), R"({"pairing":null,"maintenance":false,"collection_requested":false})");

  Settings full;
  full.pairing = Pairing{Connection{origin(), "::1", 50000, "10.0.0.2"}, *Uuid::parse("0F8FAD5BD9CB469FA16570867728950E")};
  full.collection_requested = true;
  ASSERT_TRUE(save_settings(dir_.path(), full));
  EXPECT_EQ(content(), R"({"pairing":{"connection":{"server":")" + origin() +
                           R"(","host":"::1","port":50000,"adapter":"10.0.0.2"},)"
                           R"("credential":"0f8fad5b-d9cb-469f-a165-70867728950e"},"maintenance":false,)"
                           R"("collection_requested":true})");
  EXPECT_EQ(*load_settings(dir_.path()), full);

  full.pairing->connection.adapter.reset();
  ASSERT_TRUE(save_settings(dir_.path(), full));
  // A missing adapter is written as null rather than left out, and reads back equal.
  EXPECT_NE(content().find(R"("adapter":null)"), std::string::npos);
  EXPECT_EQ(*load_settings(dir_.path()), full);
}

TEST_F(SettingsFileTest, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_TRUE(save_settings(dir_.path(), Settings{}));
  const std::string before = content();

  Settings bad;
  // The host contains a byte that is not valid UTF-8, so encoding fails before the file is
  // touched.
  bad.pairing = Pairing{Connection{origin(), "host\xff", 1, std::nullopt}, Uuid::new_v4()};
  EXPECT_EQ(save_settings(dir_.path(), bad).error().text, "Could not encode Tessil settings.");
  EXPECT_EQ(content(), before);

  // A target that cannot be replaced: a folder with something in it.
  test::ScratchDirectory other;
  // A non-empty directory cannot be replaced by the save, so the save fails.
  fs::create_directories(other.path() / "settings.json" / "keep");
  Settings next;
  next.maintenance = true;
  EXPECT_EQ(save_settings(other.path(), next).error().text, "Could not save Tessil settings.");
  EXPECT_TRUE(fs::is_directory(other.path() / "settings.json"));
  // Only the target name may remain, so no temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(other.path()))
    EXPECT_EQ(entry.path().filename(), "settings.json") << "left behind: " << entry.path();
}

TEST_F(SettingsFileTest, TheFirstSaveCreatesTheDataDirectory) {
  auto nested = dir_.path() / "a" / "b";
  ASSERT_TRUE(save_settings(nested, Settings{}));
  EXPECT_TRUE(load_settings(nested));
}

TEST(SettingsJsonTest, ValueFormsCarryTheSameMembers) {
  Settings s;
  s.pairing = Pairing{Connection{origin(), "orbits-pc", 50000, std::nullopt}, Uuid::new_v4()};
  s.maintenance = true;
  auto value = write_settings_value(s);
  // The value form must equal the parsed text form member for member.
  EXPECT_EQ(value, boost::json::parse(serialize_settings(s)));
  EXPECT_EQ(write_pairing_value(*s.pairing), boost::json::parse(serialize_pairing(*s.pairing)));

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_member(w, "id", "x");
  // Writes a "pairing" member into an object that is already open, after members the caller wrote.
  write_pairing_field(w, *s.pairing);
  w.end_object();
  EXPECT_EQ(out, R"({"id":"x","pairing":)" + serialize_pairing(*s.pairing) + "}");
  EXPECT_EQ(*read_pairing(serialize_pairing(*s.pairing)), *s.pairing);
  EXPECT_EQ(serialize_connection(s.pairing->connection),
            R"({"server":")" + origin() + R"(","host":"orbits-pc","port":50000,"adapter":null})");
}

TEST(SettingsJsonTest, ReadsTheCommandArgumentFromItsJsonValue) {
  auto request = read_save_connection(boost::json::parse(
      R"({"connection":{"server":" https://x ","host":" [::1] ","port":1,"adapter":null},"token":null,"z":1})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->connection, (Connection{" https://x ", " [::1] ", 1, std::nullopt}));
  EXPECT_FALSE(request->token);

  request = read_save_connection(boost::json::parse(R"({"connection":{"server":"s","host":"h","port":2},"token":""})"));
  ASSERT_TRUE(request);
  // An empty token string is kept as "", distinct from no token; a missing adapter is allowed.
  EXPECT_EQ(request->token, "");

  // Rejected: no connection, a negative or fractional port, a token that is not a string, and
  // values that are not objects.
  for (std::string_view bad : {R"({"token":"t"})", R"({"connection":{"server":"s","host":"h","port":-1}})",
                               R"({"connection":{"server":"s","host":"h","port":1.5}})",
                               R"({"connection":{"server":"s","host":"h","port":1},"token":5})", "[]", "null"})
    EXPECT_FALSE(read_save_connection(boost::json::parse(bad))) << bad;

  auto connection = read_connection_value(boost::json::parse(R"({"server":"s","host":"h","port":7,"adapter":"a"})"));
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->adapter, "a");
  // The adapter must be a string, null or absent; a number rejects the whole connection.
  EXPECT_FALSE(read_connection_value(boost::json::parse(R"({"server":"s","host":"h","port":7,"adapter":1})")));
}

}  // namespace
}  // namespace tessil
