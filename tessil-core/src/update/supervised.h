#pragma once

// The relaunched program's side of the recovery helper's supervision: the
// readiness records it writes every two seconds, the watch over the helper's
// process, and the two small records every run leaves while an update is
// pending (the user's close and the user's wish to collect).

#include "update/recovery_records.h"
#include "base/uuid.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace tessil {

class Controller;

inline constexpr std::chrono::milliseconds kHealthInterval{2'000};
inline constexpr std::chrono::milliseconds kHelperWatchLimit{600'000};

// Writes "recovery/health.json" every `interval` until the transaction has
// ended. `ready` is asked before each record; with `auto_start_ok` false every
// record says not ready.
boost::asio::awaitable<void> run_health_loop(std::filesystem::path data_dir, Uuid transaction, bool auto_start_ok,
                                             std::function<bool()> ready,
                                             std::chrono::milliseconds interval = kHealthInterval);

// The health task of a supervised relaunch: ready while the settings loaded.
boost::asio::awaitable<void> run_health_task(std::filesystem::path data_dir, Controller controller,
                                             bool auto_start_ok, Uuid transaction);

// Waits up to `limit` for the helper process to end; when it ended while the
// transaction is still pending, calls `exit_process(1)` (by default the
// process ends at once, without the orderly close).
void watch_recovery_helper(const std::filesystem::path& data_dir, std::uint32_t helper_process,
                           std::chrono::milliseconds limit = kHelperWatchLimit,
                           const std::function<void(int)>& exit_process = {});

// Leaves the deliberate-close marker and a final health record while the
// relaunched program of a pending transaction is under supervision.
void record_deliberate_exit(const std::filesystem::path& data_dir);
void record_deliberate_exit(const Controller& controller);

// Writes the user's wish to collect for a pending transaction; nothing with no
// transaction or an ended one. Fails with the write's text.
UpdateResult<void> record_collection_intent(const std::filesystem::path& data_dir, bool requested);
UpdateResult<void> record_collection_intent(const Controller& controller, bool requested);

}  // namespace tessil
