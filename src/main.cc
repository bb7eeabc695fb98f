// The program's entry: the recovery helper when the command line asks for it,
// otherwise the desktop program with its window.

#include "app_config.h"
#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/data_dir.h"
#include "desktop/host_commands.h"
#include "desktop/shutdown.h"
#include "process_hardening.h"
#include "shell/startup_thread.h"
#include "shell/webview_shell.h"
#include "test_recovery.h"
#include "test_service_route.h"
#include "update/helper.h"
#include "update/startup.h"
#include "update/startup_overrides.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessil {
namespace {

std::vector<std::string> g_arguments;
// The controller's tasks run here, beside the main loop; it lives until the process ends.
AsyncRuntime* g_runtime = nullptr;

[[noreturn]] void fatal_stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailureExit);
}

std::optional<std::string> setup_app(AppHandle& app) {
  auto data_dir = resolve_data_dir();
  if (!data_dir) return "The local application data folder is unavailable.";
  Controller controller =
      new_controller(*data_dir, updates_enabled(), g_runtime->executor(), g_runtime->blocking_executor());
  if (WindowHandle* window = app.window(kMainWindowLabel)) {
    if (!window->set_title(window_title())) return "Could not set the window title.";
  }
  app.manage(controller);
  // Diagnostics delivery starts inside, once this start holds the data directory.
  if (auto error = setup_control(app, controller)) return error;
  return std::nullopt;
}

void focus_main_window(AppHandle& app, std::vector<std::string>, std::string) {
  if (WindowHandle* window = app.window(kMainWindowLabel)) {
    window->unminimize();
    window->set_focus();
  }
}

bool invoke_handler(AppHandle& app, HostCall call) {
  auto controller = app.state<Controller>();
  auto control = app.state<Control>();
  if (!controller || !control) {
    if (!is_host_command(call.command)) return false;
    call.reply(HostReply::error("The Tessil application is not ready."));
    return true;
  }
  return dispatch_command(*controller, control->update_requests, std::move(call));
}

void handle_run_event(AppHandle& app, RunEvent& event) { handle_close(app, event); }

int run_desktop_app() {
  ShellBuilder builder;
  builder.single_instance(&focus_main_window);
  builder.invoke_handler(&invoke_handler);
  builder.setup(&setup_app);

  std::optional<Result<AppContext>> context;
  if (!run_on_startup_thread([&context] { context.emplace(build_app_context()); })) {
    fatal_stop("Quenda Tessil could not create its start-up thread.");
  }
  if (!*context) fatal_stop("Quenda Tessil could not build its configuration: " + error_chain_text(context->error()));

  auto shell = builder.build(std::move(**context), g_arguments);
  if (!shell) fatal_stop("could not start Quenda Tessil: " + error_chain_text(shell.error()));

  static AsyncRuntime runtime;
  g_runtime = &runtime;
  int code = (*shell)->run(&handle_run_event);
  // Whatever still runs on the workers is given up: the close path has already
  // saved and flushed what matters, and waiting for a stuck task could hang the exit.
  shell->reset();
  std::fflush(nullptr);
  std::_Exit(code);
}

int run_program(int argc, char** argv) {
  // Before any thread, file or window exists, in both modes.
  if (!harden_process()) fatal_stop("Quenda Tessil could not close itself to other processes.");
  g_arguments.assign(argv, argv + argc);
#ifdef TESSIL_TEST_AUTOMATION
  if (auto unusable = install_test_service_route_from_environment()) fatal_stop(*unusable);
  if (auto unusable = install_test_recovery_from_environment()) fatal_stop(*unusable);
#endif
  if (run_recovery_helper_if_requested(argc, argv)) return 0;
  return run_desktop_app();
}

}  // namespace
}  // namespace tessil

int main(int argc, char** argv) { return tessil::run_program(argc, argv); }
