#pragma once

// The desktop web-view shell: one window whose content is the embedded page,
// the page's calls to the host, and the main loop the program lives in.

#include "app_config.h"
#include "desktop/app_handle.h"
#include "desktop/host_commands.h"
#include "base/error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessil {

// Runs in the first instance when a later start forwarded its command line.
using InstanceCallback = std::function<void(AppHandle&, std::vector<std::string> arguments, std::string working_directory)>;
// Takes one call from the page; false when no command handled it (the shell then refuses it).
using CommandHandler = std::function<bool(AppHandle&, HostCall)>;
// Runs once when the main loop starts; an error text is a fatal start-up failure.
using SetupCallback = std::function<std::optional<std::string>(AppHandle&)>;
using RunEventCallback = std::function<void(AppHandle&, RunEvent&)>;

// Exit code of every start-up failure.
inline constexpr int kStartupFailureExit = 101;

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the main loop until the program is asked to exit; returns its exit code.
  virtual int run(RunEventCallback on_run_event) = 0;
  virtual AppHandle& handle() = 0;
};

class ShellBuilder {
 public:
  ShellBuilder& single_instance(InstanceCallback callback) {
    on_instance_ = std::move(callback);
    return *this;
  }
  ShellBuilder& invoke_handler(CommandHandler handler) {
    on_command_ = std::move(handler);
    return *this;
  }
  ShellBuilder& setup(SetupCallback callback) {
    on_setup_ = std::move(callback);
    return *this;
  }

  // Checks for a running instance first: when one runs, this start is forwarded
  // to it and the process ends with code 0 here. Otherwise creates the window.
  Result<std::unique_ptr<Shell>> build(AppContext context, std::vector<std::string> arguments);

 private:
  InstanceCallback on_instance_;
  CommandHandler on_command_;
  SetupCallback on_setup_;
};

}  // namespace tessil
