#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessil::test {

// A private desktop keyring for tests: a D-Bus session daemon of its own (no
// service activation, so nothing else starts on it) and a gnome-keyring daemon
// offering the Secret Service with its login keyring created and unlocked.
// While it lives, this process's session bus, HOME and XDG folders point at
// temporary ones; the destructor stops both daemons and restores them.
class SecretServiceSession {
 public:
  // Null, with the reason in `error`, when a daemon could not be started.
  static std::unique_ptr<SecretServiceSession> start(std::string* error);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  std::filesystem::path home() const { return root_ / "home"; }

  // Locks the login keyring (locking never prompts); false when the call failed.
  bool lock_login_keyring();
  // Stops the keyring daemon, leaving the bus up with no Secret Service on it.
  void stop_keyring();

 private:
  SecretServiceSession() = default;
  bool start_bus(std::string* error);
  bool start_keyring(std::string* error);
  void set_env(const char* name, const std::string& value);

  std::filesystem::path root_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace tessil::test
