#include "desktop/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tessil {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_now(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // The close result matters after a write: some file systems report write errors only here.
  int close_now() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// mkdir -p, new folders private to the user.
std::error_code create_directories_private(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  auto parent = dir.parent_path();
  if (parent != dir && !parent.empty()) {
    if (auto ec = create_directories_private(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

}  // namespace

std::string random_temp_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix.push_back(kAlphabet[pick(device)]);
  return suffix;
}

FileResult<std::string> read_file_capped(const std::filesystem::path& path, std::size_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return FileError{FileError::Step::Open, last_error(), path};
  std::string content;
  // One byte past the cap tells an over-long file from one of exactly the cap.
  const std::size_t limit = cap + 1;
  char buffer[8192];
  while (content.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - content.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError{FileError::Step::Read, last_error(), path};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.size() > cap) return FileError{FileError::Step::Read, std::make_error_code(std::errc::file_too_large), path};
  return content;
}

FileResult<void> write_file_atomic(const std::filesystem::path& dir, const std::filesystem::path& target,
                                   std::string_view bytes) {
  if (auto ec = create_directories_private(dir)) return FileError{FileError::Step::Write, ec, dir};

  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = dir / (".tmp" + random_temp_suffix());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && errno != EEXIST) return FileError{FileError::Step::Write, last_error(), temp};
  }
  if (raw < 0) return FileError{FileError::Step::Write, std::make_error_code(std::errc::file_exists), temp};
  Fd fd(raw);

  auto fail = [&](std::error_code ec) -> FileResult<void> {
    fd.close_now();
    ::unlink(temp.c_str());
    return FileError{FileError::Step::Write, ec, temp};
  };
  if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (fd.close_now() != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  // The rename is durable only once the folder is flushed too. Once renamed, the
  // new content is what readers see, so a failed flush must not report the write
  // as failed: a caller would undo work (a token file) that the target now names.
  (void)sync_directory(dir);
  return {};
}

}  // namespace tessil
