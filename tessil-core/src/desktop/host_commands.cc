#include "desktop/host_commands.h"

#include "desktop/async_runtime.h"
#include "desktop/collection.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "desktop/shutdown.h"
#include "desktop/update_ops.h"
#include "orbits/network.h"
#include "update/supervised.h"
#include "base/wipe.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/serialize.hpp>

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
  void answer(const boost::json::value& value) { send(HostReply::answer(value)); }
  void answer_json(std::string json) {
    send(HostReply::answer_json(std::make_shared<const std::string>(std::move(json))));
  }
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

awaitable<void> stop_command(Controller controller, Reply reply) {
  std::optional<ActionGuard> guard;
  {
    // After a start that is still opening its token: the stop then ends that run.
    auto turn = co_await controller.command_turn();
    StateLock state = controller.lock();
    if (state->closing) {
    reply.error("The Tessil is closing.");
    co_return;
  }
    if (state->action != CurrentAction::None) {
    reply.error("Wait for the current Tessil action to finish.");
    co_return;
  }
    if (auto recorded = record_collection_intent(controller.data_dir(), false); !recorded)
      {
    reply.error(recorded.error().message);
    co_return;
  }
    if (auto saved = save_collection_requested(controller.data_dir(), *state, false); !saved)
      {
    reply.error(saved.error().text);
    co_return;
  }
    guard.emplace(begin_action(controller, *state, CurrentAction::Stop));
  }
  co_await stop_collection(controller);
  release_action_guard(std::move(*guard));
  reply.answer(nullptr);
}

// The request may carry a pasted token. Once it is read, the arguments are
// wiped; the read request holds the one copy, wiped when the save is done.
awaitable<void> save_connection_command(Controller controller, boost::json::value args, Reply reply) {
  constexpr std::string_view kCommand = "tessil_save_connection";
  const auto* request = argument(args, "request");
  if (!request) {
    wipe_strings(args);
    reply.error(missing_argument(kCommand, "request"));
    co_return;
  }
  auto parsed = read_save_connection(*request);
  wipe_strings(args);
  if (!parsed) {
    reply.error(malformed_argument(kCommand, "request"));
    co_return;
  }
  // The save wipes the token once it has sealed it.
  reply.result(co_await save_connection(controller, std::move(*parsed)));
}

// `queued` is the queue's send, already started with its flag. Before a
// connection is saved the control step waits quietly for one, so a request
// would change nothing the page shows: it is refused with the reason instead.
awaitable<void> update_request_command(Controller controller, awaitable<bool> queued, Reply reply) {
  if (!controller.lock()->settings.pairing) {
    reply.error(kSaveConnectionFirst);
    co_return;
  }
  const bool sent = co_await std::move(queued);
  if (sent) reply.answer(nullptr);
  else reply.error(kUpdatesUnavailable);
}

awaitable<void> network_adapters_command(Reply reply) {
  auto adapters = list_ipv4_adapters();
  if (!adapters) {
    reply.error(kAdaptersUnlisted);
    co_return;
  }
  reply.answer_json(network_adapters_json(network_adapter_rows(*adapters)));
}

awaitable<void> discover_orbits_command(boost::json::value args, Reply reply) {
  constexpr std::string_view kCommand = "tessil_discover_orbits";
  const auto* adapter = argument(args, "adapter");
  if (!adapter) {
    reply.error(missing_argument(kCommand, "adapter"));
    co_return;
  }
  if (!adapter->is_string()) {
    reply.error(malformed_argument(kCommand, "adapter"));
    co_return;
  }

  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(std::string(adapter->get_string()), ec);
  if (ec) {
    reply.error(kSelectAdapter);
    co_return;
  }
  auto adapters = list_ipv4_adapters();
  if (!adapters) {
    reply.error(kAdaptersUnlisted);
    co_return;
  }
  auto chosen = std::find_if(adapters->begin(), adapters->end(),
                             [&](const Ipv4AdapterEntry& entry) { return entry.address == address; });
  if (chosen == adapters->end()) {
    reply.error(kAdapterUnavailable);
    co_return;
  }
  // The discovery refuses an adapter without room for a broadcast and one
  // that has gone since it was listed; its reasons are not the operator's concern.
  auto found = co_await broadcast_discovery(*chosen);
  if (!found) {
    reply.error(kDiscoveryFailed);
    co_return;
  }
  reply.answer_json(orbits_candidates_json(orbits_candidate_rows(*found)));
}

awaitable<void> start_command(Controller controller, Reply reply) {
  reply.result(co_await start_collection(controller));
}

awaitable<void> finish_timing_command(Controller controller, Reply reply) {
  reply.result(co_await finish_timing(controller));
}

// The task of one command. Chosen outside any coroutine, so that each command's
// arguments are moved straight into its own frame.
awaitable<void> command_task(const Controller& controller, const UpdateRequestQueue& queue, const std::string& command,
                             boost::json::value args, Reply reply) {
  if (command == "tessil_start") return start_command(controller, std::move(reply));
  if (command == "tessil_stop") return stop_command(controller, std::move(reply));
  if (command == "tessil_save_connection") return save_connection_command(controller, std::move(args), std::move(reply));
  if (command == "tessil_finish_timing") return finish_timing_command(controller, std::move(reply));
  if (command == "tessil_check_update") return update_request_command(controller, queue.send(false), std::move(reply));
  if (command == "tessil_install_update") return update_request_command(controller, queue.send(true), std::move(reply));
  if (command == "tessil_network_adapters") return network_adapters_command(std::move(reply));
  return discover_orbits_command(std::move(args), std::move(reply));
}

}  // namespace

HostReply HostReply::answer(const boost::json::value& value) {
  return answer_json(std::make_shared<const std::string>(boost::json::serialize(value)));
}

bool is_host_command(std::string_view command) {
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end();
}

bool dispatch_command(const Controller& controller, UpdateRequestQueue& update_requests, HostCall call) {
  if (!is_host_command(call.command)) return false;
  Reply reply(std::move(call.reply));
  if (call.command == "tessil_state") {
    reply.send(HostReply::answer_json(desktop_state_text(controller)));
    return true;
  }
  spawn_task(controller.executor(),
             command_task(controller, update_requests, call.command, std::move(call.args), std::move(reply)));
  return true;
}

}  // namespace tessil
