/*
 * Turns the host text of a URL into a bracketed IPv6 address, a dotted-decimal IPv4 address or a
 * lowercase ASCII domain. parse picks IPv6 by the leading bracket. Otherwise it percent-decodes
 * the text, repairs it to UTF-8 and converts it with domain_to_ascii, then reads a domain whose
 * last label looks numeric as IPv4. domain_to_ascii only lowercases plain ASCII domains. Other
 * domains are split into labels, and each non-ASCII label goes through libidn2, with Punycode
 * coding done here for the hyphen fallback and for checking "xn--" labels.
 */
#include "service/url_host.h"

#include "base/utf8.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tessil::url_host {

namespace {

// The length is given so that the leading NUL is part of the view rather than ending it.
constexpr std::string_view kForbiddenHostCodePoints{"\0\t\n\r #/:<>?@[\\]^|", 17};

bool is_forbidden_domain_byte(unsigned char c) {
  // Covers controls, DEL, '%' and the listed characters; bytes of 0x80 and above are never
  // forbidden here.
  return c <= 0x1F || c == '%' || c == 0x7F || kForbiddenHostCodePoints.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), to_lower);
  return out;
}

// "xn" matches in either case, but the two hyphens after it are required.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Always returns at least one part; a trailing separator adds an empty part, so "1.2." gives ["1",
// "2", ""].
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Any byte that is not part of a decoded escape is copied as it is, so a '%' without hex digits
// after it stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// A number of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"),
// saturated so that an absurdly long part still compares as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves s empty and gives 0; a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // 2^40 is above any valid part, which fits in 32 bits, so capping there prevents overflow and
  // still lets a long part compare as too large.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_value(c);
    // hex_value accepts a to f, so it is the radix test that rejects them in decimal and octal,
    // and "09" fails as octal.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(kCap, value * radix + static_cast<unsigned>(digit));
  }
  return value;
}

// One trailing dot is ignored. The last label counts as a number if it is all digits or parses as
// one: "a.0x1f" ends in a number, while "a.b1" does not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit label such as "09" counts here even though it does not parse, so the host then
  // fails in parse_ipv4 instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Each earlier number takes one byte from the top: number i goes to byte 3 - i.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Parses the text between the brackets into eight 16-bit pieces; compress records where "::"
  // stood, so the pieces after it can be moved to the end.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();
  // A leading ':' must start "::"; a single one fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits per piece; a fifth fails below, because the next byte is then not
    // ':' and not the end.
    while (length < 4 && p < end && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A '.' after digits starts an embedded IPv4 address. The digits are read again as decimal and
    // fill two pieces, so the address may start no later than piece 6.
    if (p < end && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < end) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (p < end && is_digit(in[p])) {
          const unsigned digit = static_cast<unsigned>(in[p] - '0');
          // A leading zero followed by another digit fails, so "01" is rejected.
          if (!v4) v4 = digit;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + digit;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // Exactly four dotted numbers are needed, and they must end the input.
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      // A ':' at the very end fails.
      if (p >= end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, working right to left. For "1::2", compress is 1 and
    // piece is 2, and one swap moves 2 from index 1 to 7, giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means only runs of two or more qualify, and the strict > keeps the first of
  // equal runs: 1:0:0:2:0:0:0:3 compresses at index 4.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // At index 0 both colons are written here; elsewhere the piece before already wrote one.
      // Skipping best - 1 more indices jumps past the run.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (a[i] >> shift) & 0xF;
      // Leading zeros of each piece are dropped, but a zero piece still prints "0".
      if (digit || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IDNA ----

constexpr std::uint32_t kPunyBase = 36, kPunyTMin = 1, kPunyTMax = 26, kPunySkew = 38, kPunyDamp = 700;

// The Punycode bias adaptation, used by both encode and decode; first damps the first delta far
// more than later ones.
std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kPunyDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kPunyBase - kPunyTMin) * kPunyTMax) / 2) {
    delta /= kPunyBase - kPunyTMin;
    k += kPunyBase;
  }
  return k + (kPunyBase - kPunyTMin + 1) * delta / (delta + kPunySkew);
}

struct Idn2Free {
  // Memory from libidn2 is released with idn2_free.
  void operator()(char* p) const { idn2_free(p); }
};

std::optional<std::string> idn2_label(const std::string& label, int* error = nullptr) {
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &raw, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, Idn2Free> out(raw);
  // rc is reported even on success, so idna_label can tell the hyphen errors from others.
  if (error) *error = rc;
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out.get());
}

// The Unicode form of a label that libidn2 produced.
std::optional<std::string> to_unicode(const std::string& ascii_label) {
  // A label without the prefix is plain ASCII and is already its own Unicode form.
  if (!starts_with_xn(ascii_label)) return ascii_label;
  return punycode_decode(std::string_view(ascii_label).substr(4));
}

// libidn2 always applies the hyphen rules of IDNA2008, which URLs leave off.
// Hyphens are never mapped and never combine, so a label that fails only on
// them is mapped run by run between its hyphens and encoded whole.
std::optional<std::string> label_ignoring_hyphens(std::string_view label) {
  // Each run between hyphens is mapped on its own, and the hyphens are copied. The joined Unicode
  // text is then encoded once, so the whole label gets one Punycode string.
  std::string mapped;
  for (std::size_t start = 0; start <= label.size();) {
    std::size_t end = label.find('-', start);
    if (end == std::string_view::npos) end = label.size();
    const std::string run(label.substr(start, end - start));
    if (!run.empty()) {
      // ASCII runs only fold case; non-ASCII runs go through libidn2 and are decoded back to
      // Unicode before joining.
      auto ascii = is_ascii(run) ? std::optional<std::string>(ascii_lower(run)) : idn2_label(run);
      if (!ascii) return std::nullopt;
      auto unicode = to_unicode(*ascii);
      if (!unicode) return std::nullopt;
      mapped += *unicode;
    }
    if (end < label.size()) mapped += '-';
    start = end + 1;
  }
  // If mapping left only ASCII, no "xn--" prefix is added.
  if (is_ascii(mapped)) return mapped;
  auto encoded = punycode_encode(mapped);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// The ASCII form of one label that holds non-ASCII code points, after the
// compatibility mapping, normalisation and validity checks of UTS #46.
std::optional<std::string> idna_label(std::string label) {
  // Unicode 11 tables (libidn2 2.3) map capital sharp s to "ss", which names a
  // different host; current UTS #46 maps it to the small sharp s.
  for (std::size_t at; (at = label.find("\u1E9E")) != std::string::npos;) label.replace(at, 3, "\u00DF");
  int error = IDN2_OK;
  auto ascii = idn2_label(label, &error);
  // Only the two hyphen-rule errors get the fallback; any other libidn2 error fails the label.
  if (!ascii && (error == IDN2_2HYPHEN || error == IDN2_HYPHEN_STARTEND)) return label_ignoring_hyphens(label);
  return ascii;
}

// In a domain that needs mapping, an "xn--" label must decode to a valid label
// that is not plain ASCII and that encodes back to itself.
bool valid_a_label(const std::string& label) {
  // Skips the four bytes of "xn--", which the caller has already matched.
  auto decoded = punycode_decode(std::string_view(label).substr(4));
  if (!decoded || decoded->empty() || is_ascii(*decoded)) return false;
  auto encoded = idna_label(*decoded);
  // The round trip rejects any label whose Punycode differs from what idna_label would produce for
  // the same text.
  return encoded && *encoded == label;
}

// Label separators before mapping: the full stop and the three dots that UTS #46 maps to it.
std::vector<std::string> split_labels(std::string_view domain) {
  // Starts with one empty label, so a leading or doubled separator gives empty labels, which are
  // kept and joined with '.'.
  std::vector<std::string> labels(1);
  for (std::size_t pos = 0; pos < domain.size();) {
    const std::size_t start = pos;
    // Code points are compared, so a fullwidth or ideographic full stop splits labels and its
    // bytes never reach the output.
    const char32_t cp = next_code_point(domain, pos);
    if (cp == U'.' || cp == U'\u3002' || cp == U'\uFF0E' || cp == U'\uFF61') {
      labels.emplace_back();
    } else {
      labels.back().append(domain.substr(start, pos - start));
    }
  }
  return labels;
}

// The URL Standard's last word on a domain: mapping can produce characters that
// would change the meaning of the URL around it.
std::optional<std::string> checked_domain(std::string domain) {
  // An empty domain fails.
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  return domain;
}

}  // namespace

std::optional<std::string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t kBase = kPunyBase, kTMin = kPunyTMin, kTMax = kPunyTMax;
  constexpr std::uint32_t kMax = 0x7FFFFFFF;
  std::u32string out;
  // The last hyphen splits the literal ASCII part from the encoded deltas; without one, the whole
  // input is deltas.
  const std::size_t delimiter = in.rfind('-');
  std::size_t p = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      // The literal part must be ASCII.
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    p = delimiter + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (p < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (p >= in.size()) return std::nullopt;
      const char c = to_lower(in[p++]);
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0' + 26);
      else return std::nullopt;
      // Every add and multiply is checked against 2^31 - 1 first, so an overlong string fails
      // instead of wrapping.
      if (digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      // The threshold t follows the bias, clamped to 1 through 26; a digit below t ends the
      // number.
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = punycode_adapt(i - old_i, points, old_i == 0);
    // i counts insertion steps over points slots: i / points moves the code point n forward, and i
    // % points is where it is inserted.
    if (i / points > kMax - n) return std::nullopt;
    n += i / points;
    i %= points;
    // Surrogates and values past U+10FFFF are rejected, so append_utf8 only ever gets scalar
    // values.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  std::string utf8;
  for (char32_t cp : out) append_utf8(utf8, cp);
  return utf8;
}

// Copies each ASCII code point in order, followed by '-' only if there was at least one. Deltas
// for the other code points follow in ascending code-point order.
std::optional<std::string> punycode_encode(std::string_view utf8) {
  std::u32string input;
  for (std::size_t pos = 0; pos < utf8.size();) input.push_back(next_code_point(utf8, pos));
  std::string out;
  for (char32_t cp : input)
    if (cp < 0x80) out += static_cast<char>(cp);
  const std::size_t basic = out.size();
  if (basic > 0) out += '-';
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::uint32_t n = 128, delta = 0, bias = 72;
  std::size_t handled = basic;
  while (handled < input.size()) {
    // m becomes the smallest code point not yet handled.
    std::uint32_t m = 0x7FFFFFFF;
    for (char32_t cp : input)
      if (cp >= n && cp < m) m = cp;
    const auto points = static_cast<std::uint64_t>(handled + 1);
    // An overflowing delta fails the encode instead of wrapping.
    if ((m - n) > (0x7FFFFFFFu - delta) / points) return std::nullopt;
    delta += static_cast<std::uint32_t>((m - n) * points);
    n = m;
    for (char32_t cp : input) {
      // Each smaller code point, already placed, adds one position to delta.
      if (cp < n && ++delta == 0) return std::nullopt;
      if (cp != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kPunyBase;; k += kPunyBase) {
        const std::uint32_t t = k <= bias ? kPunyTMin : k >= bias + kPunyTMax ? kPunyTMax : k - bias;
        if (q < t) break;
        // Digits of at least t are written until a value below t ends the number.
        out += digit(t + (q - t) % (kPunyBase - t));
        q = (q - t) / (kPunyBase - t);
      }
      out += digit(q);
      // handled == basic marks the first delta, which gets the strongest damping.
      bias = punycode_adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Mixed domains are checked label by label: ASCII labels are lowercased and must be valid A-labels
// when they start with "xn--", and the others go through idna_label.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // libidn2 reads C strings; a NUL is forbidden anyway.
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  // A plain ASCII domain only folds case: hyphens, lengths and Punycode are not checked.
  if (is_ascii(domain)) return checked_domain(ascii_lower(domain));
  std::string result;
  bool first = true;
  for (const std::string& label : split_labels(domain)) {
    if (!first) result += '.';
    first = false;
    if (is_ascii(label)) {
      std::string lower = ascii_lower(label);
      if (starts_with_xn(lower) && !valid_a_label(lower)) return std::nullopt;
      result += lower;
    } else {
      auto ascii = idna_label(label);
      if (!ascii) return std::nullopt;
      result += *ascii;
    }
  }
  return checked_domain(std::move(result));
}

std::optional<std::string> parse(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    // Only the text between the brackets is parsed; the output is written out again, so "[0:0::1]"
    // becomes "[::1]".
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Escapes are decoded before mapping, so "%41" and "A" give the same host "a".
  const std::string domain = to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace tessil::url_host
