/*
 * Tests the collector's configuration checks: validate_token's rules for the API token,
 * build_collector_config's rules for the server origin and the Orbits endpoint, and the defaults
 * it fills. Failures are compared by error kind and by exact display text against the four
 * messages declared first. Each table case runs on its own under a trace naming it.
 */
#include "service/collector_config.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

constexpr std::string_view kTokenText = "invalid Tessil configuration: token must be nonempty and bounded";
constexpr std::string_view kUrlText = "invalid Tessil configuration: invalid server URL";
constexpr std::string_view kOriginText =
    "invalid Tessil configuration: server must be an HTTPS origin (loopback HTTP is allowed)";
constexpr std::string_view kOrbitsText = "invalid Tessil configuration: Orbits host and port required";

// Concatenates the piece the given number of times, to build tokens at and just over the byte
// limit.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ValidateToken, Cases) {
  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
  // The limit is 4096 bytes of UTF-8, not characters: 2048 two-byte characters fill it exactly. A
  // token needs something besides white space, Unicode spaces included, though spaces may surround
  // it or sit inside; C0 controls, DEL and C1 controls such as U+0085 and U+009F are refused while
  // U+00A0 is not, and the bytes must be well-formed UTF-8 with no encoded surrogate.
  const Case cases[] = {
      {"4096 ASCII bytes", repeat("a", 4096), true},
      {"4097 ASCII bytes", repeat("a", 4097), false},
      {"2048 two-byte characters", repeat("\u00E9", 2048), true},
      {"one byte over in two-byte characters", repeat("\u00E9", 2048) + "a", false},
      {"64 character token", repeat("Qx7", 21) + "z", true},
      {"empty", "", false},
      {"blanks only", "    ", false},
      {"Unicode white space only", "\u00A0\u2003\u3000\u205F", false},
      {"blanks around letters", "  tok en  ", true},
      {"ideographic space around letters", "\u3000token\u3000", true},
      {"no-break space inside", "tok\u00A0en", true},
      {"tab", "tok\ten", false},
      {"trailing line feed", "token\n", false},
      {"trailing CR LF", "token\r\n", false},
      {"NUL", std::string("tok\0en", 6), false},
      {"U+001F", "tok\x1F" "en", false},
      {"DEL", "tok\x7F" "en", false},
      {"U+0085", "token\u0085", false},
      {"U+009F", "\u009Ftoken", false},
      {"U+00A0 is no control", "token\u00A0", true},
      {"malformed UTF-8", "tok\xFF" "en", false},
      {"cut UTF-8 sequence", "token\xE2\x82", false},
      {"encoded surrogate", "tok\xED\xA0\x80" "en", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_token(c.token);
    ASSERT_EQ(result.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*result, c.token);  // returned unchanged, blanks included
    } else {
      EXPECT_EQ(result.error().kind(), TessilError::Kind::Configuration);
      // Every rejection carries the same message, whichever rule failed.
      EXPECT_EQ(result.error().display(), kTokenText);
    }
  }
}

TEST(BuildCollectorConfig, ServerAndOrbitsRules) {
  struct Case {
    std::string server;
    std::string orbits_host;
    std::uint16_t orbits_port;
    std::string_view want;  // the stored origin, or the error text
  };
  const Case cases[] = {
      {"https://quenda.example", "orbits", 50000, "https://quenda.example/"},
      {"https://quenda.example/", "orbits", 50000, "https://quenda.example/"},
      {"  https://quenda.example/  ", "orbits", 50000, "https://quenda.example/"},
      {"https://quenda.example:8443", "orbits", 50000, "https://quenda.example:8443/"},
      {"https://quenda.example:443/", "orbits", 50000, "https://quenda.example/"},
      {"HTTPS://Quenda.EXAMPLE", "orbits", 50000, "https://quenda.example/"},
      {"https://quenda.example/api", "orbits", 50000, kOriginText},
      {"https://quenda.example/api/", "orbits", 50000, kOriginText},
      {"https://quenda.example//", "orbits", 50000, kOriginText},
      {"https://user@quenda.example/", "orbits", 50000, kOriginText},
      {"https://:secret@quenda.example/", "orbits", 50000, kOriginText},
      {"https://quenda.example/?", "orbits", 50000, kOriginText},
      {"https://quenda.example/?a=1", "orbits", 50000, kOriginText},
      {"https://quenda.example/#", "orbits", 50000, kOriginText},
      {"https://quenda.example/#top", "orbits", 50000, kOriginText},
      {"http://localhost", "orbits", 50000, "http://localhost/"},
      {"http://LOCALHOST:3000/", "orbits", 50000, "http://localhost:3000/"},
      {"http://127.0.0.1:8080", "orbits", 50000, "http://127.0.0.1:8080/"},
      {"http://[::1]/", "orbits", 50000, "http://[::1]/"},
      {"http://[0:0::1]:8080/", "orbits", 50000, "http://[::1]:8080/"},
      {"http://quenda.example/", "orbits", 50000, kOriginText},
      {"http://127.0.0.2/", "orbits", 50000, kOriginText},
      {"http://localhost.quenda.example/", "orbits", 50000, kOriginText},
      {"http://localhost/api", "orbits", 50000, kOriginText},
      {"ftp://quenda.example/", "orbits", 50000, kOriginText},
      {"wss://quenda.example/", "orbits", 50000, kOriginText},
      {"file:///srv/quenda", "orbits", 50000, kOriginText},
      {"quenda:example", "orbits", 50000, kOriginText},
      {"quenda.example", "orbits", 50000, kUrlText},
      {"/api", "orbits", 50000, kUrlText},
      {"", "orbits", 50000, kUrlText},
      {"https://", "orbits", 50000, kUrlText},
      {"https:///", "orbits", 50000, kUrlText},
      {"https://quenda example/", "orbits", 50000, kUrlText},
      {"https://quenda.example:65536/", "orbits", 50000, kUrlText},
      {"ftp://", "orbits", 50000, kUrlText},
      {"https://quenda.example/", "orbits", 0, kOrbitsText},
      {"https://quenda.example/", "", 50000, kOrbitsText},
      {"https://quenda.example/", "  \t ", 50000, kOrbitsText},
      {"https://quenda.example/", "\u3000", 50000, kOrbitsText},
      {"http://quenda.example/", "", 0, kOriginText},
      {"not a url", "", 0, kUrlText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " | " + c.orbits_host + " | " + std::to_string(c.orbits_port));
    // A fixed token keeps the outcome down to the server and Orbits inputs.
    auto config = build_collector_config(c.server, "token", c.orbits_host, c.orbits_port);
    if (config) {
      EXPECT_EQ(config->server.href(), c.want);
      // Every accepted origin ends at the root path.
      EXPECT_EQ(config->server.path(), "/");
    } else {
      EXPECT_EQ(config.error().kind(), TessilError::Kind::Configuration);
      EXPECT_EQ(config.error().display(), c.want);
    }
  }
}

TEST(BuildCollectorConfig, KeepsInputsAndFillsDefaults) {
  // The token is not checked here; the Orbits host keeps its blanks.
  auto config = build_collector_config("https://quenda.example:8443", " raw\ttoken ", "  orbits.local  ", 50000);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->server.host(), "quenda.example");
  EXPECT_EQ(config->server.port(), 8443);
  EXPECT_EQ(config->token, " raw\ttoken ");
  EXPECT_EQ(config->orbits_host, "  orbits.local  ");
  EXPECT_EQ(config->orbits_port, 50000);
  // Settings build_collector_config is not given stay unset or empty.
  EXPECT_FALSE(config->local_adapter.has_value());
  EXPECT_TRUE(config->run_ids.empty());
  EXPECT_FALSE(config->poll_interval.has_value());
  // Native framing limits default to 32 MiB in total (33'554'432 = 32 × 1'048'576 bytes), 1'000
  // frames and 16 MiB per payload, with a 30 s window and a 5 s I/O timeout.
  EXPECT_EQ(config->native_bounds.total_bytes, 33'554'432u);
  EXPECT_EQ(config->native_bounds.total_frames, 1'000u);
  EXPECT_EQ(config->native_bounds.max_payload, 16'777'216u);
  EXPECT_EQ(config->native_bounds.window, std::chrono::seconds(30));
  EXPECT_EQ(config->native_bounds.io_timeout, std::chrono::seconds(5));

  // Routes join below the origin.
  auto joined = config->server.join("api/v1/tessil/config?collector_id=0b0c6a6e-6f1e-4c1e-9d7c-0e0d0e0f0a0b");
  // A relative route with a query resolves below the stored origin, keeping port 8443.
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->href(),
            "https://quenda.example:8443/api/v1/tessil/config?collector_id=0b0c6a6e-6f1e-4c1e-9d7c-0e0d0e0f0a0b");
}

}  // namespace
}  // namespace tessil
