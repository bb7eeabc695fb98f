#pragma once

// The last stage of a control step that saved a prepared transaction: check
// both installers, acknowledge a website request, start the recovery helper,
// wait until it shows it runs, then stop collection, flush the outbox and exit.
// When anything fails before the exit the program keeps running and the
// transaction stays on disk for a later step.

#include "update/recovery_records.h"
#include "update/release.h"
#include "base/uuid.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tessil {

class AppHandle;
class Controller;

inline constexpr std::string_view kWebsiteRequestRefused = "The website request is no longer accepted.";
inline constexpr std::string_view kHelperNotReady = "The recovery helper did not become ready.";

inline constexpr std::chrono::milliseconds kHelperReadyLimit{10'000};
inline constexpr std::chrono::milliseconds kHelperReadyPoll{100};

// What the hand-over works with. `launch_helper` starts the helper for the data
// directory (launch_recovery_helper unless a test puts a stand-in there).
struct HandoverContext {
  UpdateService service;
  std::filesystem::path data_dir;
  Uuid installation_id;
  AppHandle* app = nullptr;
  std::function<UpdateResult<void>(const std::filesystem::path&)> launch_helper;
  std::chrono::milliseconds helper_ready_limit = kHelperReadyLimit;
};

// Success: the program has been asked to exit with code 0. The caller holds
// the install action for the whole hand-over.
boost::asio::awaitable<UpdateResult<void>> hand_over_to_recovery_helper(const HandoverContext& context,
                                                                       Controller controller,
                                                                       Transaction& transaction);

}  // namespace tessil
