/*
 * Checks how TessilError renders itself, how error_chain_text walks wrapped causes, and how
 * wrapped errors are unwrapped and mapped to a QuendaUnavailableReason. It also pins
 * classify_conflict, which turns an HTTP 409 body into a ConflictCode.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

using K = QuendaUnavailableReason::Kind;

// The tag is printed as four lower-case hex digits, zero-padded, so 10 shows as 0x000a and 0xBEEF
// as 0xbeef, each beside the one expected tag.
TEST(TessilError, DisplayTexts) {
  EXPECT_EQ(TessilError::unsupported_orbits_tag(0x050E).display(),
            "unsupported Orbits native server header tag 0x050e (expected 0x050f)");
  EXPECT_EQ(TessilError::unsupported_orbits_tag(10).display(),
            "unsupported Orbits native server header tag 0x000a (expected 0x050f)");
  EXPECT_EQ(TessilError::unsupported_orbits_tag(0xBEEF).display(),
            "unsupported Orbits native server header tag 0xbeef (expected 0x050f)");
  EXPECT_EQ(TessilError::bound("HTTP response bytes").display(),
            "native safety bound exceeded: HTTP response bytes");
  EXPECT_EQ(TessilError::configuration("invalid API route").display(),
            "invalid Tessil configuration: invalid API route");
  EXPECT_EQ(TessilError::conflict(ConflictCode::LeaseExpired).display(),
            "The Tessil connection expired or changed. Refreshing the connection.");
}

TEST(TessilError, ResponseOverUnauthorizedChainAddsNothing) {
  // The inner unauthorized text comes first, then the status and body, so the chain text has no
  // further cause to add beyond display().
  auto e = TessilError::response(401, "denied", TessilError::unauthorized());
  EXPECT_EQ(e.display(), "Tessil token is invalid or revoked; HTTP 401 response: denied");
  EXPECT_EQ(error_chain_text(e), e.display());
}

TEST(TessilError, OperationOverServer) {
  auto e = operation_error("GET api/v1/tessil/config", TessilError::server(500));
  EXPECT_EQ(e.display(), "GET api/v1/tessil/config: Tessil server rejected request (HTTP 500)");
  EXPECT_EQ(error_chain_text(e), e.display());
}

// An empty cause text is skipped rather than printed as an empty clause, and each later distinct
// text is joined with "; caused by: ".
TEST(TessilError, ChainWalksPastEmptyAndRepeatedTexts) {
  ExternalError deepest{"connection reset", nullptr};
  ExternalError empty = ExternalError::wrap("", deepest);
  ExternalError top = ExternalError::wrap("error sending request", empty);
  // The operation prefix and the HTTP wrapper's own text lead, and the top external message
  // follows them in the same clause.
  auto e = operation_error("POST api/v1/tessil/snapshots", TessilError::http(top));
  EXPECT_EQ(error_chain_text(e),
            "POST api/v1/tessil/snapshots: Tessil HTTP request failed: error sending request"
            "; caused by: connection reset");

  // The Io text already quotes the I/O message; a text differing only in case is appended.
  auto io = TessilError::io(ExternalError::wrap("Broken pipe", ExternalError{"broken pipe", nullptr}));
  EXPECT_EQ(error_chain_text(io), "native transport failed: Broken pipe; caused by: broken pipe");
}

TEST(TessilError, InnermostAndUnavailableReason) {
  auto wrap = [](TessilError inner) {
    return operation_error("GET x", TessilError::response(409, "{}", std::move(inner)));
  };
  // innermost_error looks through both the operation layer and the 409 response layer to the
  // conflict they wrap.
  auto lease = wrap(TessilError::conflict(ConflictCode::LeaseExpired));
  EXPECT_EQ(innermost_error(lease).kind(), TessilError::Kind::Conflict);
  EXPECT_EQ(innermost_error(lease).conflict_code(), ConflictCode::LeaseExpired);
  auto http = TessilError::http({"x", nullptr});
  // An error with no inner cause is its own innermost error: the very same object, compared by
  // address.
  EXPECT_EQ(&innermost_error(http), &http);

  struct Case {
    TessilError error;
    QuendaUnavailableReason want;
  };
  // Only CollectorInUse gets a kind of its own, and other conflict codes become Conflict carrying
  // the code. Unauthorized maps to Unauthorized whether wrapped or not, and the server, transport,
  // JSON and timeout failures listed here all become Unavailable.
  const Case cases[] = {
      {wrap(TessilError::conflict(ConflictCode::CollectorInUse)), {K::CollectorInUse}},
      {wrap(TessilError::conflict(ConflictCode::ClockMismatch)), {K::Conflict, ConflictCode::ClockMismatch}},
      {TessilError::unauthorized(), {K::Unauthorized}},
      {wrap(TessilError::unauthorized()), {K::Unauthorized}},
      {TessilError::server(503), {K::Unavailable}},
      {http, {K::Unavailable}},
      {TessilError::json({"eof", nullptr}), {K::Unavailable}},
      {TessilError::timeout(), {K::Unavailable}},
  };
  for (const auto& c : cases) EXPECT_EQ(unavailable_reason(c.error), c.want) << c.error.developer();
}

TEST(ClassifyConflict, Bodies) {
  // A body that is not a JSON object, or whose code is not a string, classifies as Unknown. A
  // known code decides over the error text: the first coded case's text alone would give
  // ClockMismatch. An unknown code falls back to the text, and texts are matched as given, so a
  // changed first letter or a trailing space gives Unknown.
  const std::pair<const char*, ConflictCode> cases[] = {
      {"not json", ConflictCode::Unknown},
      {"", ConflictCode::Unknown},
      {"[]", ConflictCode::Unknown},
      {"{}", ConflictCode::Unknown},
      {R"({"code":7})", ConflictCode::Unknown},
      {R"({"code":"tessil_connection_in_use","error":"snapshot is stale or its clock is ahead"})",
       ConflictCode::CollectorInUse},
      {R"({"code":"other","error":"native run date is unknown"})", ConflictCode::SourceMismatch},
      {R"({"error":"another collector holds this tessil lease"})", ConflictCode::CollectorInUse},
      {R"({"error":"collector lease expired or belongs to another collector; read configuration first"})",
       ConflictCode::LeaseExpired},
      {R"({"error":"snapshot sequence or observation time is stale"})", ConflictCode::StaleSnapshot},
      {R"({"error":"snapshot is stale or its clock is ahead"})", ConflictCode::ClockMismatch},
      {R"({"error":"The Tessil event scope changed"})", ConflictCode::Unknown},
      {R"({"error":"the Tessil event scope changed "})", ConflictCode::Unknown},
      {R"({"error":"the Tessil event is unavailable"})", ConflictCode::SourceMismatch},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(classify_conflict(body), want) << body;
}

}  // namespace
}  // namespace tessil
