#include "service/url.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tessil {
namespace {

boost::json::array load_table(const char* name) {
  std::ifstream file(std::string(TESSIL_TESTDATA_DIR "/wpt-url/") + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str()).as_array();
}

std::string text_of(const boost::json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}

bool starts_with_http_scheme(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  auto lower = [](std::string_view t) {
    std::string out(t.substr(0, 6));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string head = lower(s);
  return head.starts_with("http:") || head.starts_with("https:");
}

// Parses a case's input the way the table means it. A base of another scheme
// cannot be parsed here; an absolute http input does not depend on it.
std::optional<Url> parse_case(const boost::json::object& c) {
  const std::string input = text_of(c, "input");
  if (!c.contains("base") || c.at("base").is_null()) return Url::parse(input);
  auto base = Url::parse(text_of(c, "base"));
  return Url::parse(input, base ? &*base : nullptr);
}

// Hosts that libidn2 2.3.3 refuses although the URL Standard's UTS #46 accepts
// them: it applies IDNA2008's ban on symbols and punctuation (U+2603, U+2665,
// U+2020, U+2027) and its Unicode 11 tables lack later mappings and ignored
// code points (U+04C0, U+2183, U+2F868, U+180E, U+206B). Refusing such a host
// is the safe way to differ; giving another host would not be.
const std::set<std::string> kIdnaDifferences = {
    "https://%e2%98%83",
    "a\u2020--",
    "-\u2020",
    "x01234567890123456789012345678901234567890123456789012345678901\u2020",
    "www.lookout\u2027net",
    "look\u180Eout.net",
    "look\u206Bout.net",
    "\u2665.net",
    "\u04C0.com",
    "\U0002F868.com",
    "\u2183.com",
};

// A case on the list above must still fail rather than give another result.
bool known_difference(const std::string& input, const std::optional<Url>& url) {
  return kIdnaDifferences.count(input) && !url;
}

TEST(UrlWpt, HttpCasesMatchEveryPart) {
  int run = 0, differing = 0;
  for (const auto& value : load_table("urltestdata.json")) {
    if (!value.is_object()) continue;
    const auto& c = value.as_object();
    if (c.contains("failure")) continue;
    const std::string protocol = text_of(c, "protocol");
    if (protocol != "http:" && protocol != "https:") continue;
    const std::string input = text_of(c, "input");
    ++run;
    SCOPED_TRACE("input: " + input);
    auto url = parse_case(c);
    if (known_difference(input, url)) {
      ++differing;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "does not parse";
      continue;
    }
    EXPECT_EQ(url->href(), text_of(c, "href"));
    EXPECT_EQ(std::string(url->scheme()) + ":", protocol);
    EXPECT_EQ(url->username(), text_of(c, "username"));
    EXPECT_EQ(url->password(), text_of(c, "password"));
    const std::string port = url->port() ? std::to_string(*url->port()) : "";
    EXPECT_EQ(url->host(), text_of(c, "hostname"));
    EXPECT_EQ(std::string(url->host()) + (port.empty() ? "" : ":" + port), text_of(c, "host"));
    EXPECT_EQ(port, text_of(c, "port"));
    EXPECT_EQ(url->path(), text_of(c, "pathname"));
    const auto query = url->query().value_or("");
    EXPECT_EQ(query.empty() ? "" : "?" + std::string(query), text_of(c, "search"));
    const auto fragment = url->fragment().value_or("");
    EXPECT_EQ(fragment.empty() ? "" : "#" + std::string(fragment), text_of(c, "hash"));
    // A parsed URL reads back as itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
  std::cout << "[          ] http and https cases run: " << run << ", known libidn2 differences: " << differing
            << "\n";
  EXPECT_GT(run, 200);
}

TEST(UrlWpt, HttpFailuresFail) {
  int run = 0;
  for (const auto& value : load_table("urltestdata.json")) {
    if (!value.is_object()) continue;
    const auto& c = value.as_object();
    if (!c.contains("failure")) continue;
    const std::string input = text_of(c, "input");
    const bool http_base = c.contains("base") && c.at("base").is_string() &&
                           starts_with_http_scheme(c.at("base").as_string());
    if (!starts_with_http_scheme(input) && !http_base) continue;
    ++run;
    auto url = parse_case(c);
    EXPECT_FALSE(url.has_value()) << "input: " << input << " parsed as " << url->href();
  }
  std::cout << "[          ] failure cases run: " << run << "\n";
  EXPECT_GT(run, 150);
}

TEST(UrlWpt, DomainToAsciiInHttpUrls) {
  int run = 0, differing = 0;
  for (const auto& value : load_table("toascii.json")) {
    if (!value.is_object()) continue;
    const auto& c = value.as_object();
    const std::string input = text_of(c, "input");
    ++run;
    auto url = Url::parse("https://" + input + "/x");
    if (known_difference(input, url)) {
      ++differing;
      continue;
    }
    if (c.at("output").is_null()) {
      EXPECT_FALSE(url.has_value()) << "input: " << input << " parsed as " << url->href();
    } else {
      if (!url) {
        ADD_FAILURE() << "input: " << input << " does not parse";
        continue;
      }
      EXPECT_EQ(url->host(), text_of(c, "output")) << "input: " << input;
      EXPECT_EQ(url->path(), "/x") << "input: " << input;
    }
  }
  std::cout << "[          ] toascii cases run: " << run << ", known libidn2 differences: " << differing << "\n";
}

TEST(Url, PartsAndDefaults) {
  auto url = Url::parse("HTTPS://User:Pa%20ss@Quenda.EXAMPLE:8443/a/./b/../c?x=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://User:Pa%20ss@quenda.example:8443/a/c?x=1#top");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pa%20ss");
  EXPECT_EQ(url->host(), "quenda.example");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_known_default(), 8443);
  EXPECT_EQ(url->path(), "/a/c");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");

  struct Case {
    const char* input;
    std::uint16_t port;
    std::optional<std::string_view> query, fragment;
  };
  const Case cases[] = {
      {"http://h", 80, std::nullopt, std::nullopt},
      {"http://h:80/", 80, std::nullopt, std::nullopt},
      {"https://h:443/?", 443, "", std::nullopt},
      {"https://h/#", 443, std::nullopt, ""},
      {"http://h:00000000000000000000443/?#", 443, "", ""},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_FALSE(u->port() && *u->port() != 443) << c.input;
    EXPECT_EQ(u->port_or_known_default(), c.port) << c.input;
    EXPECT_EQ(u->path(), "/") << c.input;
    EXPECT_EQ(u->query(), c.query) << c.input;
    EXPECT_EQ(u->fragment(), c.fragment) << c.input;
  }
}

TEST(Url, OnlyHttpAndHttpsParse) {
  for (const char* input : {"ftp://h/", "ws://h/", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.example",
                            "data:text/plain,x", "h/x", "", "http://", "https://:443/", "http://h:65536/",
                            "http://h:99999999999999999999/", "http://a%00b/", "http://a b/", "http://[::1/"}) {
    EXPECT_FALSE(Url::parse(input).has_value()) << input;
  }
}

TEST(Url, JoinResolvesReferences) {
  auto origin = Url::parse("https://quenda.example:8443/");
  ASSERT_TRUE(origin.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"api/v1/tessil/config?collector_id=0b0c6a6e-6f1e-4c1e-9d7c-0e0d0e0f0a0b",
       "https://quenda.example:8443/api/v1/tessil/config?collector_id=0b0c6a6e-6f1e-4c1e-9d7c-0e0d0e0f0a0b"},
      {"api/v1/tessil/lease?collector_id=x", "https://quenda.example:8443/api/v1/tessil/lease?collector_id=x"},
      {"../../api/x", "https://quenda.example:8443/api/x"},
      {"a/%2e%2E/b", "https://quenda.example:8443/b"},
      {"?q", "https://quenda.example:8443/?q"},
      {"#f", "https://quenda.example:8443/#f"},
      {"", "https://quenda.example:8443/"},
      {"//other.example/x", "https://other.example/x"},
      {"\\\\other.example\\x", "https://other.example/x"},
      {"http:rel", "http://rel/"},
      {"https:rel", "https://quenda.example:8443/rel"},
      {" \t api/\nx\r ", "https://quenda.example:8443/api/x"},
      {"a b<>\"`{}^", "https://quenda.example:8443/a%20b%3C%3E%22%60%7B%7D%5E"},
      {"?a b'\"#c d`", "https://quenda.example:8443/?a%20b%27%22#c%20d%60"},
  };
  for (const auto& [reference, want] : cases) {
    auto joined = origin->join(reference);
    ASSERT_TRUE(joined.has_value()) << reference;
    EXPECT_EQ(joined->href(), want) << reference;
  }
  for (const char* reference : {"ftp://x/", "//", "//user@/", "http://[::1]:x/"}) {
    EXPECT_FALSE(origin->join(reference).has_value()) << reference;
  }
  auto with_query = Url::parse("http://h/a/b?q#f");
  ASSERT_TRUE(with_query.has_value());
  EXPECT_EQ(with_query->join("")->href(), "http://h/a/b?q");
  EXPECT_EQ(with_query->join("c")->href(), "http://h/a/c");
}

TEST(Url, HostForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://%51uenda.example/", "quenda.example"},
      {"http://xn--BCHER-kva.example/", "xn--bcher-kva.example"},
      {"http://B\u00FCcher.example/", "xn--bcher-kva.example"},
      {"http://\uFF42\uFF55\u3002example/", "bu.example"},
      // Hyphen rules are off for URLs even where the label needs mapping.
      {"http://-\u00DF.example/", "xn----qfa.example"},
      {"http://a\u00DF--.example/", "xn--a---5ka.example"},
      {"http://\u1E9E.example/", "xn--zca.example"},
  };
  for (const auto& [input, want] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->host(), want) << input;
  }
  for (const char* input : {"http://4294967296/", "http://1.2.3.4.5/", "http://0x100.1.1.1/", "http://[1::2::3]/",
                            "http://[::1.2.3]/", "http://%zz%/", "http://xn--a.\u00DF/", "http://a.b.09/",
                            "http://\u00AD/", "http://x%EF%BF%BD.example/"}) {
    EXPECT_FALSE(Url::parse(input).has_value()) << input;
  }
}

TEST(Url, MalformedUtf8ReadsAsReplacementCharacters) {
  using namespace std::string_view_literals;
  auto url = Url::parse("http://h/a\xC3\x28\xE2\x82?\xF0\x9F\x98#\xFF"sv);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://h/a%EF%BF%BD(%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(Url::parse("http://h\xC3/"sv).has_value());
}

// Every URL the parser gives must read back as itself: a second parse (as the
// request function does when it joins a route) must not move the host, path or query.
TEST(Url, SerializedFormIsStable) {
  static constexpr std::string_view kPieces[] = {
      "http:", "https:", "//", "/", "\\", "@", ":", "?", "#", ".", "..", "%2e", "%", "%41", "%zz", "[", "]",
      "::", "1", "0x", "255", "08", "a", "Xn--", "-", " ", "\t", "\x01", "\xC3\xA9", "\xEF\xBC\x8E",
      "\xE2\x80\x8D", "\xFF", "^", "'", "\"", "80", "443", "65535", "99999"};
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  auto base = Url::parse("https://base.example/a/b?q#f");
  ASSERT_TRUE(base.has_value());
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input = round % 2 ? "http://" : "";
    for (std::uint32_t n = next() % 12; n > 0; --n) input += kPieces[next() % std::size(kPieces)];
    for (const Url* against : {static_cast<const Url*>(nullptr), static_cast<const Url*>(&*base)}) {
      auto url = Url::parse(input, against);
      if (!url) continue;
      ++parsed;
      auto again = Url::parse(url->href());
      ASSERT_TRUE(again.has_value()) << testing::PrintToString(input) << " gave " << url->href();
      ASSERT_EQ(again->href(), url->href()) << testing::PrintToString(input);
      ASSERT_FALSE(url->host().empty()) << testing::PrintToString(input);
    }
  }
  std::cout << "[          ] random inputs that parsed: " << parsed << "\n";
  EXPECT_GT(parsed, 5000);
}

}  // namespace
}  // namespace tessil
