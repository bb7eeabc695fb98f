/*
 * Lists the usable IPv4 adapters and runs Orbits broadcast discovery on one of them. Adapter
 * records from the system become Ipv4AdapterEntry values with valid UTF-8 names, unusable
 * addresses dropped, then sorted with loopback last and adjacent duplicates removed.
 * broadcast_discovery runs discover_on on a strand: it rechecks the chosen adapter, binds the
 * discovery port, broadcasts a request carrying a clock-based nonce, and gathers replies until one
 * shared deadline or a count limit. A reply becomes a DiscoveredOrbits only after its size,
 * sender, header, checksum and every TLV pass, including an echo of the nonce; answers are kept
 * one per address and port.
 */
#include "orbits/network.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

namespace tessil {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

namespace {

// ---- bits of an IPv4 address ------------------------------------------------

std::uint32_t prefix_mask(unsigned prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 24 gives
  // 0xFFFFFF00.
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xFFFF'FFFFu;
  return 0xFFFF'FFFFu << (32 - prefix);
}

unsigned first_octet(address_v4 a) { return a.to_bytes()[0]; }

// A host part of all zeros or all ones names the network or its broadcast,
// not a computer; /31 and /32 have no such addresses.
bool host_part_names_a_host(address_v4 a, unsigned prefix) {
  // With /24, host parts 0 and 255 are refused and 1 to 254 are accepted.
  if (prefix > 30) return true;
  const std::uint32_t host_bits = ~prefix_mask(prefix);
  const std::uint32_t host = a.to_uint() & host_bits;
  return host != 0 && host != host_bits;
}

// ---- UTF-8 ------------------------------------------------------------------

// Decodes one scalar value at `pos`; nothing for an invalid or overlong
// sequence, a surrogate or a value beyond U+10FFFF.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& pos) {
  // The caller keeps pos below s.size(); on failure pos is left unchanged.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  // Continuation bytes (10xxxxxx) and leads of 0xF8 and above fall to the else branch and are
  // refused.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the input is refused rather than read past it.
  if (s.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (c & 0x3F);
  }
  // Overlong forms fail the smallest check: C0 80 decodes to 0, below 0x80.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return value;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space outside the control characters (which are refused anyway).
bool is_white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// An adapter name is shown to the operator and written as JSON, so it must be
// valid UTF-8 whatever bytes the system holds; bad bytes become U+FFFD.
constexpr std::size_t kAdapterNameCharacters = 256;

std::string adapter_name_text(std::string_view raw) {
  std::string out;
  std::size_t pos = 0;
  // The limit counts decoded characters, replacements included; each bad byte becomes one U+FFFD
  // and decoding resumes at the next byte.
  for (std::size_t n = 0; pos < raw.size() && n < kAdapterNameCharacters; ++n) {
    if (const auto c = decode_one(raw, pos)) {
      append_utf8(out, *c);
    } else {
      append_utf8(out, 0xFFFD);
      ++pos;
    }
  }
  return out;
}

// ---- datagram bytes ---------------------------------------------------------

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint64_t little_endian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  // Bytes are read from the last down, so 01 02 gives 0x0201.
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

std::uint32_t big_endian32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v & 0xFF);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr std::uint16_t kDiscoveryMagic = 0x008E;
constexpr std::uint8_t kDiscoveryTrailer = 0x8F;
constexpr std::size_t kTlvStart = 10;
constexpr std::size_t kSmallestAnswer = 49;
constexpr std::size_t kLargestAnswer = 256;

bool sender_fits_adapter(address_v4 sender, const Ipv4AdapterEntry& adapter) {
  const std::uint32_t mask = prefix_mask(adapter.prefix);
  const unsigned octet = first_octet(sender);
  // The sender must not be the adapter itself, must be loopback exactly when the adapter is, must
  // have a first octet from 1 to 223, must not be the network or broadcast address, and must share
  // the adapter's subnet.
  return sender != adapter.address &&
         (octet == 127) == (first_octet(adapter.address) == 127) && octet >= 1 &&
         octet <= 223 && host_part_names_a_host(sender, adapter.prefix) &&
         (sender.to_uint() & mask) == (adapter.address.to_uint() & mask);
}

bool header_is_valid(std::span<const std::uint8_t> d) {
  // Offsets: 0 holds the magic, 2 the total length, 4 the checksum, 6 must be 0, 8 must be 1, and
  // the last byte is the trailer; the caller has already ensured the size covers these.
  return u16_at(d, 0) == kDiscoveryMagic && u16_at(d, 2) == d.size() && u16_at(d, 6) == 0 &&
         u16_at(d, 8) == 1 && d.back() == kDiscoveryTrailer &&
         u16_at(d, 4) == discovery_checksum(d);
}

std::optional<DiscoveryTlvs> split_tlvs(std::span<const std::uint8_t> d) {
  DiscoveryTlvs tlvs;
  std::size_t pos = kTlvStart;
  // end excludes the trailer byte, so TLVs must fill exactly the bytes between offset 10 and it.
  const std::size_t end = d.size() - 1;
  // Every tag from 1 up to the array size must appear once, in ascending order, with nothing else
  // between.
  for (std::uint8_t tag = 1; tag <= tlvs.size(); ++tag) {
    if (end - pos < 2 || d[pos] != tag) return std::nullopt;
    const std::size_t length = d[pos + 1];
    // The subtraction cannot wrap because the previous check left at least two bytes.
    if (length > end - pos - 2) return std::nullopt;
    tlvs[tag - 1] = d.subspan(pos + 2, length);
    pos += 2 + length;
  }
  if (pos != end) return std::nullopt;
  return tlvs;
}

bool mask_fits_sender(std::span<const std::uint8_t> v, address_v4 sender) {
  if (v.size() != 4) return false;
  const std::uint32_t mask = big_endian32(v);
  const std::uint32_t inverse = ~mask;
  if ((inverse & (inverse + 1)) != 0) return false;  // ones must lead, zeros follow
  // For a contiguous mask the count of ones is the prefix length.
  return host_part_names_a_host(sender, static_cast<unsigned>(std::popcount(mask)));
}

std::span<const std::uint8_t> tlv(const DiscoveryTlvs& tlvs, std::size_t tag) {
  // Tags are numbered from 1, the array from 0.
  return tlvs[tag - 1];
}

std::optional<DiscoveredOrbits> answer_from_tlvs(const DiscoveryTlvs& tlvs, address_v4 sender,
                                                 std::uint64_t nonce) {
  const auto address = tlv(tlvs, 2);
  // The address carried inside the reply must equal the datagram's source address.
  if (address.size() != 4 || big_endian32(address) != sender.to_uint()) return std::nullopt;
  if (!mask_fits_sender(tlv(tlvs, 3), sender)) return std::nullopt;
  if (tlv(tlvs, 5).size() != 8 || tlv(tlvs, 7).size() != 4) return std::nullopt;
  if (tlv(tlvs, 6).size() != 1 || tlv(tlvs, 6)[0] != 0x16) return std::nullopt;
  if (read_discovery_text(tlv(tlvs, 11), 6) != "Orbits") return std::nullopt;
  const auto echoed = tlv(tlvs, 15);
  // The echoed nonce must match this request's, so replies to another discovery run are dropped.
  if (echoed.size() != 8 || little_endian(echoed) != nonce) return std::nullopt;
  if (!tlv_lengths_are_four(tlvs)) return std::nullopt;
  const auto port = tlv(tlvs, 4);
  if (port.size() != 4) return std::nullopt;
  const std::uint64_t port_value = little_endian(port);
  // The port arrives as four little-endian bytes and must fall in 1 to 65535 before it is
  // narrowed.
  if (port_value < 1 || port_value > 65535) return std::nullopt;
  auto version = read_discovery_text(tlv(tlvs, 12), 24);
  if (!version || !valid_version_text(*version)) return std::nullopt;
  auto name = read_discovery_text(tlv(tlvs, 1), 64);
  if (!name) return std::nullopt;
  return DiscoveredOrbits{std::move(*name), std::move(*version), sender,
                          static_cast<std::uint16_t>(port_value)};
}

// ---- the exchange -----------------------------------------------------------

using asio::experimental::awaitable_operators::operator||;

// as_tuple makes errors part of the result instead of exceptions, so each branch of the race
// returns its error code.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Result<udp::socket> open_discovery_socket(const asio::any_io_executor& executor,
                                          std::uint32_t if_index) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  // No address reuse: a second discovery at the same time must fail to bind.
  socket.open(udp::v4(), ec);
  // The socket binds to the discovery port on all addresses; a failed open or bind stops before
  // the options are set.
  if (!ec) socket.bind(udp::endpoint(address_v4::any(), kDiscoveryPort), ec);
  if (ec) return TessilError::io(ec);
  if (auto tied = set_discovery_socket_options(socket, if_index); !tied) return tied.error();
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return TessilError::io(ec);
  return socket;
}

asio::awaitable<Status> send_discovery_request(udp::socket& socket, std::uint64_t nonce,
                                               std::chrono::steady_clock::time_point deadline) {
  const auto request = build_discovery_request(nonce);
  const udp::endpoint everyone(address_v4::broadcast(), kDiscoveryPort);
  asio::steady_timer timer(socket.get_executor(), deadline);
  // The send races the timer; whichever finishes first cancels the other, and index 1 means the
  // deadline passed before the send completed.
  auto outcome = co_await (socket.async_send_to(asio::buffer(request), everyone, kAsTuple) ||
                           timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return TessilError::timeout();
  if (const auto ec = std::get<0>(std::get<0>(outcome))) co_return TessilError::io(ec);
  co_return Status{};
}

}  // namespace

// ---- adapters ---------------------------------------------------------------

std::vector<Ipv4AdapterEntry> adapter_entries(const std::vector<OsAdapter>& adapters) {
  std::vector<Ipv4AdapterEntry> entries;
  for (const auto& adapter : adapters) {
    // Adapters with index 0 or not operational are skipped whole, and an empty name gets a
    // fallback built from the index.
    if (adapter.if_index == 0 || !adapter.operational) continue;
    std::string name = adapter_name_text(adapter.name);
    if (name.empty()) name = "IPv4 adapter " + std::to_string(adapter.if_index);
    for (const auto& a : adapter.addresses) {
      if (!a.ipv4 || !a.preferred) continue;
      entries.push_back(
          {name, a.address, adapter.if_index, first_octet(a.address) != 127, a.prefix});
    }
  }
  return entries;
}

std::vector<Ipv4AdapterEntry> usable_adapter_list(std::vector<Ipv4AdapterEntry> entries) {
  // Entries with a prefix above 32, a first octet outside 1 to 223, or a network or broadcast
  // address are removed.
  std::erase_if(entries, [](const Ipv4AdapterEntry& e) {
    const unsigned octet = first_octet(e.address);
    return e.prefix > 32 || octet < 1 || octet > 223 || !host_part_names_a_host(e.address, e.prefix);
  });
  const auto order = [](const Ipv4AdapterEntry& e) {
    // false sorts before true, so non-loopback entries come first, then by name, address and
    // index.
    return std::make_tuple(first_octet(e.address) == 127, std::string_view(e.name),
                           e.address.to_uint(), e.if_index);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return order(a) < order(b); });
  // unique removes only equal entries that the sort left next to each other.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

Result<std::vector<Ipv4AdapterEntry>> list_ipv4_adapters() {
  auto adapters = read_os_adapters();
  if (!adapters) return adapters.error();
  return usable_adapter_list(adapter_entries(*adapters));
}

bool adapter_supports_discovery(const Ipv4AdapterEntry& entry) {
  // Discovery needs a prefix of 1 to 30 so the subnet has a broadcast address distinct from its
  // hosts.
  return entry.non_loopback && first_octet(entry.address) != 127 && entry.prefix >= 1 &&
         entry.prefix <= 30;
}

// ---- datagrams --------------------------------------------------------------

std::array<std::uint8_t, kDiscoveryRequestSize> build_discovery_request(std::uint64_t nonce) {
  std::array<std::uint8_t, kDiscoveryRequestSize> d{};
  put_u16(&d[0], kDiscoveryMagic);
  put_u16(&d[2], kDiscoveryRequestSize);
  put_u16(&d[6], 0);
  put_u16(&d[8], 1);
  std::size_t pos = kTlvStart;
  // Tags 1 to 14 are sent with zero length, then tag 15 carries the nonce as eight little-endian
  // bytes, putting the trailer at offset 48.
  for (std::uint8_t tag = 1; tag <= 14; ++tag) {
    d[pos++] = tag;
    d[pos++] = 0;
  }
  d[pos++] = 15;
  d[pos++] = 8;
  for (int i = 0; i < 8; ++i) d[pos++] = static_cast<std::uint8_t>(nonce >> (8 * i));
  d[pos] = kDiscoveryTrailer;
  // The checksum is written last because it covers the bytes set before it.
  put_u16(&d[4], discovery_checksum(d));
  return d;
}

std::uint16_t discovery_checksum(std::span<const std::uint8_t> datagram) {
  std::uint16_t crc = 0x1D0F;
  // The final two bytes are left out, and bytes 4 and 5 count as zero so the stored checksum does
  // not feed its own value; inputs shorter than 2 cover nothing.
  const std::size_t covered = datagram.size() < 2 ? 0 : datagram.size() - 2;
  for (std::size_t i = 0; i < covered; ++i) {
    const std::uint8_t byte = (i == 4 || i == 5) ? 0 : datagram[i];
    // A bitwise CRC-16, most significant bit first, with polynomial 0x1021, starting at 0x1D0F,
    // and its result is XORed with 0x008F.
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc ^ 0x008F;
}

std::optional<DiscoveredOrbits> parse_discovery_reply(std::span<const std::uint8_t> datagram,
                                                      address_v4 sender,
                                                      const Ipv4AdapterEntry& adapter,
                                                      std::uint64_t nonce) {
  // The size bounds come first, so the header reads at fixed offsets and at back() stay inside the
  // datagram.
  if (datagram.size() < kSmallestAnswer || datagram.size() > kLargestAnswer) return std::nullopt;
  if (!sender_fits_adapter(sender, adapter)) return std::nullopt;
  if (!header_is_valid(datagram)) return std::nullopt;
  const auto tlvs = split_tlvs(datagram);
  if (!tlvs) return std::nullopt;
  return answer_from_tlvs(*tlvs, sender, nonce);
}

std::optional<std::string> read_discovery_text(std::span<const std::uint8_t> value,
                                               std::size_t largest_count) {
  if (value.size() < 4) return std::nullopt;
  const std::uint64_t count = little_endian(value.first(4));
  // The four-byte little-endian prefix counts bytes, not characters, and must equal the rest of
  // the value exactly.
  if (count != value.size() - 4 || count < 1 || count > largest_count) return std::nullopt;
  std::string text(value.begin() + 4, value.end());
  bool visible = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_one(text, pos);
    // Any invalid sequence or control character rejects the whole text, and at least one character
    // must be other than white space.
    if (!c || is_control(*c)) return std::nullopt;
    visible = visible || !is_white_space(*c);
  }
  if (!visible) return std::nullopt;
  return text;
}

bool valid_version_text(std::string_view text) {
  int groups = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view group = text.substr(0, dot);
    if (group.empty() || group.size() > 3) return false;
    if (!std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++groups;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return groups == 3;
}

bool tlv_lengths_are_four(const DiscoveryTlvs& tlvs) {
  for (std::size_t tag : {8, 9, 10, 13, 14}) {
    if (tlv(tlvs, tag).size() != 4) return false;
  }
  return true;
}

bool replace_changed_discovery_entry(DiscoveredOrbits& stored, DiscoveredOrbits answer) {
  // Address and port already match through the map key, so only name and version decide whether
  // the entry changes; the result tells whether it did.
  if (stored.name == answer.name && stored.version == answer.version) return false;
  stored = std::move(answer);
  return true;
}

Result<std::uint64_t> discovery_nonce(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch would give a negative count, so it is refused; otherwise the nonce is
  // microseconds since the epoch.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return TessilError::configuration("system clock precedes Unix epoch");
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

// ---- discovery --------------------------------------------------------------

asio::awaitable<Result<std::vector<DiscoveredOrbits>>> collect_discovery_answers(
    udp::socket& socket, const Ipv4AdapterEntry& adapter, std::uint64_t nonce,
    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::uint8_t> buffer(kDiscoveryReceiveBuffer);
  // Keying by address and port keeps one answer per server and yields the results in ascending
  // address, then port order.
  std::map<std::pair<std::uint32_t, std::uint16_t>, DiscoveredOrbits> answers;
  for (std::size_t received = 0;
       received < kDiscoveryMaxDatagrams && answers.size() < kDiscoveryMaxAnswers; ++received) {
    udp::endpoint sender;
    // Each iteration makes a new timer on the same absolute deadline, so the send and all receives
    // share a single window.
    asio::steady_timer timer(socket.get_executor(), deadline);
    auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), sender, kAsTuple) ||
                             timer.async_wait(kAsTuple));
    if (outcome.index() == 1) break;
    const auto [ec, size] = std::get<0>(outcome);
    if (ec) co_return TessilError::io(ec);
    // Datagrams that are not IPv4 or do not come from the discovery port are skipped without
    // ending the loop.
    if (!sender.address().is_v4() || sender.port() != kDiscoveryPort) continue;
    auto answer = parse_discovery_reply(std::span(buffer).first(size), sender.address().to_v4(),
                                        adapter, nonce);
    if (!answer) continue;
    const auto key = std::make_pair(answer->address.to_uint(), answer->port);
    if (auto [at, added] = answers.try_emplace(key, *answer); !added) {
      replace_changed_discovery_entry(at->second, std::move(*answer));
    }
  }
  std::vector<DiscoveredOrbits> found;
  found.reserve(answers.size());
  for (auto& [key, answer] : answers) found.push_back(std::move(answer));
  co_return found;
}

namespace {

asio::awaitable<Result<std::vector<DiscoveredOrbits>>> discover_on(Ipv4AdapterEntry adapter) {
  if (!adapter_supports_discovery(adapter)) {
    co_return TessilError::configuration(
        "selected IPv4 adapter does not support Orbits broadcast discovery");
  }
  // The chosen adapter must still appear in a freshly read list, since the system's adapters may
  // have changed since it was picked.
  const auto listed = list_ipv4_adapters();
  if (!listed) co_return listed.error();
  if (std::find(listed->begin(), listed->end(), adapter) == listed->end()) {
    co_return TessilError::configuration("selected IPv4 adapter is no longer available");
  }
  auto socket = open_discovery_socket(co_await asio::this_coro::executor, adapter.if_index);
  if (!socket) co_return socket.error();
  const auto nonce = discovery_nonce(std::chrono::system_clock::now());
  if (!nonce) co_return nonce.error();
  const auto deadline = std::chrono::steady_clock::now() + kDiscoveryWindow;
  if (auto sent = co_await send_discovery_request(*socket, *nonce, deadline); !sent) {
    co_return sent.error();
  }
  co_return co_await collect_discovery_answers(*socket, adapter, *nonce, deadline);
}

}  // namespace

asio::awaitable<Result<std::vector<DiscoveredOrbits>>> broadcast_discovery(
    Ipv4AdapterEntry adapter) {
  // The socket, its timers and the operations raced against each other must
  // not run on two threads at once, whatever runtime the command runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // discover_on runs to completion on the strand, and its result is awaited here by the caller's
  // coroutine.
  co_return co_await asio::co_spawn(strand, discover_on(std::move(adapter)), asio::use_awaitable);
}

}  // namespace tessil
