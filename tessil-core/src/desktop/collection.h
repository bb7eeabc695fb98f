#pragma once

// Starting a collection run from the saved pairing and token, and the run task
// that keeps the collection runtime company: a traffic sample of the Orbits link
// every second for the diagnostics outbox, the link's error texts into the
// activity log, and the statuses reset when the runtime ends.

#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/settings.h"
#include "base/error.h"
#include "service/native_bounds.h"
#include "runtime/clock.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessil {

inline constexpr std::chrono::seconds kTrafficSampleInterval{1};
// A run that ends sooner than this after the last sample adds no final one.
inline constexpr std::chrono::milliseconds kFinalSampleMinimum{1};

// What a start reaches beyond the controller. Every member left empty means
// the real one: the system clocks, the desktop keyring's token, the update
// transaction's intent record, the default Orbits bounds.
struct CollectionServices {
  std::shared_ptr<Clock> clock;
  std::function<TextResult<std::string>(const std::filesystem::path&, const Pairing&)> open_token;
  std::function<TextStatus(const std::filesystem::path&, bool)> record_intent;
  std::optional<NativeBounds> native_bounds;
};

// spawn_task may take the task's first step on the calling thread. A caller
// that holds the controller lock starts its task through this instead, so that
// the task's first lock waits for the caller's release rather than deadlocking
// on a lock its own thread already holds.
TaskHandle spawn_task_after_unlock(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

// "Tessil starting: Quenda origin=..., installed version=..." for the saved connection.
std::string start_line(const Connection& connection);

// The chain text of a start failure.
std::string describe_start_error(const TessilError& error);

// Starts collection: refuses while busy ("The Tessil is closing.", "Wait for the
// current Tessil action to finish.", "Stop the Tessil first."), without a saved
// pairing ("Save a connection first.") or with an adapter that is not an IPv4
// address ("Select an IPv4 network adapter."), and passes on the token store's,
// the collector settings', the intent record's and the settings file's texts.
// On success `collection_requested` is saved as true and the run task lives.
// Waits for its command turn; the token is opened on the pool for blocking
// calls outside the lock, which is then taken once more for the checks again
// and the rest. A locked keyring is asked to unlock, which shows the desktop's
// prompt; the start waits for the person's answer (see KeyringUnlock). Does not
// wait for the run.
boost::asio::awaitable<TextStatus> start_collection(Controller controller, CollectionServices services = {});

// The same start as one synchronous step on the calling thread (never a
// runtime worker), for the start-up, before any command can come: a command
// holding the turn refuses it with "Wait for the current Tessil action to finish.".
// It never prompts: a locked keyring fails it within the keyring's short limit,
// so that the window is never held.
TextStatus start_collection_now(const Controller& controller, const CollectionServices& services = {});

}  // namespace tessil
