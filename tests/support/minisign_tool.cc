/*
 * Test helpers built around the minisign command-line tool, plus whole-file reading and writing
 * and libsodium base64. Each MinisignKey makes a fresh key pair in its directory by running
 * minisign at construction. It then signs a file, or bytes it first writes to a numbered file in
 * that directory, by running minisign again, returning the text of the signature file written
 * beside it. The run helper starts the tool without a shell, its stdin and stdout on /dev/null,
 * and throws unless it exits with 0.
 */
#include "support/minisign_tool.h"

#include <sodium.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace tessil::test {
namespace fs = std::filesystem;

namespace {

// Runs a program without a shell and fails the test run when it does not exit with 0.
void run(std::vector<std::string> args) {
  // The pointers point into args, which lives until run returns, past the child's start.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No terminal prompts: the tool reads nothing from stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Stdout is discarded; stderr stays with the test run, so the tool's errors remain visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; its return value is an error number, not -1 with
  // errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + args[0]);
  int status = 0;
  // Repeats until waitpid succeeds, so an interrupted wait does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A tool ended by a signal throws as well as one exiting nonzero.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

}  // namespace

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // An empty file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failed open or a short write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(std::string_view bytes) {
  // The encoded length includes the terminating NUL that sodium_bin2base64 writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Generates the key pair at construction, overwriting any pair already in the directory, with no
// password prompt.
MinisignKey::MinisignKey(const fs::path& directory)
    : directory_(directory), public_file_(directory / "updater.pub"), secret_file_(directory / "updater.key") {
  fs::create_directories(directory_);
  run({"minisign", "-G", "-f", "-W", "-p", public_file_.string(), "-s", secret_file_.string()});
}

std::string MinisignKey::public_key_file_text() const { return read_whole_file(public_file_); }

// Encodes the whole text of the public-key file, comment line included, not only the key.
std::string MinisignKey::public_key_base64() const { return base64(public_key_file_text()); }

std::string MinisignKey::sign_file(const fs::path& file, std::string_view trusted_comment, bool legacy) const {
  // The signature goes beside the file, as its name with ".minisig" appended.
  fs::path signature = file.string() + ".minisig";
  std::vector<std::string> args = {"minisign", "-S", "-s", secret_file_.string(), "-x", signature.string(),
                                   "-t", std::string(trusted_comment), "-m", file.string()};
  // Placed after "-S", so the command starts minisign -S -l -s.
  if (legacy) args.insert(args.begin() + 2, "-l");
  run(args);
  return read_whole_file(signature);
}

std::string MinisignKey::sign_bytes(std::string_view bytes, std::string_view trusted_comment, bool legacy) const {
  // Shared by all keys in the process, so successive calls write payload-1, payload-2 and never
  // reuse a file.
  static int counter = 0;
  fs::path file = directory_ / ("payload-" + std::to_string(++counter));
  write_whole_file(file, bytes);
  return sign_file(file, trusted_comment, legacy);
}

}  // namespace tessil::test
