/*
 * Spawns the `ip` tool and reports its outcome as text, and builds a throwaway pair of network
 * namespaces joined by a veth pair. `run_ip` is the single route to the tool: it sends the child's
 * stdout and stderr into one pipe, drains it, waits for the exit and returns empty text only for
 * exit status 0. `VethNamespaces::create` chains `run_ip` calls and records each namespace as soon
 * as it exists, so the destructor removes whatever was made even when a later step fails.
 * `enter_network_namespace` moves only the calling thread, through `setns`.
 */
#include "support/network_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessil::test {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Takes the first executable candidate; the bare "ip" fallback makes posix_spawnp search PATH.
std::string ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "ip";
}

}  // namespace

std::string run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {ip_program()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_text's strings, so argv_text must stay unchanged until the
  // spawn; the trailing nullptr ends the argument list.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string line;
  // Command line for error messages only, e.g. "ip netns add tessil-near-42".
  for (const auto& a : argv_text) line += (line.empty() ? "" : " ") + a;

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of other children; the dup2 copies on descriptors 1 and 2
  // do not carry the flag, so the child still writes into the pipe.
  if (pipe2(out, O_CLOEXEC) != 0) return errno_text("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed before reading, or read would never return 0
  // (end of file) while the parent itself still held a writer.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return line + ": cannot start: " + std::strerror(spawned);
  }
  std::string output;
  std::array<char, 512> chunk;
  // Reads to end of file, retrying on EINTR; once output reaches 4096 bytes it stops growing, but
  // the pipe is still drained so a talkative child cannot block on a full pipe.
  for (ssize_t n; (n = read(out[0], chunk.data(), chunk.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (output.size() < 4096) output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and is reported as -1.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return line + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
         ": " + output;
}

std::string enter_network_namespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_text("open " + path);
  // Only the calling thread changes namespace; the descriptor can be closed right after.
  const int entered = setns(fd, CLONE_NEWNET);
  const std::string failure = entered == 0 ? "" : errno_text("setns " + path);
  close(fd);
  return failure;
}

std::unique_ptr<VethNamespaces> VethNamespaces::create(std::string& why_not) {
  if (geteuid() != 0) {
    why_not = "not running as root, so network namespaces cannot be created";
    return nullptr;
  }
  std::unique_ptr<VethNamespaces> net(new VethNamespaces());
  const std::string id = std::to_string(getpid());
  net->near_ = "tessil-near-" + id;
  net->far_ = "tessil-far-" + id;
  net->near_if_ = "tqn" + id;  // interface names are at most 15 bytes
  net->far_if_ = "tqf" + id;
  // A namespace enters created_ only after its add succeeded, so cleanup deletes exactly the
  // namespaces that exist.
  for (const auto* ns : {&net->near_, &net->far_}) {
    if (auto failed = run_ip({"netns", "add", *ns}); !failed.empty()) {
      why_not = failed;
      return nullptr;  // the destructor removes what was made
    }
    net->created_.push_back(*ns);
  }
  // Order matters: the first step makes both veth ends and moves the peer into far, so far's
  // interface exists only after it; then both loopbacks and both ends come up.
  const std::vector<std::vector<std::string>> steps = {
      {"-n", net->near_, "link", "add", net->near_if_, "type", "veth", "peer", "name",
       net->far_if_, "netns", net->far_},
      {"-n", net->near_, "link", "set", "lo", "up"},
      {"-n", net->far_, "link", "set", "lo", "up"},
      {"-n", net->near_, "link", "set", net->near_if_, "up"},
      {"-n", net->far_, "link", "set", net->far_if_, "up"},
  };
  for (const auto& step : steps) {
    if (auto failed = run_ip(step); !failed.empty()) {
      why_not = failed;
      return nullptr;
    }
  }
  return net;
}

VethNamespaces::~VethNamespaces() {
  // Deleting a namespace also removes the veth end inside it; failures are ignored here.
  for (const auto& ns : created_) run_ip({"netns", "delete", ns});
}

std::string VethNamespaces::ip_in(const std::string& ns, std::vector<std::string> args) const {
  // Turns the call into `ip -n <ns> <args...>`.
  args.insert(args.begin(), {"-n", ns});
  return run_ip(args);
}

}  // namespace tessil::test
