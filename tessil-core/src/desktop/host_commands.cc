#include "desktop/host_commands.h"

#include <array>

namespace tessil {

namespace {

constexpr std::array<std::string_view, 9> kCommands = {
    "tessil_state",          "tessil_start",          "tessil_stop",
    "tessil_save_connection", "tessil_finish_timing", "tessil_check_update",
    "tessil_install_update", "tessil_network_adapters", "tessil_discover_orbits",
};

}  // namespace

bool is_host_command(std::string_view command) {
  for (auto name : kCommands)
    if (name == command) return true;
  return false;
}

bool dispatch_command(const Controller&, UpdateRequestQueue&, HostCall call) {
  if (!is_host_command(call.command)) return false;
  call.reply(HostReply::error("The Tessil is starting."));
  return true;
}

}  // namespace tessil
