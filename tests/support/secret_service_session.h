#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessil::test {

// A private desktop keyring for tests: a D-Bus session daemon of its own (no
// service activation, so nothing else starts on it) and a gnome-keyring daemon
// offering the Secret Service with its login keyring created and unlocked.
// While it lives, this process's session bus, HOME and XDG folders point at
// temporary ones; the destructor stops both daemons and restores them.
class SecretServiceSession {
 public:
  // The password that unlocks the login keyring.
  static constexpr std::string_view kKeyringPassword = "tessil-test-keyring";

  // Null, with the reason in `error`, when a daemon could not be started.
  static std::unique_ptr<SecretServiceSession> start(std::string* error);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  std::filesystem::path home() const { return root_ / "home"; }

  // Locks the login keyring (locking never prompts); false when the call failed.
  bool lock_login_keyring();
  // Whether the login keyring is locked, as the keyring answers within a few
  // seconds; nothing when it did not answer.
  std::optional<bool> login_keyring_locked() const;
  // True while the keyring daemon's process lives (it has not exited or crashed).
  bool keyring_running();
  // Stops the keyring daemon, leaving the bus up with no Secret Service on it.
  void stop_keyring();
  // Freezes the keyring daemon: calls to it wait unanswered, as with a keyring
  // that has stopped answering, until `resume_keyring` lets it answer them.
  bool pause_keyring();
  bool resume_keyring();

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

// Watches the test bus for method calls to the Secret Service, so that a test
// can wait for the moment a caller has asked the keyring. The bus hands it a
// copy of each call (it is a bus monitor); it never answers or sends anything.
class KeyringCallWatch {
 public:
  // Null, with the reason in `error`, when the bus refused to be watched.
  static std::unique_ptr<KeyringCallWatch> start(const SecretServiceSession& session, std::string* error);
  ~KeyringCallWatch();
  KeyringCallWatch(const KeyringCallWatch&) = delete;
  KeyringCallWatch& operator=(const KeyringCallWatch&) = delete;

  // Calls seen so far.
  std::size_t calls() const;
  // Calls of the method named `member` (such as "Unlock") seen so far.
  std::size_t calls_to(std::string_view member) const;
  // True once more than `seen` calls were seen; false when `limit` passed first.
  bool wait_for_call_after(std::size_t seen, std::chrono::milliseconds limit) const;
  // True once more than `seen` calls of `member` were seen; false when `limit` passed first.
  bool wait_for_call_to_after(std::string_view member, std::size_t seen, std::chrono::milliseconds limit) const;

  struct Shared;  // what the bus's thread and the test share

 private:
  KeyringCallWatch() = default;
  std::shared_ptr<Shared> shared_;
  void* bus_ = nullptr;  // GDBusConnection
  unsigned filter_ = 0;
};

}  // namespace tessil::test
