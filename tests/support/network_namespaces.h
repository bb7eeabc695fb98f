#pragma once

// Private network namespaces for tests that must send real broadcasts: two
// namespaces joined by a veth pair, so that no test datagram ever reaches a
// network of the machine that runs the tests.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {

// Runs /usr/sbin/ip (or the first `ip` on PATH) with `args`; returns an empty
// text on success, otherwise the command line, its exit status and its output.
std::string run_ip(const std::vector<std::string>& args);

// Moves the calling thread into the named namespace (of /run/netns); returns
// an empty text on success, otherwise why it failed.
std::string enter_network_namespace(const std::string& name);

// Runs `work` on a thread of its own inside the named namespace. Sockets
// made there, and threads started there, stay in that namespace.
template <class Work>
void run_in_network_namespace(const std::string& name, Work&& work) {
  std::string failure;
  std::thread thread([&] {
    failure = enter_network_namespace(name);
    if (!failure.empty()) return;
    try {
      work();
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    }
  });
  thread.join();
  if (!failure.empty()) ADD_FAILURE() << "in network namespace " << name << ": " << failure;
}

// Two fresh namespaces, "near" and "far", named after this process, joined
// by a veth pair that is up on both sides, each with its loopback up.
// Destroying it deletes both namespaces and with them the pair.
class VethNamespaces {
 public:
  // Nothing, with `why_not` set, when this process may not create them.
  static std::unique_ptr<VethNamespaces> create(std::string& why_not);
  ~VethNamespaces();
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  const std::string& near() const { return near_; }
  const std::string& far() const { return far_; }
  const std::string& near_interface() const { return near_if_; }
  const std::string& far_interface() const { return far_if_; }

  // `ip -n <namespace> <args...>`; empty on success, else the failure.
  std::string ip_in(const std::string& ns, std::vector<std::string> args) const;

 private:
  VethNamespaces() = default;

  std::string near_;
  std::string far_;
  std::string near_if_;
  std::string far_if_;
  std::vector<std::string> created_;
};

}  // namespace tessil::test
