#pragma once

// Ending things in order: the collection run (stop_collection, at most 15 s
// before the run task is aborted), the diagnostics delivery and the outbox's
// queue (flush_diagnostics), and the whole program when the operator closes
// the window: the close is held back, the controller decides, and a close task
// stops the run and flushes the outbox before the program exits with code 0.
// When the outbox cannot be flushed the window stays open with the reason and
// delivery resumes.

#include "desktop/app_handle.h"
#include "desktop/controller.h"
#include "desktop/settings.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace tessil {

inline constexpr std::chrono::seconds kStopBound{15};
// After an abort the run task normally ends at once; this only keeps a task
// that does not from holding the stop for ever.
inline constexpr std::chrono::seconds kAbortWaitBound{5};

inline constexpr std::string_view kCloseErrorPrefix =
    "The Tessil remains open because diagnostics could not be saved. Retry closing after the disk problem is "
    "resolved. Details: ";

// Ends the collection run: sets the stop signal, waits for the run task at most
// `bound`, aborts it past that, and leaves the collector stopped with both links
// idle. Without a recorded run it only clears the lease wait. Holds no lock
// while it waits.
boost::asio::awaitable<void> stop_collection(Controller controller,
                                             std::chrono::steady_clock::duration bound = kStopBound);

// Ends the delivery task and flushes the outbox (at most 2 s); the flush's
// text on failure. Delivery is not restarted here.
boost::asio::awaitable<TextStatus> flush_diagnostics(Controller controller);

// The close: closing, stop, flush. On a flush failure the close is given up:
// `close_error` explains it, `closing` is cleared and delivery restarts.
boost::asio::awaitable<TextStatus> shutdown_for_close(Controller controller,
                                                      std::chrono::steady_clock::duration bound = kStopBound);

enum class CloseOutcome : std::uint8_t { Refused, CloseWithLiveRun, CloseWithoutLiveRun };

// Decides a close request of the window, under one hold of the lock: refused
// while closing or while an action runs; otherwise records the intent, saves
// `collection_requested` as false (a failure of either becomes `settings_error`
// and refuses) and marks the controller closing.
CloseOutcome request_close(const Controller& controller);

// The close path of the shell's run-event callback. Holds back every close of
// the window "main" and, when the controller accepts it, starts the close task.
// Closes of other windows and other events pass untouched. `app` must outlive
// the program's tasks (the shell owns it for the whole run).
void handle_close(AppHandle& app, RunEvent& event);

// The close task: shutdown_for_close, then on success the deliberate-exit
// record and exit code 0; on failure the window stays open showing `close_error`.
boost::asio::awaitable<void> close_and_exit(AppHandle& app, Controller controller);

// The body of the diagnostics delivery task. Its coroutine may outlive the
// callable, so it must take what it needs as parameters, not as captures.
using DeliveryTaskBody = std::function<boost::asio::awaitable<void>(Controller)>;

// Starts the delivery task unless the controller is closing or a live one is
// recorded.
void ensure_diagnostics_delivery(const Controller& controller);
void ensure_diagnostics_delivery(const Controller& controller, const DeliveryTaskBody& body);

}  // namespace tessil
