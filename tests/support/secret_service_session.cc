/*
 * Runs a private session bus and keyring daemon for a test and watches calls to them.
 * SecretServiceSession::start makes a temporary root, points HOME, the XDG folders and DISPLAY at
 * it through set_env, which remembers each variable's first value, then starts dbus-daemon, reads
 * the address it prints, and starts gnome-keyring-daemon with the login password on stdin, waiting
 * until it owns the Secret Service name. Later methods each open a short-lived connection to that
 * bus. KeyringCallWatch turns its own connection into a bus monitor and counts keyring calls in a
 * Shared block that its filter and the test thread reach under one mutex.
 */
#include "support/secret_service_session.h"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessil::test {
namespace {

// Bounds both startup waits: for the bus address line and for the keyring to claim its name.
constexpr auto kStartLimit = std::chrono::seconds(10);

// Starts `argv` with this process's environment; `stdin_fd`/`stdout_fd` are given
// to the child when not -1, else it gets /dev/null (a daemon must not hold the test's
// output open). The child is killed when this process dies, so that a crashed test
// leaves no daemon behind.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  // execvp needs a null-terminated array of mutable char pointers; the strings stay owned by
  // `argv`, which outlives the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of the new program except where dup2 copies it onto 0, 1
  // or 2, since dup2 clears the flag on the copy.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent had already died before prctl took effect, no death signal would ever come, so
    // the child exits instead of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(null_fd);
  return pid;
}

void stop_process(pid_t& pid) {
  // A pid of -1 means never started or already stopped, so a second call, such as the destructor
  // after stop_keyring, does nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // A daemon a test froze takes the request once it runs again.
  ::kill(pid, SIGCONT);
  // A daemon that ignores the request is killed after a bounded wait.
  for (int i = 0; i < 200; ++i) {
    // Polls 200 times at 10 ms, giving the daemon about two seconds to exit before SIGKILL.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Reset so keyring_running, pause_keyring and resume_keyring treat the process as gone.
  pid = -1;
}

GDBusConnection* connect_bus(const std::string& address) {
  // MESSAGE_BUS_CONNECTION makes the connection register with the bus and get a unique name before
  // it is returned, which it needs in order to call anything on the bus.
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  // Asks the bus daemon, with a one-second timeout, whether any connection owns `name`.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // A failed or timed-out call counts as not owned, so the caller just keeps polling.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::unique_ptr<SecretServiceSession> SecretServiceSession::start(std::string* error) {
  std::unique_ptr<SecretServiceSession> session(new SecretServiceSession);
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/tessil-keyring-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  session->root_ = tmpl;
  auto home = session->root_ / "home";
  auto run = session->root_ / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  // Sets the runtime folder's mode to exactly owner read, write and execute, replacing whatever
  // the umask left.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  session->set_env("HOME", home.string());
  session->set_env("XDG_RUNTIME_DIR", run.string());
  session->set_env("XDG_DATA_HOME", (home / ".local/share").string());
  session->set_env("XDG_CONFIG_HOME", (home / ".config").string());
  session->set_env("XDG_CACHE_HOME", (home / ".cache").string());
  // The empty value unsets DISPLAY, through set_env's empty-value rule.
  session->set_env("DISPLAY", "");
  // Returning null destroys the session, whose destructor stops any daemon already started and
  // restores the variables already changed.
  if (!session->start_bus(error) || !session->start_keyring(error)) return nullptr;
  return session;
}

void SecretServiceSession::set_env(const char* name, const std::string& value) {
  // Only the first change of a variable records its old value, so the destructor restores the
  // value from before the session, not an intermediate one.
  if (!saved_env_.count(name)) {
    const char* old = std::getenv(name);
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // An empty value means unset, so this cannot set a variable to the empty string.
  if (value.empty())
    ::unsetenv(name);
  else
    ::setenv(name, value.c_str(), 1);
}

bool SecretServiceSession::start_bus(std::string* error) {
  auto config = root_ / "bus.conf";
  // The bus listens on a socket in the run folder, accepts only EXTERNAL auth, and lets any
  // connection own names, send anywhere and eavesdrop, which KeyringCallWatch's monitor relies on.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << (root_ / "run").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  // --print-address=1 writes the address to stdout, here the pipe's write end; --nofork keeps
  // bus_pid_ the daemon itself, so stop_process signals the right process.
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--print-address=1", "--nofork"}, -1, out[1]);
  ::close(out[1]);
  if (bus_pid_ < 0) {
    ::close(out[0]);
    *error = "could not start dbus-daemon";
    return false;
  }
  // The parent's copy of the write end is closed above so that read returns end of file once the
  // daemon closes or exits, instead of blocking.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Reads until a full line arrives, the deadline passes or the pipe ends; poll's 100 ms timeout
  // lets the deadline be checked between attempts.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto end = line.find('\n');
  if (end == std::string::npos) {
    *error = "dbus-daemon printed no address";
    return false;
  }
  // Only the text before the first newline is taken as the address.
  bus_address_ = line.substr(0, end);
  set_env("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  return true;
}

bool SecretServiceSession::start_keyring(std::string* error) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  // --unlock makes the daemon read the login password from stdin, here the pipe's read end.
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
  ::close(in[0]);
  // The password goes without a newline, and the write end is closed right after, which ends the
  // daemon's input.
  bool written =
      ::write(in[1], kKeyringPassword.data(), kKeyringPassword.size()) == ssize_t(kKeyringPassword.size());
  ::close(in[1]);
  if (keyring_pid_ < 0 || !written) {
    *error = "could not start gnome-keyring-daemon";
    return false;
  }
  GDBusConnection* bus = connect_bus(bus_address_);
  if (!bus) {
    *error = "could not connect to the test bus";
    return false;
  }
  // The keyring is ready once it owns the Secret Service name.
  bool ready = false;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Polls every 20 ms until the name is owned or kStartLimit passes; `ready` holds the last
  // answer, which decides the result.
  while (!(ready = name_has_owner(bus, "org.freedesktop.secrets")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_object_unref(bus);
  if (!ready) *error = "gnome-keyring-daemon did not offer the Secret Service";
  return ready;
}

bool SecretServiceSession::lock_login_keyring() {
  GDBusConnection* bus = connect_bus(bus_address_);
  if (!bus) return false;
  // The "^ao" format takes a null-terminated array of object path strings.
  const char* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  // Lock answers with the locked paths and a prompt path; only whether a reply came is checked,
  // not its content.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::optional<bool> SecretServiceSession::login_keyring_locked() const {
  GDBusConnection* bus = connect_bus(bus_address_);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> locked;
  // A value that is not a boolean yields no answer, the same as no reply.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

bool SecretServiceSession::keyring_running() {
  if (keyring_pid_ <= 0) return false;
  // WNOHANG gives 0 while the child still runs; any other result, its pid or -1, is taken as
  // ended.
  if (::waitpid(keyring_pid_, nullptr, WNOHANG) == 0) return true;
  keyring_pid_ = -1;  // reaped: it has ended
  return false;
}

void SecretServiceSession::stop_keyring() { stop_process(keyring_pid_); }

// SIGSTOP cannot be caught, so the daemon stops at once; calls to it then wait until
// resume_keyring or stop_process, which also sends SIGCONT.
bool SecretServiceSession::pause_keyring() { return keyring_pid_ > 0 && ::kill(keyring_pid_, SIGSTOP) == 0; }

bool SecretServiceSession::resume_keyring() { return keyring_pid_ > 0 && ::kill(keyring_pid_, SIGCONT) == 0; }

// Owned jointly by the watch and by the filter's own copy of the shared_ptr, so a filter still
// running after the watch is gone touches live memory.
struct KeyringCallWatch::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable seen;
  std::size_t calls = 0;
  // std::less<> lets calls_to and the wait look up a string_view without building a std::string.
  std::map<std::string, std::size_t, std::less<>> calls_by_member;
  // Calls addressed to this unique name are counted as well as calls to the well-known name.
  std::string keyring_name;  // the daemon's unique name on the bus
};

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Runs on the connection's worker thread. The calls it is shown are dropped
// here: a monitor that answered one would be thrown off the bus.
GDBusMessage* count_keyring_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  // Outgoing messages and anything that is not a method call pass through unchanged.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  // `data` is the heap-allocated shared_ptr handed to g_dbus_connection_add_filter.
  auto& shared = *static_cast<std::shared_ptr<KeyringCallWatch::Shared>*>(data);
  const char* destination = g_dbus_message_get_destination(message);
  if (destination && (std::string_view(destination) == kSecretServiceName || destination == shared->keyring_name)) {
    const char* member = g_dbus_message_get_member(message);
    {
      std::lock_guard lock(shared->mutex);
      ++shared->calls;
      // A call with no member name is counted under the empty string.
      ++shared->calls_by_member[member ? member : ""];
    }
    shared->seen.notify_all();
  }
  // Returning null drops the message; the filter owns it at this point, so it is released here.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

std::unique_ptr<KeyringCallWatch> KeyringCallWatch::start(const SecretServiceSession& session, std::string* error) {
  std::unique_ptr<KeyringCallWatch> watch(new KeyringCallWatch);
  watch->shared_ = std::make_shared<Shared>();
  GDBusConnection* bus = connect_bus(session.bus_address());
  if (!bus) {
    *error = "could not connect to the test bus";
    return nullptr;
  }
  watch->bus_ = bus;
  // Resolves the current owner of the Secret Service name so calls addressed to either name can be
  // matched.
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!owner) {
    *error = "the Secret Service has no owner on the test bus";
    return nullptr;
  }
  const char* name = nullptr;
  // "&s" borrows the string from the variant, so it is copied into keyring_name before the variant
  // is released.
  g_variant_get(owner, "(&s)", &name);
  watch->shared_->keyring_name = name;
  g_variant_unref(owner);

  // The filter may still run after it is removed: it holds its own reference.
  watch->filter_ = g_dbus_connection_add_filter(
      bus, count_keyring_calls, new std::shared_ptr<Shared>(watch->shared_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  // One match rule per destination form, since a caller may address the keyring by either its
  // well-known or its unique name.
  const std::string by_name = std::string("type='method_call',destination='") + kSecretServiceName + "'";
  const std::string by_owner = "type='method_call',destination='" + watch->shared_->keyring_name + "'";
  const char* rules[] = {by_name.c_str(), by_owner.c_str(), nullptr};
  GError* failure = nullptr;
  // BecomeMonitor makes the bus deliver copies of matching calls to this connection; the filter is
  // added first so it is already in place when the first copy arrives.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &failure);
  // The watch is destroyed on return, and its destructor removes the filter and closes the
  // connection.
  if (!reply) {
    *error = std::string("the test bus refused a monitor: ") + (failure ? failure->message : "no reply");
    g_clear_error(&failure);
    return nullptr;
  }
  g_variant_unref(reply);
  return watch;
}

KeyringCallWatch::~KeyringCallWatch() {
  auto* bus = static_cast<GDBusConnection*>(bus_);
  if (!bus) return;
  // Removing the filter stops new callbacks; one already running keeps its own reference to
  // Shared.
  if (filter_) g_dbus_connection_remove_filter(bus, filter_);
  // Closing the connection also ends its role as a monitor on the bus.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

std::size_t KeyringCallWatch::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

std::size_t KeyringCallWatch::calls_to(std::string_view member) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->calls_by_member.find(member);
  return found == shared_->calls_by_member.end() ? 0 : found->second;
}

bool KeyringCallWatch::wait_for_call_after(std::size_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate is checked under the lock before waiting, so a call counted just before the wait
  // ends it at once.
  return shared_->seen.wait_for(lock, limit, [&] { return shared_->calls > seen; });
}

bool KeyringCallWatch::wait_for_call_to_after(std::string_view member, std::size_t seen,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // A member not yet seen counts as zero calls, so the wait continues.
  return shared_->seen.wait_for(lock, limit, [&] {
    auto found = shared_->calls_by_member.find(member);
    return found != shared_->calls_by_member.end() && found->second > seen;
  });
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring stops first, while the bus it is connected to is still up.
  stop_process(keyring_pid_);
  stop_process(bus_pid_);
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::error_code ignored;
  // root_ stays empty when mkdtemp failed, so nothing is removed in that case.
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

}  // namespace tessil::test
