// The two ways a saved connection comes in from outside: the bytes of
// "settings.json" at start, and the argument of the save-connection command that
// the page sends. The first input byte chooses (even: the file, odd: the command);
// the rest is the file, or the JSON text of the command's arguments.
//
// The file goes through the real load from a data directory; what loads must save
// and load again unchanged. The command goes through the real dispatcher of a real
// controller. No desktop keyring is reachable here, so a save can never succeed and
// the controller's state stays the same from one input to the next.

#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/file_io.h"
#include "desktop/host_commands.h"
#include "desktop/settings.h"
#include "scratch_folder.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kReadFailed = "Could not read the saved connection.";
constexpr std::string_view kOtherOrigin = "Enter a current Tessil Token from Quenda.";

// Every answer the command may give here: the argument refusals, then the
// validation texts in the order the save meets them, then the keyring's refusal.
constexpr std::array<std::string_view, 9> kCommandAnswers = {
    "The command tessil_save_connection needs the argument request.",
    "The argument request of the command tessil_save_connection is malformed.",
    "Enter an Orbits hostname or IP address and a port from 1 to 65535.",
    "Select an IPv4 network adapter.",
    "Could not save the connection.",
    "Enter a current Tessil Token from Quenda.",
    "Enter a Tessil Token from Quenda.",
    "Paste the 64-character Tessil Token from Quenda.",
    "The desktop keyring could not protect the Tessil Token.",
};

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out.flush()));
}

bool loads_as(const fs::path& data_dir, const tessil::Settings& expected) {
  auto loaded = tessil::load_settings(data_dir);
  return loaded && *loaded == expected;
}

void fuzz_settings_file(std::string_view bytes) {
  const fs::path& data_dir = fuzz::scratch_folder("tessil-settings-fuzz").fresh();
  write_file(data_dir / tessil::kSettingsFileName, bytes);
  auto loaded = tessil::load_settings(data_dir);
  auto parsed = tessil::read_settings(bytes);

  if (bytes.size() > tessil::kFileReadCap || !parsed) {
    check(!loaded && loaded.error().text == kReadFailed);
    return;
  }
  if (parsed->pairing && parsed->pairing->connection.server != tessil::builtin_service_origin()) {
    check(!loaded && loaded.error().text == kOtherOrigin);
    return;
  }
  check(loaded && *loaded == *parsed);

  // What loaded is written in the file's own form, which reads back the same and
  // has the members of the value form.
  const std::string text = tessil::serialize_settings(*loaded);
  auto again = tessil::read_settings(text);
  check(again && *again == *loaded);
  check(boost::json::parse(text) == tessil::write_settings_value(*loaded));
  check(tessil::save_settings(data_dir, *loaded).has_value());
  check(loads_as(data_dir, *loaded));
}

// The controller's data directory outlives the controller, which is never torn down.
const fs::path& controller_data_dir() {
  static fuzz::ScratchFolder folder("tessil-settings-fuzz-controller");
  return folder.path();
}

struct CommandFixture {
  tessil::AsyncRuntime runtime{2, 1};
  tessil::Controller controller = tessil::new_controller(controller_data_dir(), false, runtime.executor());
  tessil::UpdateRequestQueue queue{runtime.executor()};
};

CommandFixture& command_fixture() {
  static CommandFixture* f = [] {
    // Only a session bus that is already known is used, so with neither set there is no keyring.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    return new CommandFixture();
  }();
  return *f;
}

void fuzz_save_connection_command(std::string_view text) {
  // The shell hands over only what parses as JSON.
  boost::system::error_code ec;
  boost::json::value args = boost::json::parse(text, ec);
  if (ec) return;
  CommandFixture& f = command_fixture();

  auto answered = std::make_shared<std::promise<tessil::HostReply>>();
  auto reply = answered->get_future();
  const bool handled = tessil::dispatch_command(
      f.controller, f.queue, tessil::HostCall{"tessil_save_connection", args, [answered](tessil::HostReply r) {
                                                answered->set_value(std::move(r));
                                              }});
  check(handled);
  check(reply.wait_for(10s) == std::future_status::ready);
  const tessil::HostReply answer = reply.get();
  check(!answer.ok());
  check(std::find(kCommandAnswers.begin(), kCommandAnswers.end(), answer.error_text()) != kCommandAnswers.end());
  // A refused save leaves nothing behind: no settings, no token file, no temporary file.
  for (const auto& entry : fs::directory_iterator(controller_data_dir())) {
    check(entry.path().filename() == "diagnostics");
  }

  // An argument that reads is never called malformed, and one that does not, always.
  const auto* object = args.if_object();
  const auto* request = object ? object->if_contains("request") : nullptr;
  if (request == nullptr) {
    check(answer.error_text() == kCommandAnswers[0]);
    return;
  }
  auto read = tessil::read_save_connection(*request);
  check(read.has_value() == (answer.error_text() != kCommandAnswers[1]));
  if (read) {
    auto connection = tessil::read_connection_value(tessil::connection_value(read->connection));
    check(connection && *connection == read->connection);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    fuzz_save_connection_command(rest);
  } else {
    fuzz_settings_file(rest);
  }
  return 0;
}
