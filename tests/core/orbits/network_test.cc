/*
 * Tests Orbits discovery from the host's adapters to the collected answers. OS adapter tables are
 * reduced to named IPv4 entries by adapter_entries; usable_adapter_list filters, sorts and
 * deduplicates them, and adapter_supports_discovery decides whether an entry can broadcast. The
 * request bytes and checksum are compared byte for byte. parse_discovery_reply is run over a table
 * of answers built by the test support helpers, each with one field or byte altered.
 * collect_discovery_answers then reads real datagrams sent over loopback. Each awaitable is run to
 * completion on a fresh io_context through run.
 */
#include "orbits/network.h"

#include "support/discovery_responder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <net/if.h>

#include <functional>
#include <string>
#include <vector>

namespace tessil {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::make_address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::DiscoveryTlv;
using test::OrbitsAnnouncement;

address_v4 ip(const char* text) { return make_address_v4(text); }

Ipv4AdapterEntry entry(std::string name, const char* address, std::uint8_t prefix,
                       std::uint32_t index = 7) {
  const auto a = ip(address);
  return {std::move(name), a, index, a.to_bytes()[0] != 127, prefix};
}

// Prints one line per entry as "name address/prefix #index", adding " loopback" for loopback
// entries, so a failing comparison shows the whole list.
std::string describe(const std::vector<Ipv4AdapterEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.name + " " + e.address.to_string() + "/" + std::to_string(e.prefix) + " #" +
           std::to_string(e.if_index) + (e.non_loopback ? "" : " loopback") + "\n";
  }
  return out;
}

// ---- adapter table ----------------------------------------------------------

OsAdapterAddress os_address(const char* address, std::uint8_t prefix, bool preferred = true) {
  return {true, preferred, ip(address), prefix};
}

// Kept are both eth0 addresses and the unnamed adapter 12, which is given a generated name;
// invalid UTF-8 bytes in a name become U+FFFD. Dropped are the non-operational adapter, the one
// with index 0, the non-preferred address and the default-constructed address.
TEST(AdapterEntries, KeepsPreferredAddressesOfOperationalAdapters) {
  const std::vector<OsAdapter> table = {
      {"eth0", 2, true, {os_address("192.168.1.20", 24), os_address("10.0.0.5", 8)}},
      {"", 12, true, {os_address("172.16.0.9", 16)}},
      {"down0", 3, false, {os_address("192.168.9.1", 24)}},
      {"noindex", 0, true, {os_address("192.168.8.1", 24)}},
      {"tentative", 4, true, {os_address("192.168.7.1", 24, false)}},
      {"v6only", 5, true, {OsAdapterAddress{}}},
      {"bad\xFFname\xC3", 6, true, {os_address("192.168.6.1", 24)}},
  };
  EXPECT_EQ(describe(adapter_entries(table)),
            "eth0 192.168.1.20/24 #2\n"
            "eth0 10.0.0.5/8 #2\n"
            "IPv4 adapter 12 172.16.0.9/16 #12\n"
            "bad\xEF\xBF\xBDname\xEF\xBF\xBD 192.168.6.1/24 #6\n");
}

// A 300-character name is kept as its first 256 characters.
TEST(AdapterEntries, LongNameIsCutAt256Characters) {
  const std::vector<OsAdapter> table = {
      {std::string(300, 'n'), 2, true, {os_address("192.168.1.20", 24)}}};
  EXPECT_EQ(adapter_entries(table).at(0).name, std::string(256, 'n'));
}

TEST(UsableAdapterList, DropsAddressesThatNameNoHost) {
  struct Case {
    const char* address;
    std::uint8_t prefix;
    bool kept;
  };
  const Case cases[] = {
      {"192.168.1.7", 24, true},    {"192.168.1.0", 24, false},   {"192.168.1.255", 24, false},
      {"192.168.1.0", 31, true},    {"192.168.1.1", 31, true},    {"10.1.2.3", 32, true},
      {"10.0.0.1", 30, true},       {"10.0.0.3", 30, false},      {"10.0.0.0", 30, false},
      {"0.1.2.3", 8, false},        {"224.0.0.1", 4, false},      {"240.0.0.1", 8, false},
      {"223.1.1.1", 8, true},       {"1.0.0.1", 8, true},         {"127.0.0.1", 8, true},
      {"10.1.2.3", 33, false},      {"10.1.2.3", 0, true},        {"0.0.0.0", 0, false},
  };
  for (const auto& c : cases) {
    const auto kept = usable_adapter_list({entry("eth0", c.address, c.prefix)});
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.address << "/" << int(c.prefix);
  }
}

TEST(UsableAdapterList, SortsLoopbackLastThenByNameAddressAndIndex) {
  const auto sorted = usable_adapter_list({
      entry("lo", "127.0.0.1", 8, 1),
      entry("Ethernet 2", "10.0.0.1", 24, 3),
      entry("Ethernet", "10.0.0.10", 24, 2),
      entry("Ethernet", "10.0.0.2", 24, 2),
      entry("Wi-Fi", "192.168.1.4", 24, 9),
      entry("Wi-Fi", "192.168.1.4", 24, 5),
      entry("Ethernet", "10.0.0.2", 24, 2),  // repeated: dropped
      entry("A", "127.0.0.2", 8, 1),         // loopback after every other name
      entry("\xC3\xA9th", "10.0.0.1", 24, 4), // bytes above ASCII sort after
  });
  EXPECT_EQ(describe(sorted),
            "Ethernet 10.0.0.2/24 #2\n"
            "Ethernet 10.0.0.10/24 #2\n"
            "Ethernet 2 10.0.0.1/24 #3\n"
            "Wi-Fi 192.168.1.4/24 #5\n"
            "Wi-Fi 192.168.1.4/24 #9\n"
            "\xC3\xA9th 10.0.0.1/24 #4\n"
            "A 127.0.0.2/8 #1 loopback\n"
            "lo 127.0.0.1/8 #1 loopback\n");
}

// Prefix is not a sort key: b and a keep whichever order they arrive in, and only the exact repeat
// of a is removed.
TEST(UsableAdapterList, KeepsEntriesThatDifferOnlyInPrefixInTheirOrder) {
  const auto a = entry("eth0", "10.0.0.2", 24, 2);
  auto b = a;
  b.prefix = 16;
  EXPECT_EQ(usable_adapter_list({b, a, a}), (std::vector{b, a}));
  EXPECT_EQ(usable_adapter_list({a, b}), (std::vector{a, b}));
}

TEST(AdapterSupportsDiscovery, NeedsNonLoopbackAndRoomForABroadcast) {
  struct Case {
    Ipv4AdapterEntry e;
    bool supported;
  };
  auto claims_non_loopback = entry("odd", "127.0.0.5", 24);
  claims_non_loopback.non_loopback = true;
  const Case cases[] = {
      {entry("eth0", "192.168.1.2", 24), true},  {entry("eth0", "10.0.0.1", 1), true},
      {entry("eth0", "10.0.0.1", 30), true},     {entry("eth0", "10.0.0.1", 31), false},
      {entry("eth0", "10.0.0.1", 32), false},    {entry("eth0", "10.0.0.1", 0), false},
      {entry("lo", "127.0.0.1", 8), false},      {claims_non_loopback, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapter_supports_discovery(c.e), c.supported) << describe({c.e});
  }
}

TEST(ListIpv4Adapters, ListsLoopbackOfThisMachineLast) {
  const auto listed = list_ipv4_adapters();
  ASSERT_TRUE(listed) << error_chain_text(listed.error());
  const Ipv4AdapterEntry lo{"lo", ip("127.0.0.1"), if_nametoindex("lo"), false, 8};
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ(listed->back(), lo) << describe(*listed);
  for (const auto& e : *listed) EXPECT_NE(e.if_index, 0u) << describe({e});
  EXPECT_EQ(usable_adapter_list(*listed), *listed) << "already filtered, sorted and unique";
}

// ---- request and checksum ---------------------------------------------------

TEST(DiscoveryRequest, WithNonceZeroIsTheKnownBytes) {
  // Ten header bytes come first, then a zero-length item for each tag 1 to 14, then tag 15 with
  // eight nonce bytes at offsets 40 to 47, then one final byte: 49 bytes in all.
  std::vector<std::uint8_t> expected = {0x8E, 0x00, 0x31, 0x00, 0x77, 0x35, 0x00, 0x00, 0x01, 0x00};
  for (std::uint8_t tag = 1; tag <= 14; ++tag) expected.insert(expected.end(), {tag, 0});
  expected.insert(expected.end(), {0x0F, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x8F});
  const auto request = build_discovery_request(0);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()), expected);
}

TEST(DiscoveryRequest, CarriesTheNonceLittleEndianUnderAValidChecksum) {
  // The nonce 0x0102030405060708 appears lowest byte first at offsets 40 to 47. The checksum is
  // read from bytes 4 and 5, low byte first.
  const auto request = build_discovery_request(0x0102030405060708);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 40, request.begin() + 48),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(request[4] | (request[5] << 8), discovery_checksum(request));
}

TEST(DiscoveryChecksum, IsAugCcittOverAllButTheLastTwoBytesWithTheFieldZeroed) {
  // Reference values from an independent CRC-16/AUG-CCITT (check value 0xE5CC)
  // over "1234", two zero bytes, "56789", then XOR 0x8F.
  const std::string text = std::string("1234\xAB\xCD") + "56789" + "xy";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(discovery_checksum(bytes), 0xA3D1);
  bytes[bytes.size() - 2] = 0;  // the last two bytes are not covered
  bytes[bytes.size() - 1] = 0;
  EXPECT_EQ(discovery_checksum(bytes), 0xA3D1);
  // With only two bytes nothing is covered, so this is the value for an empty range.
  EXPECT_EQ(discovery_checksum(std::vector<std::uint8_t>{1, 2}), 0x1D80);
}

// ---- answers ----------------------------------------------------------------

constexpr std::uint64_t kNonce = 1'765'700'000'123'456;

// Writes the recomputed checksum low byte first into bytes 4 and 5. A case that edits bytes then
// fails for its edit and not for a stale checksum.
void reseal(std::vector<std::uint8_t>& d) {
  const std::uint16_t checksum = discovery_checksum(d);
  d[4] = static_cast<std::uint8_t>(checksum & 0xFF);
  d[5] = static_cast<std::uint8_t>(checksum >> 8);
}

// Tag numbers start at 1 and the TLVs are held in tag order, so tag n is at index n - 1; the
// helper supplies the count-prefixed text.
void set_text(std::vector<DiscoveryTlv>& tlvs, int tag, std::string_view text) {
  tlvs[tag - 1].value = test::discovery_text(text);
}

struct ReplyCase {
  std::string name;
  bool accepted;
  const char* sender = "10.1.2.3";
  std::function<void(OrbitsAnnouncement&)> announce = {};
  std::function<void(std::vector<DiscoveryTlv>&)> tlvs = {};
  std::function<void(std::vector<std::uint8_t>&)> bytes = {};  // the checksum is renewed after
  Ipv4AdapterEntry adapter = entry("eth0", "10.1.2.1", 24);
  bool renew_checksum = true;
};

// The hooks run in order announcement, TLVs, bytes. The sender is both the announced address,
// unless a hook changes it, and the source given to the parser. Resealing needs at least 6 bytes
// to hold offsets 4 and 5.
std::optional<DiscoveredOrbits> parse_case(const ReplyCase& c) {
  OrbitsAnnouncement a;
  a.address = ip(c.sender);
  a.nonce = kNonce;
  if (c.announce) c.announce(a);
  auto tlvs = test::announcement_tlvs(a);
  if (c.tlvs) c.tlvs(tlvs);
  auto bytes = test::assemble_discovery_datagram(tlvs);
  if (c.bytes) {
    c.bytes(bytes);
    if (c.renew_checksum && bytes.size() >= 6) reseal(bytes);
  }
  return parse_discovery_reply(bytes, ip(c.sender), c.adapter, kNonce);
}

std::vector<ReplyCase> reply_cases() {
  // The groups cover ports 1 to 65535, names of 1 to 64 bytes of valid UTF-8 without control
  // characters and not only spaces, versions in three dotted groups, altered tag 11 text, nonce,
  // address and mask fields, fixed-length TLVs, framing bytes, and where the sender lies relative
  // to the adapter.
  std::vector<ReplyCase> cases = {
      {.name = "valid answer", .accepted = true},
      {.name = "port 1", .accepted = true, .announce = [](auto& a) { a.port = 1; }},
      {.name = "port 65535", .accepted = true, .announce = [](auto& a) { a.port = 65535; }},
      {.name = "port 0", .accepted = false, .announce = [](auto& a) { a.port = 0; }},
      {.name = "port 65536", .accepted = false, .announce = [](auto& a) { a.port = 65536; }},
      {.name = "port of 2 bytes", .accepted = false,
       .tlvs = [](auto& t) { t[3].value.resize(2); }},
      {.name = "name of 64 bytes", .accepted = true,
       .announce = [](auto& a) { a.name = std::string(64, 'n'); }},
      {.name = "name of 65 bytes", .accepted = false,
       .announce = [](auto& a) { a.name = std::string(65, 'n'); }},
      {.name = "name of spaces", .accepted = false, .announce = [](auto& a) { a.name = "   "; }},
      {.name = "name of no-break spaces", .accepted = false,
       .announce = [](auto& a) { a.name = "\xC2\xA0\xE3\x80\x80"; }},
      {.name = "empty name", .accepted = false, .announce = [](auto& a) { a.name = ""; }},
      {.name = "name in two scripts", .accepted = true,
       .announce = [](auto& a) { a.name = "Zeitnahme \xC3\x9C \xE8\xA8\x88\xE6\x99\x82"; }},
      {.name = "name with U+0001", .accepted = false, .announce = [](auto& a) { a.name = "PC\x01"; }},
      {.name = "name with tab", .accepted = false, .announce = [](auto& a) { a.name = "PC\t1"; }},
      {.name = "name with DEL", .accepted = false, .announce = [](auto& a) { a.name = "PC\x7F"; }},
      {.name = "name with U+0085", .accepted = false,
       .announce = [](auto& a) { a.name = "PC\xC2\x85"; }},
      {.name = "name with U+009F", .accepted = false,
       .announce = [](auto& a) { a.name = "PC\xC2\x9F"; }},
      {.name = "name with U+00A0 inside", .accepted = true,
       .announce = [](auto& a) { a.name = "PC\xC2\xA0" "1"; }},
      {.name = "name not UTF-8", .accepted = false, .announce = [](auto& a) { a.name = "PC\xC3\x28"; }},
      {.name = "name overlong UTF-8", .accepted = false,
       .announce = [](auto& a) { a.name = "PC\xC0\xAF"; }},
      {.name = "name with a surrogate", .accepted = false,
       .announce = [](auto& a) { a.name = "PC\xED\xA0\x80"; }},
      {.name = "name beyond U+10FFFF", .accepted = false,
       .announce = [](auto& a) { a.name = "PC\xF4\x90\x80\x80"; }},
      {.name = "name cut inside a character", .accepted = false,
       .announce = [](auto& a) { a.name = "PC\xE2\x82"; }},
      {.name = "name count not the value length", .accepted = false,
       .tlvs = [](auto& t) { t[0].value.push_back('x'); }},
      {.name = "version 0.0.0", .accepted = true, .announce = [](auto& a) { a.version = "0.0.0"; }},
      {.name = "version 999.999.999", .accepted = true,
       .announce = [](auto& a) { a.version = "999.999.999"; }},
      {.name = "version 10.2", .accepted = false, .announce = [](auto& a) { a.version = "10.2"; }},
      {.name = "version 10.2.1.4", .accepted = false,
       .announce = [](auto& a) { a.version = "10.2.1.4"; }},
      {.name = "version 1.2.b", .accepted = false, .announce = [](auto& a) { a.version = "1.2.b"; }},
      {.name = "version 1234.1.1", .accepted = false,
       .announce = [](auto& a) { a.version = "1234.1.1"; }},
      {.name = "empty version", .accepted = false, .announce = [](auto& a) { a.version = ""; }},
      {.name = "product orbits", .accepted = false, .tlvs = [](auto& t) { set_text(t, 11, "orbits"); }},
      {.name = "product Orbits+space", .accepted = false,
       .tlvs = [](auto& t) { set_text(t, 11, "Orbits "); }},
      {.name = "product Orbit", .accepted = false, .tlvs = [](auto& t) { set_text(t, 11, "Orbit"); }},
      {.name = "nonce of an earlier discovery", .accepted = false,
       .announce = [](auto& a) { a.nonce = kNonce - 1; }},
      {.name = "nonce of 7 bytes", .accepted = false, .tlvs = [](auto& t) { t[14].value.pop_back(); }},
      {.name = "announced address not the sender", .accepted = false,
       .announce = [](auto& a) { a.address = ip("10.1.2.4"); }},
      {.name = "announced address of 5 bytes", .accepted = false,
       .tlvs = [](auto& t) { t[1].value.push_back(0); }},
      {.name = "mask not contiguous", .accepted = false,
       .announce = [](auto& a) { a.mask = 0xFF00'FF00; }},
      {.name = "mask of 3 bytes", .accepted = false, .tlvs = [](auto& t) { t[2].value.pop_back(); }},
      {.name = "mask /24 makes .255 a broadcast", .accepted = false,
       .sender = "10.1.2.255", .adapter = entry("eth0", "10.1.0.1", 16)},
      {.name = "mask /24 makes .0 a network", .accepted = false,
       .sender = "10.1.2.0", .adapter = entry("eth0", "10.1.0.1", 16)},
      {.name = "mask /31 leaves .255 a host", .accepted = true, .sender = "10.1.2.255",
       .announce = [](auto& a) { a.mask = 0xFFFF'FFFE; }, .adapter = entry("eth0", "10.1.0.1", 16)},
      {.name = "mask /0", .accepted = true, .announce = [](auto& a) { a.mask = 0; }},
      {.name = "TLV 5 of 7 bytes", .accepted = false, .tlvs = [](auto& t) { t[4].value.pop_back(); }},
      {.name = "TLV 6 value 0x17", .accepted = false, .tlvs = [](auto& t) { t[5].value = {0x17}; }},
      {.name = "TLV 6 of 2 bytes", .accepted = false, .tlvs = [](auto& t) { t[5].value = {0x16, 0}; }},
      {.name = "TLV 7 of 3 bytes", .accepted = false, .tlvs = [](auto& t) { t[6].value.pop_back(); }},
      {.name = "TLVs out of order", .accepted = false,
       .tlvs = [](auto& t) { std::swap(t[2], t[3]); }},
      {.name = "TLV 15 missing", .accepted = false, .tlvs = [](auto& t) { t.pop_back(); }},
      {.name = "TLV 16 after TLV 15", .accepted = false,
       .tlvs = [](auto& t) { t.push_back({16, {}}); }},
      {.name = "one byte after TLV 15", .accepted = false,
       .bytes = [](auto& b) { b.insert(b.end() - 1, 0); b[2] += 1; }},
      {.name = "TLV 15 longer than what remains", .accepted = false,
       .bytes = [](auto& b) { b[b.size() - 10] = 9; }},
      {.name = "wrong magic", .accepted = false, .bytes = [](auto& b) { b[0] = 0x8D; }},
      {.name = "length field one short", .accepted = false, .bytes = [](auto& b) { b[2] -= 1; }},
      {.name = "byte 6 not zero", .accepted = false, .bytes = [](auto& b) { b[6] = 1; }},
      {.name = "byte 8 not one", .accepted = false, .bytes = [](auto& b) { b[8] = 2; }},
      {.name = "wrong trailer", .accepted = false, .bytes = [](auto& b) { b.back() = 0x8E; }},
      {.name = "wrong checksum", .accepted = false, .bytes = [](auto& b) { b[4] ^= 1; },
       .renew_checksum = false},
      {.name = "48 bytes", .accepted = false,
       .bytes = [](auto& b) { b.resize(48); b[2] = 48; b[3] = 0; b.back() = 0x8F; }},
      {.name = "257 bytes", .accepted = false,
       .bytes = [](auto& b) { b.insert(b.end() - 1, 257 - b.size(), 0); b[2] = 1; b[3] = 1; }},
      {.name = "the adapter's own address", .accepted = false, .sender = "10.1.2.1"},
      {.name = "another subnet", .accepted = false, .sender = "10.1.3.3"},
      {.name = "network address", .accepted = false, .sender = "10.1.2.0",
       .announce = [](auto& a) { a.mask = 0xFFFF'FFFE; }},
      {.name = "broadcast address", .accepted = false, .sender = "10.1.2.255",
       .announce = [](auto& a) { a.mask = 0xFFFF'FFFE; }},
      {.name = "loopback sender, other adapter", .accepted = false, .sender = "127.1.2.3",
       .announce = [](auto& a) { a.mask = 0; }, .adapter = entry("any", "10.1.2.1", 0)},
      {.name = "other sender, loopback adapter", .accepted = false,
       .announce = [](auto& a) { a.mask = 0; }, .adapter = entry("lo", "127.0.0.1", 0)},
      {.name = "loopback sender, loopback adapter", .accepted = true, .sender = "127.0.0.2",
       .adapter = entry("lo", "127.0.0.1", 8)},
      {.name = "sender 0.1.2.3", .accepted = false, .sender = "0.1.2.3",
       .adapter = entry("eth0", "0.1.2.1", 24)},
      {.name = "sender 224.1.2.3", .accepted = false, .sender = "224.1.2.3",
       .adapter = entry("eth0", "224.1.2.1", 24)},
      {.name = "adapter /31, its peer", .accepted = true, .sender = "10.0.0.1",
       .announce = [](auto& a) { a.mask = 0xFFFF'FFFE; }, .adapter = entry("p2p", "10.0.0.0", 31)},
  };
  // For each of tags 8, 9, 10, 13 and 14, a value shortened or lengthened to 3 or 5 bytes is
  // refused.
  for (int tag : {8, 9, 10, 13, 14}) {
    for (std::size_t length : {3u, 5u}) {
      cases.push_back({.name = "TLV " + std::to_string(tag) + " of " + std::to_string(length) +
                               " bytes",
                       .accepted = false,
                       .tlvs = [=](auto& t) { t[tag - 1].value.resize(length); }});
    }
  }
  return cases;
}

// Each case is reported by its name, so a failing row can be found in the table.
TEST(ParseDiscoveryReply, AcceptsOnlyAnswersThatKeepEveryRule) {
  for (const auto& c : reply_cases()) {
    EXPECT_EQ(parse_case(c).has_value(), c.accepted) << c.name;
  }
}

// The name keeps its leading and trailing spaces, although a name made only of spaces is refused.
TEST(ParseDiscoveryReply, ReportsTheSenderPortNameAndVersionUntrimmed) {
  OrbitsAnnouncement a{.name = " Timing PC 2 ", .version = "10.2.113",
                       .address = ip("192.168.40.17"), .port = 50'123, .nonce = kNonce};
  const auto found = parse_discovery_reply(test::discovery_answer(a), a.address,
                                           entry("eth0", "192.168.40.2", 24), kNonce);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (DiscoveredOrbits{" Timing PC 2 ", "10.2.113", a.address, 50'123}));
}

// The value is a four-byte little-endian count followed by the text. The count must equal the
// number of bytes that follow, be at most largest and not be zero; {2, 0, 0, 1} reads as
// 0x01000002.
TEST(ReadDiscoveryText, NeedsACountThatMatchesTheValue) {
  struct Case {
    std::vector<std::uint8_t> value;
    std::size_t largest;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{2, 0, 0, 0, 'o', 'k'}, 2, "ok"},
      {{2, 0, 0, 0, 'o', 'k'}, 1, std::nullopt},
      {{2, 0, 0}, 64, std::nullopt},
      {{}, 64, std::nullopt},
      {{3, 0, 0, 0, 'o', 'k'}, 64, std::nullopt},
      {{2, 0, 0, 1, 'o', 'k'}, 64, std::nullopt},  // count 0x01000002
      {{0, 0, 0, 0}, 64, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_discovery_text(c.value, c.largest), c.text) << c.value.size();
  }
}

// Only ASCII digits count, so an Arabic-Indic digit, a sign, a trailing space or an empty group
// fails.
TEST(ValidVersionText, IsThreeGroupsOfOneToThreeDigits) {
  const std::pair<const char*, bool> cases[] = {
      {"10.2.113", true}, {"0.0.0", true},   {"1.22.333", true}, {"10.2", false},
      {"10.2.1.4", false}, {"1.2.b", false}, {"1234.1.1", false}, {"1..1", false},
      {".1.1", false},    {"1.1.", false},   {"", false},        {"1.2.3 ", false},
      {"+1.2.3", false},  {"1.2.\xD9\xA3", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_version_text(text), valid) << text;
}

// Identical contents return false. A changed name or version returns true and copies the new entry
// in.
TEST(ReplaceChangedDiscoveryEntry, ReplacesOnlyWhenNameOrVersionChanged) {
  const DiscoveredOrbits stored{"PC", "1.2.3", ip("10.0.0.2"), 50'000};
  auto same = stored;
  EXPECT_FALSE(replace_changed_discovery_entry(same, stored));
  for (auto changed : {DiscoveredOrbits{"PC 2", "1.2.3", ip("10.0.0.2"), 50'000},
                       DiscoveredOrbits{"PC", "1.2.4", ip("10.0.0.2"), 50'000}}) {
    auto entry = stored;
    EXPECT_TRUE(replace_changed_discovery_entry(entry, changed));
    EXPECT_EQ(entry, changed);
  }
}

// Whole microseconds since the epoch: the trailing 789 ns is dropped. A clock reading before the
// epoch yields a Configuration error instead of a nonce.
TEST(DiscoveryNonce, IsWholeMicrosecondsSinceTheEpoch) {
  using clock = std::chrono::system_clock;
  // Converts any duration since the epoch into a system_clock time_point.
  const auto at = [](auto since) { return clock::time_point(std::chrono::duration_cast<clock::duration>(since)); };
  EXPECT_EQ(discovery_nonce(at(0us)).value(), 0u);
  EXPECT_EQ(discovery_nonce(at(1'765'700'000s + 123'456'789ns)).value(), 1'765'700'000'123'456u);
  const auto before = discovery_nonce(at(-1us));
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is(TessilError::Kind::Configuration));
  EXPECT_EQ(before.error().text(), "system clock precedes Unix epoch");
}

// ---- the exchange -----------------------------------------------------------

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  // io.run blocks until the spawned work and everything it started are done. get then returns the
  // value or rethrows what the coroutine threw.
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

// A loopback adapter is refused with a Configuration error.
TEST(BroadcastDiscovery, RefusesAnAdapterWithoutBroadcast) {
  asio::io_context io;
  const auto found = run(io, broadcast_discovery(entry("lo", "127.0.0.1", 8, if_nametoindex("lo"))));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is(TessilError::Kind::Configuration));
  EXPECT_EQ(found.error().text(), "selected IPv4 adapter does not support Orbits broadcast discovery");
}

// The entry must still be present on the host: an index of 4'000'000 that no interface has is
// refused.
TEST(BroadcastDiscovery, RefusesAnAdapterThatIsNotListed) {
  asio::io_context io;
  const auto found = run(io, broadcast_discovery(entry("tessil-absent0", "10.255.254.1", 24, 4'000'000)));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is(TessilError::Kind::Configuration));
  EXPECT_EQ(found.error().text(), "selected IPv4 adapter is no longer available");
}

// Answers are sent from loopback addresses 127.77.0.x, port 5701, to a client
// socket on 127.0.0.1; the adapter is taken to be 127.77.0.1/24.
class DiscoveryCollect : public ::testing::Test {
 protected:
  // Answers count only when they come from kDiscoveryPort, so other source ports are given
  // explicitly.
  static udp::endpoint orbits(const char* address, std::uint16_t port = kDiscoveryPort) {
    return {ip(address), port};
  }

  // Sends from the given loopback address and port to the client's bound port; a returned error
  // fails the test at once.
  void send(const udp::endpoint& from, const std::vector<std::uint8_t>& bytes) {
    ASSERT_FALSE(test::send_datagram_from(from, client.local_endpoint(), bytes)) << from;
  }

  // Builds a valid announcement whose announced address is the sending address, so it passes the
  // sender check.
  void answer(const udp::endpoint& from, std::string name, std::uint32_t port = 50'000,
              std::uint64_t nonce = kNonce) {
    OrbitsAnnouncement a{.name = std::move(name), .address = from.address().to_v4(),
                         .port = port, .nonce = nonce};
    send(from, test::discovery_answer(a));
  }

  // elapsed spans the whole run, so tests can tell whether collection waited for the deadline.
  Result<std::vector<DiscoveredOrbits>> collect(std::chrono::milliseconds window) {
    const auto started = std::chrono::steady_clock::now();
    auto found = run(io, collect_discovery_answers(client, adapter, kNonce, started + window));
    elapsed = std::chrono::steady_clock::now() - started;
    return found;
  }

  static DiscoveredOrbits found(const char* address, std::uint16_t port, std::string name) {
    return {std::move(name), "10.2.113", ip(address), port};
  }

  asio::io_context io;
  // Bound to an ephemeral port on 127.0.0.1. Tests send before collecting, so the datagrams are
  // already queued.
  udp::socket client{io, udp::endpoint(ip("127.0.0.1"), 0)};
  // A loopback /24 adapter accepts senders in 127.77.0.x other than its own 127.77.0.1.
  const Ipv4AdapterEntry adapter{"lo", ip("127.77.0.1"), if_nametoindex("lo"), false, 24};
  std::chrono::steady_clock::duration elapsed{};
};

// One entry per address and port, the later answer replacing the earlier ("Ten renamed"), ordered
// by address and then port. Ignored are the wrong source port, the wrong nonce, the other subnet,
// the adapter's own address and the four-byte datagram. Collection still runs the full 300 ms.
TEST_F(DiscoveryCollect, KeepsOneAnswerPerAddressAndPortInOrder) {
  answer(orbits("127.77.0.10"), "Ten");
  answer(orbits("127.77.0.3"), "Three high", 50'001);
  answer(orbits("127.77.0.3"), "Three low", 50'000);
  answer(orbits("127.77.0.10"), "Ten renamed");
  answer(orbits("127.77.0.10"), "Ten renamed");
  answer(orbits("127.77.0.4", 5702), "wrong source port");
  answer(orbits("127.77.0.5"), "earlier discovery", 50'000, kNonce - 1);
  answer(orbits("127.78.0.2"), "other subnet");
  answer(orbits("127.77.0.1"), "own address");
  send(orbits("127.77.0.6"), {0x8E, 0, 4, 0});
  const auto result = collect(300ms);
  ASSERT_TRUE(result) << error_chain_text(result.error());
  EXPECT_EQ(*result, (std::vector{found("127.77.0.3", 50'000, "Three low"),
                                  found("127.77.0.3", 50'001, "Three high"),
                                  found("127.77.0.10", 50'000, "Ten renamed")}));
  EXPECT_GE(elapsed, 300ms) << "collects until the deadline";
}

// Forty answers arrive from hosts 50 down to 11. The 32 read first are hosts 50 to 19, returned
// sorted by address, and collection ends as soon as the limit is reached.
TEST_F(DiscoveryCollect, StopsAtThe32ThatAnsweredFirst) {
  for (int host = 50; host > 10; --host) {
    const std::string address = "127.77.0." + std::to_string(host);
    answer(orbits(address.c_str()), "Orbits " + std::to_string(host));
  }
  const auto result = collect(2min);
  ASSERT_TRUE(result) << error_chain_text(result.error());
  ASSERT_EQ(result->size(), kDiscoveryMaxAnswers);
  EXPECT_EQ(result->front().address, ip("127.77.0.19"));
  EXPECT_EQ(result->back().address, ip("127.77.0.50"));
  EXPECT_LT(elapsed, 1min) << "stops without waiting for the deadline";
}

// The 128 junk datagrams use up the read budget, so the valid answer queued after them is never
// read.
TEST_F(DiscoveryCollect, ReadsAtMost128Datagrams) {
  for (std::size_t i = 0; i < kDiscoveryMaxDatagrams; ++i) {
    send(orbits("127.77.0.7", i % 2 ? kDiscoveryPort : 5702), {0x8E, 0, 4, 0});
  }
  answer(orbits("127.77.0.8"), "too late");
  const auto result = collect(2min);
  ASSERT_TRUE(result) << error_chain_text(result.error());
  EXPECT_TRUE(result->empty());
  EXPECT_LT(elapsed, 1min) << "stops without waiting for the deadline";
}

// With no traffic the list is empty and the call returns once the 200 ms deadline passes.
TEST_F(DiscoveryCollect, NothingAnsweringGivesAnEmptyListAtTheDeadline) {
  const auto result = collect(200ms);
  ASSERT_TRUE(result) << error_chain_text(result.error());
  EXPECT_TRUE(result->empty());
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 30s);  // ends at the deadline, not long after
}

// Closing the socket makes the first receive fail, which comes back at once as an Io error.
TEST_F(DiscoveryCollect, ReceiveFailureIsAnIoError) {
  client.close();
  const auto result = collect(2min);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(TessilError::Kind::Io)) << error_chain_text(result.error());
  EXPECT_LT(elapsed, 1min) << "fails without waiting for the deadline";
}

}  // namespace
}  // namespace tessil
