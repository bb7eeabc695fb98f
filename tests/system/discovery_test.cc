// Discovery for real: a broadcast from a "near" network namespace over a veth
// pair to a test Orbits in a "far" one. Nothing leaves these namespaces.

#include "orbits/network.h"

#include "support/discovery_responder.h"
#include "support/network_namespaces.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

namespace tessil {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::make_address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::DiscoveryResponder;
using test::OrbitsAnnouncement;

using Found = Result<std::vector<DiscoveredOrbits>>;

// One line per entry as "name address/prefix #index", so a whole listing can be compared as a
// single string.
std::string describe(const std::vector<Ipv4AdapterEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.name + " " + e.address.to_string() + "/" + std::to_string(e.prefix) + " #" +
           std::to_string(e.if_index) + "\n";
  }
  return out;
}

// Each test gets fresh near and far namespaces joined by a veth pair, and a responder runs in the
// far one.
class DiscoveryOverVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    net_ = test::VethNamespaces::create(why_not);
    if (!net_) {
      std::cerr << "SKIPPED discovery over network namespaces: " << why_not << "\n";
      // Skipping from SetUp skips the test body too, so machines that cannot create namespaces
      // report a skip rather than a failure.
      GTEST_SKIP() << "cannot create network namespaces: " << why_not;
    }
    add_address(net_->near(), net_->near_interface(), "10.231.0.1/24");
    for (const char* far : {"10.231.0.2/24", "10.231.0.3/24", "10.231.0.4/24", "10.231.0.5/24",
                            "10.232.0.2/24"}) {
      add_address(net_->far(), net_->far_interface(), far);
    }
  }

  // A failed ip command prints output, so an empty string means it succeeded.
  void add_address(const std::string& ns, const std::string& interface, const char* cidr) {
    ASSERT_EQ(net_->ip_in(ns, {"address", "add", cidr, "dev", interface}), "");
  }

  // The near side's veth entry, once the system reports the link running.
  Ipv4AdapterEntry near_adapter() {
    Ipv4AdapterEntry found;
    test::run_in_network_namespace(net_->near(), [&] {
      // Polls for up to five seconds; a listing error fails at once rather than retrying.
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < give_up) {
        const auto listed = list_ipv4_adapters();
        if (!listed) {
          ADD_FAILURE() << error_chain_text(listed.error());
          return;
        }
        for (const auto& e : *listed) {
          if (e.name == net_->near_interface()) {
            found = e;
            return;
          }
        }
        std::this_thread::sleep_for(10ms);  // the kernel marks a new link running shortly after
      }
      ADD_FAILURE() << "the veth adapter was never listed as running";
    });
    return found;
  }

  // Built inside the far namespace so that its socket belongs there.
  void start_responder(DiscoveryResponder::Script script) {
    test::run_in_network_namespace(
        net_->far(), [&] { responder_ = std::make_unique<DiscoveryResponder>(std::move(script)); });
  }

  // Runs `discoveries` discoveries at once on one runtime in the near namespace.
  std::vector<Found> discover(const Ipv4AdapterEntry& adapter, int discoveries = 1) {
    std::vector<Found> results;
    test::run_in_network_namespace(net_->near(), [&] {
      asio::io_context io;
      std::vector<std::future<Found>> running;
      for (int i = 0; i < discoveries; ++i) {
        // All discoveries are spawned before the context runs, so they start together and race for
        // the same port.
        running.push_back(asio::co_spawn(io, broadcast_discovery(adapter), asio::use_future));
      }
      const auto started = std::chrono::steady_clock::now();
      io.run();
      // One elapsed time covers all the discoveries together, and each later call to discover
      // overwrites it.
      elapsed_ = std::chrono::steady_clock::now() - started;
      // get() cannot block here, since run() returns only once every coroutine has finished.
      for (auto& r : running) results.push_back(r.get());
    });
    return results;
  }

  // The announcement's address and the UDP source address are both set to `from`, so a reply can
  // differ from the others only by port, nonce or subnet.
  static DiscoveryResponder::Reply reply(const char* from, OrbitsAnnouncement a,
                                         std::uint16_t from_port = kDiscoveryPort) {
    a.address = make_address_v4(from);
    return {udp::endpoint(a.address, from_port), test::discovery_answer(a)};
  }

  // Members are destroyed in reverse order, so responder_ goes before net_ and its socket closes
  // while its namespace still exists.
  std::unique_ptr<test::VethNamespaces> net_;
  std::unique_ptr<DiscoveryResponder> responder_;  // stopped before the namespaces go
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(DiscoveryOverVeth, ListsTheNamespaceAdaptersByKernelName) {
  // An alias address under its own label, to check that the listing reports the kernel interface
  // name rather than the label.
  ASSERT_EQ(net_->ip_in(net_->near(), {"address", "add", "10.231.0.9/24", "dev",
                                       net_->near_interface(), "label",
                                       net_->near_interface() + ":9"}),
            "");
  // A veth pair that is never set up: its address must be missing from the listing.
  ASSERT_EQ(net_->ip_in(net_->near(), {"link", "add", "tqdown0", "type", "veth", "peer", "name", "tqdown1"}), "");
  ASSERT_EQ(net_->ip_in(net_->near(), {"address", "add", "10.240.0.1/24", "dev", "tqdown0"}), "");
  const auto adapter = near_adapter();
  std::vector<Ipv4AdapterEntry> listed;
  std::uint32_t index = 0;
  test::run_in_network_namespace(net_->near(), [&] {
    index = if_nametoindex(net_->near_interface().c_str());
    listed = list_ipv4_adapters().value();
  });
  const auto& name = net_->near_interface();
  // Both near addresses carry the near interface's name and index, tqdown0 is absent, and loopback
  // is index 1.
  EXPECT_EQ(describe(listed), name + " 10.231.0.1/24 #" + std::to_string(index) + "\n" +
                                  name + " 10.231.0.9/24 #" + std::to_string(index) + "\n" +
                                  "lo 127.0.0.1/8 #1\n");
  EXPECT_TRUE(adapter_supports_discovery(adapter));
}

TEST_F(DiscoveryOverVeth, FindsTheOrbitsOfTheAdapterSubnet) {
  const auto adapter = near_adapter();
  start_responder([](std::uint64_t nonce) {
    const auto announce = [&](const char* name, std::uint32_t port, std::uint64_t n = 0) {
      return OrbitsAnnouncement{.name = name, .port = port, .nonce = n ? n : nonce};
    };
    return std::vector{
        reply("10.231.0.2", announce("Orbits A", 50'000)),
        reply("10.231.0.3", announce("Orbits B", 50'001)),
        reply("10.231.0.3", announce("Orbits B low", 50'000)),
        reply("10.231.0.2", announce("Orbits A renamed", 50'000)),
        reply("10.231.0.4", announce("wrong source port", 50'000), 5702),
        reply("10.231.0.5", announce("earlier discovery", 50'000, nonce - 1)),
        reply("10.232.0.2", announce("other subnet", 50'000)),
    };
  });
  // Wall-clock bounds taken around the discovery, which the nonce read from the request must fall
  // between.
  const auto before = std::chrono::system_clock::now();
  auto results = discover(adapter);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]) << error_chain_text(results[0].error());
  const auto orbits = [](const char* address, std::uint16_t port, const char* name) {
    return DiscoveredOrbits{name, "10.2.113", make_address_v4(address), port};
  };
  // The expected list is ordered by address and then by port, not by the order of the replies.
  EXPECT_EQ(*results[0], (std::vector{orbits("10.231.0.2", 50'000, "Orbits A renamed"),
                                      orbits("10.231.0.3", 50'000, "Orbits B low"),
                                      orbits("10.231.0.3", 50'001, "Orbits B")}));
  // Collects for its two-second window and then ends; a wide bound, since a busy machine runs late.
  EXPECT_GE(elapsed_, 1900ms);
  EXPECT_LT(elapsed_, 12s);

  const auto requests = responder_->requests();
  ASSERT_EQ(requests.size(), 1u) << "one broadcast per discovery";
  ASSERT_EQ(requests[0].size(), kDiscoveryRequestSize);
  std::uint64_t nonce = 0;
  // Bytes 40 to 47 hold the nonce least significant first; for example, 0x01 at byte 40 and zeros
  // elsewhere give 1.
  for (int i = 7; i >= 0; --i) nonce = (nonce << 8) | requests[0][40 + i];
  const auto request = build_discovery_request(nonce);
  EXPECT_EQ(requests[0], std::vector<std::uint8_t>(request.begin(), request.end()));
  const auto micros = [](auto t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
  };
  // Together these checks require a nonce equal to microseconds since the epoch, taken during the
  // call.
  EXPECT_GE(nonce, micros(before));
  EXPECT_LE(nonce, micros(after));
}

// No responder is started, so no reply can arrive and the full window must pass.
TEST_F(DiscoveryOverVeth, NothingAnsweringGivesAnEmptyListAfterTwoSeconds) {
  const auto adapter = near_adapter();
  auto results = discover(adapter);
  ASSERT_TRUE(results.at(0)) << error_chain_text(results[0].error());
  EXPECT_TRUE(results[0]->empty());
  EXPECT_GE(elapsed_, 2s);
  EXPECT_LT(elapsed_, 12s);
}

// Two discoveries on one runtime: the first holds the discovery port, so the second cannot bind
// it.
TEST_F(DiscoveryOverVeth, ASecondDiscoveryAtTheSameTimeCannotBindThePort) {
  const auto adapter = near_adapter();
  auto results = discover(adapter, 2);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << error_chain_text(results[0].error());
  // The failure is an I/O error rather than an empty list.
  ASSERT_FALSE(results[1]);
  EXPECT_TRUE(results[1].error().is(TessilError::Kind::Io)) << error_chain_text(results[1].error());
}

TEST_F(DiscoveryOverVeth, RefusesAnAdapterThatChangedOrWentDown) {
  const auto adapter = near_adapter();
  start_responder([](std::uint64_t) { return std::vector<DiscoveryResponder::Reply>{}; });
  auto other_prefix = adapter;
  // The same interface with a /16 prefix no longer matches the system's entry, so it is refused.
  other_prefix.prefix = 16;
  auto changed = discover(other_prefix);
  ASSERT_FALSE(changed.at(0));
  EXPECT_EQ(changed[0].error().text(), "selected IPv4 adapter is no longer available");

  // With the link down, even the unchanged entry no longer matches a running adapter.
  ASSERT_EQ(net_->ip_in(net_->near(), {"link", "set", net_->near_interface(), "down"}), "");
  auto down = discover(adapter);
  ASSERT_FALSE(down.at(0));
  EXPECT_TRUE(down[0].error().is(TessilError::Kind::Configuration));
  EXPECT_EQ(down[0].error().text(), "selected IPv4 adapter is no longer available");
  // Refused before any exchange: no broadcast went out, and no window was waited for.
  EXPECT_TRUE(responder_->requests().empty());
  // elapsed_ here comes from the second discovery only, the one against the downed link.
  EXPECT_LT(elapsed_, 2s);
}

}  // namespace
}  // namespace tessil
