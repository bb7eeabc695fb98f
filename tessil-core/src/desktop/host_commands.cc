#include "desktop/host_commands.h"

#include "desktop/async_runtime.h"
#include "desktop/collection.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "desktop/shutdown.h"
#include "network.h"
#include "update/supervised.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace tessil {

namespace {

using boost::asio::awaitable;

constexpr std::array<std::string_view, 9> kCommands = {
    "tessil_state",          "tessil_start",          "tessil_stop",
    "tessil_save_connection", "tessil_finish_timing", "tessil_check_update",
    "tessil_install_update", "tessil_network_adapters", "tessil_discover_orbits",
};

constexpr std::string_view kSelectAdapter = "Select an IPv4 network adapter.";
constexpr std::string_view kAdaptersUnlisted = "Could not list the computer's IPv4 network adapters.";
constexpr std::string_view kAdapterUnavailable = "The selected network adapter is unavailable.";
constexpr std::string_view kDiscoveryFailed = "Orbits discovery could not complete on this network adapter.";
constexpr std::string_view kUpdatesUnavailable = "The update controller is unavailable.";
// Only when a command task is torn down before it answers (the program is ending).
constexpr std::string_view kCommandAbandoned = "The Tessil could not finish this command.";

// Answers a call exactly once: the first answer wins, and a task that ends
// without answering (torn down with the runtime) still answers.
class Reply {
 public:
  explicit Reply(std::function<void(HostReply)> reply) : reply_(std::move(reply)) {}
  Reply(Reply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (reply_) send(HostReply::error(std::string(kCommandAbandoned)));
  }

  void send(HostReply reply) {
    if (!reply_) return;
    auto once = std::exchange(reply_, nullptr);
    once(std::move(reply));
  }
  void answer(boost::json::value value) { send(HostReply::answer(std::move(value))); }
  void error(std::string_view text) { send(HostReply::error(std::string(text))); }
  void result(const TextStatus& status) {
    if (status) answer(nullptr);
    else error(status.error().text);
  }

 private:
  std::function<void(HostReply)> reply_;
};

// The shell's own refusals of an argument.
std::string missing_argument(std::string_view command, std::string_view key) {
  return "The command " + std::string(command) + " needs the argument " + std::string(key) + ".";
}
std::string malformed_argument(std::string_view command, std::string_view key) {
  return "The argument " + std::string(key) + " of the command " + std::string(command) + " is malformed.";
}

const boost::json::value* argument(const boost::json::value& args, std::string_view key) {
  const auto* object = args.if_object();
  if (!object) return nullptr;
  return object->if_contains(key);
}

boost::json::value json_of(const std::string& text) { return boost::json::parse(text); }

awaitable<void> stop_command(Controller controller, Reply reply) {
  std::optional<ActionGuard> guard;
  {
    StateLock state = controller.lock();
    if (state->closing) co_return reply.error("The Tessil is closing.");
    if (state->action != CurrentAction::None) co_return reply.error("Wait for the current Tessil action to finish.");
    if (auto recorded = record_collection_intent(controller.data_dir(), false); !recorded)
      co_return reply.error(recorded.error().message);
    if (auto saved = save_collection_requested(controller.data_dir(), *state, false); !saved)
      co_return reply.error(saved.error().text);
    guard.emplace(begin_action(controller, *state, CurrentAction::Stop));
  }
  co_await stop_collection(controller);
  release_action_guard(std::move(*guard));
  reply.answer(nullptr);
}

awaitable<void> save_connection_command(Controller controller, boost::json::value args, Reply reply) {
  constexpr std::string_view kCommand = "tessil_save_connection";
  const auto* request = argument(args, "request");
  if (!request) co_return reply.error(missing_argument(kCommand, "request"));
  auto parsed = read_save_connection(*request);
  if (!parsed) co_return reply.error(malformed_argument(kCommand, "request"));
  reply.result(save_connection(controller, *parsed));
}

awaitable<void> update_request_command(UpdateRequestQueue queue, bool install_requested, Reply reply) {
  if (!co_await queue.send(install_requested)) co_return reply.error(kUpdatesUnavailable);
  reply.answer(nullptr);
}

awaitable<void> network_adapters_command(Reply reply) {
  auto adapters = list_ipv4_adapters();
  if (!adapters) co_return reply.error(kAdaptersUnlisted);
  reply.answer(json_of(network_adapters_json(network_adapter_rows(*adapters))));
}

awaitable<void> discover_orbits_command(boost::json::value args, Reply reply) {
  constexpr std::string_view kCommand = "tessil_discover_orbits";
  const auto* adapter = argument(args, "adapter");
  if (!adapter) co_return reply.error(missing_argument(kCommand, "adapter"));
  if (!adapter->is_string()) co_return reply.error(malformed_argument(kCommand, "adapter"));

  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(std::string(adapter->get_string()), ec);
  if (ec) co_return reply.error(kSelectAdapter);
  auto adapters = list_ipv4_adapters();
  if (!adapters) co_return reply.error(kAdaptersUnlisted);
  auto chosen = std::find_if(adapters->begin(), adapters->end(),
                             [&](const Ipv4AdapterEntry& entry) { return entry.address == address; });
  if (chosen == adapters->end()) co_return reply.error(kAdapterUnavailable);
  // The discovery refuses an adapter without room for a broadcast and one
  // that has gone since it was listed; its reasons are not the operator's concern.
  auto found = co_await broadcast_discovery(*chosen);
  if (!found) co_return reply.error(kDiscoveryFailed);
  reply.answer(json_of(orbits_candidates_json(orbits_candidate_rows(*found))));
}

awaitable<void> run_command(Controller controller, UpdateRequestQueue queue, std::string command,
                            boost::json::value args, Reply reply) {
  if (command == "tessil_start") {
    reply.result(start_collection(controller));
  } else if (command == "tessil_stop") {
    co_await stop_command(controller, std::move(reply));
  } else if (command == "tessil_save_connection") {
    co_await save_connection_command(controller, std::move(args), std::move(reply));
  } else if (command == "tessil_finish_timing") {
    reply.result(finish_timing(controller));
  } else if (command == "tessil_check_update") {
    co_await update_request_command(queue, false, std::move(reply));
  } else if (command == "tessil_install_update") {
    co_await update_request_command(queue, true, std::move(reply));
  } else if (command == "tessil_network_adapters") {
    co_await network_adapters_command(std::move(reply));
  } else if (command == "tessil_discover_orbits") {
    co_await discover_orbits_command(std::move(args), std::move(reply));
  }
}

}  // namespace

bool is_host_command(std::string_view command) {
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end();
}

bool dispatch_command(const Controller& controller, UpdateRequestQueue& update_requests, HostCall call) {
  if (!is_host_command(call.command)) return false;
  Reply reply(std::move(call.reply));
  if (call.command == "tessil_state") {
    reply.answer(json_of(desktop_state_json(desktop_state(controller))));
    return true;
  }
  spawn_task(controller.executor(), run_command(controller, update_requests, std::move(call.command),
                                                std::move(call.args), std::move(reply)));
  return true;
}

}  // namespace tessil
