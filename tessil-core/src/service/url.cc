/*
 * Parses and serialises absolute http and https URLs with a byte-by-byte state machine modelled on
 * the URL Standard. Url::parse trims and cleans the input, then UrlParser steps through it, moving
 * its position p_ back to re-read a byte or forward to skip one as the state changes. Text for the
 * component being read builds up in buffer_ and is then written into the Url's fields. Path
 * segments are collected in a separate list and joined at the end, and serialize builds href_ from
 * the finished fields. Relative input borrows scheme, authority, path and query from a base Url,
 * and host text goes to url_host::parse.
 */
#include "service/url.h"

#include "service/url_host.h"
#include "base/utf8.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <vector>

namespace tessil {

namespace {

// A set of ASCII characters that are written percent-encoded; every byte of
// a non-ASCII character is always encoded.
class EncodeSet {
 public:
  // Copies base's bits when given, then adds each character of extra, so each set contains its
  // base: kUserinfoSet holds kPathSet, which holds kQuerySet.
  constexpr EncodeSet(std::string_view extra, const EncodeSet* base = nullptr) {
    if (base) {
      bits_[0] = base->bits_[0];
      bits_[1] = base->bits_[1];
    }
    for (char c : extra) set(static_cast<unsigned char>(c));
  }
  constexpr bool contains(unsigned char c) const {
    // Bytes below 0x20 and above 0x7E are always in the set, whatever the bits say. This covers
    // DEL and every byte of a multi-byte UTF-8 sequence.
    return c < 0x20 || c > 0x7E || ((bits_[c / 64] >> (c % 64)) & 1);
  }

 private:
  // Bit c % 64 of word c / 64 marks ASCII character c; for example '?' (63) is bit 63 of word 0.
  constexpr void set(unsigned char c) { bits_[c / 64] |= std::uint64_t{1} << (c % 64); }
  std::uint64_t bits_[2] = {0, 0};
};

constexpr EncodeSet kFragmentSet{" \"<>`"};
constexpr EncodeSet kQuerySet{" \"#<>"};
// Adds the apostrophe to the query set; query() applies this set, as only http and https get this
// far.
constexpr EncodeSet kSpecialQuerySet{"'", &kQuerySet};
constexpr EncodeSet kPathSet{"?^`{}", &kQuerySet};
constexpr EncodeSet kUserinfoSet{"/:;=@[\\]|", &kPathSet};

// Appends bytes to out, writing each byte in the set as '%' and two uppercase hex digits; a space
// becomes %20.
void percent_encode_into(std::string& out, std::string_view bytes, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (set.contains(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// A dot in a dot segment may also be written %2e in either case, so "%2E%2e" counts as a double
// dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// scheme() fails on any scheme that has no default port here, so this table also decides which
// schemes parse.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// The input as the parser reads it: valid UTF-8, without leading and trailing
// C0 controls and spaces, and without any tab or line break.
std::string preprocess(std::string_view input) {
  // Every byte up to 0x20 counts, so leading and trailing spaces and all C0 controls are trimmed.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out = to_valid_utf8(input);
  // Tabs and line breaks are dropped anywhere, even inside a component.
  std::erase_if(out, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return out;
}

// Splits a serialised path at '/', skipping the leading slash: "/a/b" gives ["a", "b"], "/" one
// empty segment, and an empty path none.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  path.remove_prefix(1);
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    // A trailing slash yields a final empty segment, so "/a/" gives ["a", ""].
    segments.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

}  // namespace

// The URL Standard's state machine, restricted to the special schemes http and https.
class UrlParser {
 public:
  // base_ is only pointed to, so the base Url must outlive the parser.
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // Feeds each byte, then kEof, to step; a state that rewinds p_ makes the same byte be read
  // again. The parse fails as soon as any step returns false.
  std::optional<Url> run() {
    for (;;) {
      // Bytes are widened through unsigned char, so a 0xFF byte is 255 and never equals kEof (-1).
      const int c = p_ < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p_)]) : kEof;
      if (!step(c)) return std::nullopt;
      // The loop stops only if p_ is still at the end after a step, so a state that rewinds on
      // kEof gets kEof again and every pending state finishes.
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    // Each collected segment gets a leading '/', so ["a", ""] becomes "/a/".
    url_.path_.clear();
    for (const auto& segment : path_) url_.path_ += '/' + segment;
    url_.serialize();
    return std::move(url_);
  }

 private:
  static constexpr int kEof = -1;

  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Relative,
    RelativeSlash,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
  };

  bool remaining_starts_with(char c) const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() && in_[next] == c;
  }

  static bool ends_component(int c) { return c == kEof || c == '/' || c == '?' || c == '#' || c == '\\'; }

  bool step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme();
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return true;
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) ++p_;
        else --p_;
        return true;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return true;
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::PathStart:
        state_ = State::Path;
        if (c != '/' && c != '\\') --p_;
        return true;
      case State::Path: return path(c);
      case State::Query: return query(c);
      case State::Fragment:
        // Each fragment byte is encoded as it arrives, so nothing is buffered in this state.
        if (c != kEof) percent_encode_into(*url_.fragment_, std::string_view(&in_[static_cast<std::size_t>(p_)], 1), kFragmentSet);
        return true;
    }
    return false;
  }

  bool scheme_start(int c) {
    if (c != kEof && is_alpha(static_cast<char>(c))) {
      buffer_ += to_lower(static_cast<char>(c));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      // The first byte is read again in NoScheme, which needs a base.
      --p_;
    }
    return true;
  }

  bool scheme(int c) {
    if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
      buffer_ += to_lower(static_cast<char>(c));
      return true;
    }
    if (c == ':') {
      // Any other scheme fails the whole parse, even with a base, so a relative reference such as
      // "a:b" fails too.
      if (!default_port(buffer_)) return false;  // only http and https are supported
      url_.scheme_ = std::move(buffer_);
      buffer_.clear();
      // Only a base with the same scheme lets the input be read as relative.
      state_ = base_ && base_->scheme_ == url_.scheme_ ? State::SpecialRelativeOrAuthority
                                                       : State::SpecialAuthoritySlashes;
      return true;
    }
    buffer_.clear();
    state_ = State::NoScheme;
    // After the loop's increment, p_ is 0, and the input is read again from the start as input
    // without a scheme.
    p_ = -1;  // start over from the first code point
    return true;
  }

  bool no_scheme() {
    // Without a base, input without a valid scheme cannot be resolved.
    if (!base_) return false;
    state_ = State::Relative;
    --p_;
    return true;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // The first byte after the scheme decides how much of base is kept. A slash starts a new
  // authority or an absolute path, and '?' keeps base's path with a new query. '#' keeps path and
  // query, and anything else drops base's last segment and adds the input. Empty input keeps
  // everything but the fragment.
  bool relative(int c) {
    url_.scheme_ = base_->scheme_;
    if (c == '/' || c == '\\') {
      state_ = State::RelativeSlash;
      return true;
    }
    copy_authority_from_base();
    path_ = path_segments(base_->path_);
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.query_.reset();
      // Base path "/a/b" gives ["a", "b"]; dropping "b" makes input "c" resolve to "/a/c".
      shorten_path();
      state_ = State::Path;
      --p_;
    }
    return true;
  }

  bool relative_slash(int c) {
    if (c == '/' || c == '\\') {
      // Two slashes mean a new authority. One slash keeps base's authority and starts an empty
      // path, with that slash already read.
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else {
      copy_authority_from_base();
      state_ = State::Path;
      --p_;
    }
    return true;
  }

  bool authority(int c) {
    if (c == '@') {
      // A second '@' shows that the earlier one was part of the userinfo, so it goes back in as
      // %40: "a@b@h" gives username "a%40b" and host h.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      // Only the first ':' in the whole userinfo switches output to the password and is dropped;
      // later colons are encoded.
      for (std::size_t i = 0; i < buffer_.size(); ++i) {
        if (buffer_[i] == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_into(password_token_seen_ ? url_.password_ : url_.username_,
                            std::string_view(buffer_).substr(i, 1), kUserinfoSet);
      }
      buffer_.clear();
    } else if (ends_component(c)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // Rewinds to the start of the text after the last '@', or of the whole authority, so Host
      // parses it again; the +1 cancels the loop's increment.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool host(int c) {
    // A colon inside brackets belongs to an IPv6 address, not to a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      if (!take_host()) return false;
      state_ = State::Port;
    } else if (ends_component(c)) {
      // The byte that ended the host is left for PathStart to read.
      --p_;
      if (buffer_.empty()) return false;
      if (!take_host()) return false;
      state_ = State::PathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool take_host() {
    // Host text still holds any percent-escapes; url_host::parse decodes, maps and checks it.
    auto host = url_host::parse(buffer_);
    if (!host) return false;
    url_.host_ = std::move(*host);
    buffer_.clear();
    return true;
  }

  bool port(int c) {
    if (c != kEof && is_digit(static_cast<char>(c))) {
      // Leading zeros are allowed, so only the value is bounded.
      port_value_ = std::min<std::uint32_t>(port_value_ * 10 + static_cast<std::uint32_t>(c - '0'), 0x10000);
      port_digits_ = true;
      return true;
    }
    if (!ends_component(c)) return false;
    if (port_digits_) {
      if (port_value_ > 0xFFFF) return false;
      const auto value = static_cast<std::uint16_t>(port_value_);
      if (value == default_port(url_.scheme_)) url_.port_.reset();
      else url_.port_ = value;
    }
    state_ = State::PathStart;
    --p_;
    return true;
  }

  void shorten_path() {
    // Popping from an empty path does nothing, so ".." cannot climb above the root.
    if (!path_.empty()) path_.pop_back();
  }

  bool path(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = c == '/' || c == '\\';
      // A dot segment at the end of the path leaves an empty segment, so a trailing slash stays:
      // "/a/b/.." becomes "/a/" and "/a/." becomes "/a/".
      if (is_double_dot(buffer_)) {
        shorten_path();
        if (!slash) path_.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!slash) path_.emplace_back();
      } else {
        // Every other segment is kept, empty ones included, so "/a//b" keeps its double slash.
        path_.push_back(std::move(buffer_));
      }
      buffer_.clear();
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
    } else {
      // Bytes are encoded into buffer_ as they arrive, so the dot checks see the encoded form; '%'
      // is not in kPathSet, so existing escapes pass as they are.
      percent_encode_into(buffer_, std::string_view(&in_[static_cast<std::size_t>(p_)], 1), kPathSet);
    }
    return true;
  }

  bool query(int c) {
    if (c == '#' || c == kEof) {
      // The query is buffered raw and encoded in one pass when it ends, unlike the path and the
      // fragment.
      percent_encode_into(*url_.query_, buffer_, kSpecialQuerySet);
      buffer_.clear();
      if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  // Segments without slashes; run joins them into url_.path_ at the end.
  std::vector<std::string> path_;
  State state_ = State::SchemeStart;
  // Signed, because rewinding at position 0 or restarting sets it to -1 before the loop's
  // increment.
  std::ptrdiff_t p_ = 0;
  // Holds the scheme, userinfo, host, path segment or query text being built, depending on the
  // state.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  // Port digits read so far, saturated; port_digits_ tells an empty port from port 0.
  std::uint32_t port_value_ = 0;
  bool port_digits_ = false;
};

// Each call builds a new parser, so no state carries over between parses.
std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(preprocess(input), base).run();
}

// An absolute reference with a different scheme ignores this URL altogether.
std::optional<Url> Url::join(std::string_view reference) const { return parse(reference, this); }

std::uint16_t Url::port_or_known_default() const {
  // A port is absent when it equals the scheme's default, so this returns 80 or 443 in that case.
  return port_ ? *port_ : default_port(scheme_).value_or(0);
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

void Url::serialize() {
  href_ = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    href_ += username_;
    if (!password_.empty()) href_ += ':' + password_;
    href_ += '@';
  }
  href_ += host_;
  if (port_) href_ += ':' + std::to_string(*port_);
  href_ += path_;
  if (query_) href_ += '?' + *query_;
  if (fragment_) href_ += '#' + *fragment_;
}

}  // namespace tessil
