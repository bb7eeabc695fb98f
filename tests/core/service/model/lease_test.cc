/*
 * Tests the lease, release identity, control response and desktop command documents. Each is
 * decoded from text or from an already parsed boost::json value, encoded back, and compared with
 * exact text or with a built value. Failing inputs are checked for their error kind and for the
 * exact message, including its line and column. kCommand is one full command object that later
 * tests edit by string replacement to make their faults. The local message helper prefers the
 * external error's message and falls back to the display text.
 */
#include "service/model/lease.h"

#include "service/json/document.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace tessil {
namespace {

std::string message(const TessilError& e) { return e.external() ? e.external()->message : e.display(); }

TEST(TessilConnectionLease, ReadsWithoutOptionalsAndWritesThemAsNull) {
  // The unknown member x is skipped, and the two optional members that are left out read as empty.
  auto lease = decode_document_as<TessilConnectionLease>(
      R"({"server_time":"2026-06-14T09:00:00Z","owner_id":"o","expires_at":"2026-06-14T09:01:00Z","x":[1]})");
  ASSERT_TRUE(lease) << message(lease.error());
  EXPECT_FALSE(lease->last_contact_at);
  EXPECT_FALSE(lease->version);
  // Encoding writes the members in a fixed order that differs from the input's, and writes the
  // empty optionals as null rather than leaving them out.
  EXPECT_EQ(encode_document(*lease),
            R"({"owner_id":"o","expires_at":"2026-06-14T09:01:00Z","server_time":"2026-06-14T09:00:00Z",)"
            R"("last_contact_at":null,"version":null})");

  // The aggregate order is owner, expiry, server time, last contact, version, as the encoded text
  // below confirms.
  TessilConnectionLease full{"o", "e", "s", "l", "1.35.2"};
  EXPECT_EQ(encode_document(full),
            R"({"owner_id":"o","expires_at":"e","server_time":"s","last_contact_at":"l","version":"1.35.2"})");
  // A full lease survives encode then decode unchanged.
  EXPECT_EQ(decode_document_as<TessilConnectionLease>(encode_document(full)).value(), full);
}

TEST(TessilConnectionLease, ReadFromAParsedValue) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Each case is a parsed value. A null or wrong-typed owner, an absent owner, a number as version
  // and any non-object must fail, while a null optional and the unknown member z are accepted.
  const Case cases[] = {
      {R"({"owner_id":"o","expires_at":"e","server_time":"s"})", true},
      {R"({"owner_id":"o","expires_at":"e","server_time":"s","last_contact_at":null,"version":"v","z":1})", true},
      {R"({"owner_id":null,"expires_at":"e","server_time":"s"})", false},
      {R"({"owner_id":7,"expires_at":"e","server_time":"s"})", false},
      {R"({"expires_at":"e","server_time":"s"})", false},
      {R"({"owner_id":"o","expires_at":"e","server_time":"s","version":1})", false},
      {R"(["o","e","s"])", false},
      {R"("o")", false},
  };
  for (const auto& c : cases) {
    auto lease = read_tessil_connection_lease(boost::json::parse(c.json));
    EXPECT_EQ(bool(lease), c.ok) << c.json;
    if (!lease) {
      // Every failure, whatever its cause, carries the Json kind.
      EXPECT_TRUE(lease.error().is(TessilError::Kind::Json));
    }
  }
  // Case 1 shows that the null last_contact_at becomes an empty optional while version keeps its
  // text.
  EXPECT_EQ(read_tessil_connection_lease(boost::json::parse(cases[1].json)).value(),
            (TessilConnectionLease{"o", "e", "s", std::nullopt, "v"}));
}

TEST(TessilConnectionLease, TextReaderRejectsWrongOwner) {
  // Both a null and a number owner go through the text reader, which must name the fault as a
  // wrong type.
  for (const char* owner : {"null", "7"}) {
    auto lease = decode_document_as<TessilConnectionLease>(std::string(R"({"owner_id":)") + owner +
                                                           R"(,"expires_at":"e","server_time":"s"})");
    ASSERT_FALSE(lease) << owner;
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(message(lease.error()).rfind("invalid type: ", 0), 0u) << message(lease.error());
  }
}

TEST(TessilReleaseIdentity, WritesVersionThenSourceSha) {
  TessilReleaseIdentity id{"1.35.2", "0123456789abcdef0123456789abcdef01234567"};
  EXPECT_EQ(encode_document(id), R"({"version":"1.35.2","source_sha":"0123456789abcdef0123456789abcdef01234567"})");
  // Starting with x checks that the writer appends to what the string already holds.
  std::string out = "x";
  write_tessil_release_identity(id, out);
  // The first 12 characters are the x, the brace, the 9-character quoted key and the colon, so
  // version is written first.
  EXPECT_EQ(out.substr(0, 12), "x{\"version\":");
}

TEST(TessilReleaseIdentity, OptionalReadsNullObjectOrFails) {
  struct Case {
    const char* json;
    bool ok;
    bool present;
  };
  // null reads as success with no value. An object needs both members as strings, and extra
  // members are skipped. A bare string or an array fails.
  const Case cases[] = {
      {"null", true, false},
      {R"({"version":"1","source_sha":"a","extra":true})", true, true},
      {R"({"version":"1"})", false, false},
      {R"("1.35.2")", false, false},
      {"[]", false, false},
      {R"({"version":1,"source_sha":"a"})", false, false},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    auto id = read_option_release_identity(r);
    ASSERT_EQ(bool(id), c.ok) << c.json;
    if (id) {
      EXPECT_EQ(id->has_value(), c.present) << c.json;
    }
  }
}

// A complete command; later tests cut or swap parts of it by string replacement.
const char* kCommand =
    R"({"request_id":"r","kind":"rollback","target":{"version":"1.35.1","source_sha":"b"},)"
    R"("expires_at":"2026-06-14T10:00:00Z","status":"acknowledged","collection_requested":true,"attempt_id":"a"})";

TEST(TessilControlResponse, ReadsOptionalMembersAsNone) {
  // A member left out and a member written as null both read as none.
  for (const char* text : {R"({"server_time":"t","event_protection":"clear"})",
                           R"({"server_time":"t","event_protection":"clear","available_release":null,"command":null})"}) {
    auto response = decode_document_as<TessilControlResponse>(text);
    ASSERT_TRUE(response) << message(response.error());
    EXPECT_FALSE(response->available_release);
    EXPECT_FALSE(response->command);
  }
  auto full = decode_document_as<TessilControlResponse>(
      std::string(R"({"server_time":"t","event_protection":"unknown","available_release":{"version":"1.36.0",)"
                  R"("source_sha":"c"},"command":)") +
      kCommand + "}\n");
  ASSERT_TRUE(full) << message(full.error());
  EXPECT_EQ(full->event_protection, EventProtection::Unknown);
  EXPECT_EQ(full->available_release, (TessilReleaseIdentity{"1.36.0", "c"}));
  ASSERT_TRUE(full->command);
  // The aggregate order is request id, kind, target, expiry, status, collection flag, attempt id.
  EXPECT_EQ(*full->command, (TessilDesktopCommand{"r", CommandKind::Rollback, {"1.35.1", "b"}, "2026-06-14T10:00:00Z",
                                                  CommandStatus::Acknowledged, true, "a"}));
}

struct Fault {
  const char* label;
  std::string text;
  std::string message;
};

TEST(TessilControlResponse, FaultsFailTheWholeDocument) {
  // Replaces the first occurrence of from in kCommand and wraps the command in an otherwise valid
  // response; from must occur in kCommand.
  auto command = [](std::string from, std::string to) {
    std::string text = kCommand;
    text.replace(text.find(from), from.size(), to);
    return R"({"server_time":"t","event_protection":"clear","command":)" + text + "}";
  };
  // In the first case, column 19 is the closing brace of the 19-character text, where the reader
  // learns the required member never came. Variant names are matched with case, so Protected is
  // refused.
  const Fault faults[] = {
      {"no event_protection", R"({"server_time":"t"})", "missing field `event_protection` at line 1 column 19"},
      {"capital P", R"({"server_time":"t","event_protection":"Protected"})",
       "unknown variant \"Protected\", expected one of `clear`, `protected`, `unknown` at line 1 column 39"},
      {"status outside the table", command("acknowledged", "done"),
       "unknown variant \"done\", expected one of `queued`, `acknowledged`, `completed`, `failed`, `expired` at "
       "line 1 column 185"},
      {"command without target", command(R"("target":{"version":"1.35.1","source_sha":"b"},)", ""),
       "missing field `target` at line 1 column 197"},
      {"release of the wrong type", R"({"server_time":"t","event_protection":"clear","available_release":"1.0"})",
       "invalid type: string, expected an object at line 1 column 67"},
  };
  for (const auto& f : faults) {
    auto response = decode_document_as<TessilControlResponse>(f.text);
    ASSERT_FALSE(response) << f.label;
    EXPECT_EQ(message(response.error()), f.message) << f.label;
  }
}

TEST(TessilDesktopCommand, OptionalMembersMayBeMissing) {
  std::string text = kCommand;
  // Swaps the collection flag and the attempt id for a null attempt id, so the flag is left out
  // entirely.
  text.replace(text.find(R"(,"collection_requested":true,"attempt_id":"a")"),
               std::string(R"(,"collection_requested":true,"attempt_id":"a")").size(), R"(,"attempt_id":null)");
  JsonReader r(text);
  TessilDesktopCommand command;
  // read_json fills an existing command from a reader and reports success as a boolean-testable
  // result.
  ASSERT_TRUE(read_json(r, command));
  EXPECT_FALSE(command.collection_requested);
  EXPECT_FALSE(command.attempt_id);
  EXPECT_EQ(command.status, CommandStatus::Acknowledged);
}

}  // namespace
}  // namespace tessil
