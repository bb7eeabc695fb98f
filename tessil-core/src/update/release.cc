/*
 * Parses and ranks semantic versions, checks release identities, names installers, builds the
 * update HTTPS client and turns error chains into one user text. parse_semver only checks the text
 * and keeps views into it, so a SemVer must not outlive the string it was parsed from.
 * compare_semver then ranks two parsed values: core numbers first, then pre-release, then build
 * identifiers. Error chains are walked through TessilError sources first, then through the
 * external errors of the deepest one, and each cause is appended at most once.
 */
#include "update/release.h"

#include "service/http/client.h"
#include "base/version.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace tessil {
namespace {

// An identity whose version is longer than this is refused before it is parsed.
constexpr std::size_t kMaxVersionBytes = 64;
// A release's source commit must have exactly this many lower-case hex digits.
constexpr std::size_t kSourceShaLength = 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Always yields at least one part: an empty text gives one empty view and "1..2" gives "1", "",
// "2", so callers catch empty identifiers by checking each part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

struct SemVer {
  std::vector<std::string_view> core;  // three numbers
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

// Accepts "0" and "10" but not "01"; used for core numbers and for numeric pre-release
// identifiers.
bool numeric_without_leading_zero(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Build metadata is cut at the first '+' before the pre-release is cut at the first '-', so a '-'
// inside build metadata stays there: "1.2.3-rc.1+b-7" gives core 1,2,3, pre rc,1 and build b-7.
// Numeric build identifiers may keep leading zeros; pre-release ones may not.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = split_dots(text.substr(plus + 1));
    text = text.substr(0, plus);
    for (auto id : v.build) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    }
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    text = text.substr(0, dash);
    for (auto id : v.pre) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
      if (all_digits(id) && !numeric_without_leading_zero(id)) return std::nullopt;
    }
  }
  v.core = split_dots(text);
  if (v.core.size() != 3) return std::nullopt;
  for (auto n : v.core) {
    if (!numeric_without_leading_zero(n)) return std::nullopt;
  }
  return v;
}

// Decimal digit strings of any length, compared as numbers.
int compare_numbers(std::string_view a, std::string_view b) {
  // Leading zeros are dropped but one digit is kept, so "007" equals "7" and "0" stays "0". After
  // that, the longer string is the larger number ("10" > "9"), and numbers of any length compare
  // without conversion.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  // A numeric identifier ranks below an alphanumeric one; two alphanumeric ones compare bytewise
  // in ASCII order.
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifiers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_identifier(a[i], b[i])) return c;
  }
  // When one list is a prefix of the other, the longer ranks higher: "rc" < "rc.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compare_numbers(a.core[i], b.core[i])) return c;
  }
  // A pre-release is lower than the same version without one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // Build metadata is reached only when everything else is equal, and a version without it ranks
  // below one with it, so version_is_newer("1.0.0+b", "1.0.0") is true.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

void append_cause(std::string& text, std::string_view cause) {
  // Skips empty causes and any cause whose text already appears anywhere in the text built so far,
  // so a wrapper that repeats its cause's message adds nothing.
  if (!cause.empty() && text.find(cause) == std::string::npos) {
    text += "; caused by: ";
    text += cause;
  }
}

void append_external_chain(std::string& text, const ExternalError* external) {
  // Follows each source pointer until it is null.
  for (; external; external = external->source.get()) append_cause(text, external->message);
}

}  // namespace

std::string installer_file_name(const TessilReleaseIdentity& release) {
  return "quenda-tessil-" + release.version + "-linux-x64-setup.run";
}

TessilReleaseIdentity current_release_identity() {
  return {std::string(program_version()), std::string(program_source_sha())};
}

bool is_semantic_version(std::string_view text) { return parse_semver(text).has_value(); }

bool version_is_newer(std::string_view candidate, std::string_view running) {
  auto a = parse_semver(candidate);
  auto b = parse_semver(running);
  // If either side fails to parse, the answer is false, so an unparsable running version never
  // reports an update.
  return a && b && compare_semver(*a, *b) > 0;
}

bool is_valid_release_identity(const TessilReleaseIdentity& release) {
  // The length cap is checked first, so an overlong text is never parsed.
  if (release.version.size() > kMaxVersionBytes || !is_semantic_version(release.version)) return false;
  const std::string& sha = release.source_sha;
  return sha.size() == kSourceShaLength &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::string_view compiled_updater_public_key() { return TESSIL_UPDATER_PUBLIC_KEY; }

UpdateResult<std::shared_ptr<HttpClient>> build_update_client(boost::asio::any_io_executor executor,
                                                             const UpdateService& service) {
  // Only the service's two timeouts and its extra roots are set on the options.
  HttpClientOptions options;
  options.connect_timeout = service.connect_timeout;
  options.total_timeout = service.total_timeout;
  options.extra_root_pem = service.extra_root_pem;
  auto client = HttpClient::create(std::move(executor), std::move(options));
  // A creation failure becomes one user text that carries its whole cause chain.
  if (!client) return update_error(format_error_chain("Could not prepare secure update transport", client.error()));
  return *client;
}

std::string format_error_chain(std::string_view message, const TessilError& error) {
  std::string text(message);
  text += ": ";
  text += error.display();
  const TessilError* core = &error;
  // The loop leaves core at the deepest TessilError, and only that error's external chain is
  // appended.
  while (const TessilError* next = core->source_error()) {
    append_cause(text, next->display());
    core = next;
  }
  append_external_chain(text, core->external());
  return text;
}

std::string format_error_chain(std::string_view message, const ExternalError& error) {
  std::string text(message);
  text += ": ";
  text += error.message;
  append_external_chain(text, error.source.get());
  return text;
}

}  // namespace tessil
