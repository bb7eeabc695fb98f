/*
 * Fetches a release's installer from the update service and keeps it in the recovery folder. The
 * JSON manifest is read first, keeping only this platform's artifact. Its version and installer
 * address must match the requested release. An installer already retained is reused when it
 * verifies against the manifest's signature; otherwise one is downloaded with a size limit, its
 * signature is checked in memory, and it is written atomically. Response bodies are bounded both
 * by the announced Content-Length and by the bytes actually received.
 */
#include "update/manifest.h"

#include "service/http/client.h"
#include "service/json/reader.h"
#include "update/installer_cache.h"
#include "update/signature.h"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tessil {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidResponse = "Quenda returned an invalid update response.";

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

Status read_artifact(JsonReader& r, Artifact& artifact) {
  static constexpr std::array<std::string_view, 2> kKeys = {"url", "signature"};
  // The artifact is cleared first, so a failed read never leaves fields from an earlier object.
  artifact = {};
  return read_object(r, {kKeys, 0b11}, [&](std::size_t i) -> Status {
    return i == 0 ? r.read_string(artifact.url) : r.read_string(artifact.signature);
  });
}

Status read_platforms(JsonReader& r, std::optional<Artifact>& ours) {
  if (auto st = r.begin_object(); !st) return st;
  ours.reset();
  std::string_view key;
  for (;;) {
    auto more = r.next_member(key);
    if (!more) return more.error();
    if (!*more) return {};
    // Every platform entry is read as a full artifact, so a malformed entry for another platform
    // still fails the manifest; only ours is kept.
    bool is_ours = key == kReleasePlatformKey;
    // A second entry for this platform is refused rather than overriding the first.
    if (is_ours && ours) return r.error_at(r.key_offset(), "duplicate platform");
    Artifact artifact;
    if (auto st = read_artifact(r, artifact); !st) return st;
    if (is_ours) ours = std::move(artifact);
  }
}

Status read_manifest(JsonReader& r, Manifest& manifest) {
  static constexpr std::array<std::string_view, 2> kKeys = {"version", "platforms"};
  manifest = {};
  return read_object(r, {kKeys, 0b11}, [&](std::size_t i) -> Status {
    return i == 0 ? r.read_string(manifest.version) : read_platforms(r, manifest.platform_artifact);
  });
}

// "scheme://host[:port]" of the origin, without its closing slash.
std::string origin_text(const Url& origin) {
  std::string text(origin.scheme());
  text += "://";
  text += origin.host();
  if (auto port = origin.port()) text += ":" + std::to_string(*port);
  return text;
}

boost::asio::awaitable<UpdateResult<HttpResponse>> get(HttpClient& client, const std::string& address,
                                                       std::string_view failure_message) {
  auto url = Url::parse(address);
  // An unparsable address fails with the plain message; transport errors are chained under it.
  if (!url) co_return failure(failure_message);
  auto response = co_await client.send(HttpRequest::to(boost::beast::http::verb::get, *url));
  if (!response) co_return update_error(format_error_chain(failure_message, response.error()));
  co_return std::move(*response);
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // Six symbols from a 62-symbol alphabet, each drawn from the random device.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix.push_back(kAlphabet[pick(device)]);
  return suffix;
}

UpdateError chained(std::string_view message, int error_number) {
  return update_error(format_error_chain(message, ExternalError::from(std::error_code(error_number, std::generic_category()))));
}

bool write_all(int fd, std::string_view bytes) {
  // Loops over short writes and retries on EINTR; any other error stops with false.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Keeps verified installer bytes at `target`: a temporary file beside it, flushed,
// then renamed over it, so the target is never a partly written installer.
UpdateResult<void> retain_installer(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return update_error(format_error_chain("Could not create the installer cache", ExternalError::from(ec)));

  fs::path temporary;
  int fd = -1;
  // O_EXCL makes each name new. A name collision tries again, up to 16 times; any other error
  // stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folder / (".tmp" + random_suffix());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return chained("Could not cache the installer", errno);

  auto discard = [&](std::string_view message, int error_number) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return chained(message, error_number);
  };
  // errno is read right after the write and fsync, before close can change it. A close error
  // replaces it only when the writes themselves succeeded.
  bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  int write_errno = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) return discard("Could not cache the installer", write_errno);
  // The rename replaces the target in one step. On failure the temporary file is removed.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return discard("Could not retain the installer", errno);
  return {};
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view bytes) {
  JsonReader r(bytes);
  Manifest manifest;
  if (auto st = read_manifest(r, manifest); !st) return st.error();
  if (auto st = r.finish(); !st) return st.error();
  return manifest;
}

std::string service_address(const Url& origin, std::string_view absolute_path) {
  return origin_text(origin) + std::string(absolute_path);
}

std::string release_file_address(const Url& origin, const TessilReleaseIdentity& release, std::string_view name) {
  // For example, "release.json" of a release with source_sha s is at
  // "<origin>/assets/tessil/s/release.json".
  return service_address(origin, "/assets/tessil/" + release.source_sha + "/" + std::string(name));
}

boost::asio::awaitable<UpdateResult<std::string>> download_bounded_body(HttpResponse& response, std::size_t limit) {
  // Only 2xx statuses are accepted before any body is read.
  if (response.status() < 200 || response.status() > 299) co_return failure(kInvalidResponse);
  auto announced = response.headers().find(boost::beast::http::field::content_length);
  if (announced != response.headers().end()) {
    std::string_view text = announced->value();
    std::uint64_t length = 0;
    // At most 19 digits keeps the value below the uint64 maximum: 9999999999999999999 is under
    // 18446744073709551615. An empty or non-digit value is refused. For example, "123" accumulates
    // 1, 12, 123.
    bool numeric = !text.empty() && text.size() <= 19;
    for (char c : text) {
      numeric = numeric && c >= '0' && c <= '9';
      if (numeric) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!numeric || length > limit) co_return failure(kInvalidResponse);
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return update_error(format_error_chain("The update download was interrupted", chunk.error()));
    // An empty chunk ends the body.
    if (chunk->empty()) co_return body;
    // body.size() never exceeds limit here, so the subtraction cannot wrap. A body ending exactly
    // at the limit is kept.
    if (chunk->size() > limit - body.size()) co_return failure("The update download is too large.");
    body.append(*chunk);
  }
}

boost::asio::awaitable<UpdateResult<Package>> fetch_release_package(UpdateService service, fs::path data_dir,
                                                                   TessilReleaseIdentity target) {
  if (!is_valid_release_identity(target)) co_return failure("Invalid Tessil release identity.");
  auto client = build_update_client(co_await boost::asio::this_coro::executor, service);
  if (!client) co_return client.error();

  auto manifest_answer = co_await get(**client, release_file_address(service.origin, target, "release.json"),
                                      "Could not read the Tessil release");
  if (!manifest_answer) co_return manifest_answer.error();
  auto manifest_body = co_await download_bounded_body(*manifest_answer, kMaxManifestBytes);
  if (!manifest_body) co_return manifest_body.error();
  auto manifest = parse_manifest(*manifest_body);
  if (!manifest) co_return update_error(format_error_chain("Invalid Tessil release manifest", manifest.error()));
  // The manifest must name the requested version and give exactly the installer address built from
  // the release, with a signature within the size bound.
  if (manifest->version != target.version) co_return failure("The release version does not match its identity.");
  if (!manifest->platform_artifact) co_return failure(kPlatformReleaseUnavailable);
  const Artifact artifact = *manifest->platform_artifact;
  const std::string expected_url = release_file_address(service.origin, target, installer_file_name(target));
  if (artifact.url != expected_url || artifact.signature.size() > kMaxSignatureBytes) {
    co_return failure("Quenda returned an invalid installer address.");
  }

  const fs::path retained = retained_installer_path(data_dir, target);
  std::error_code ec;
  if (fs::exists(retained, ec)) {
    auto size = fs::file_size(retained, ec);
    // A file-size error gives size 0, which the package check refuses, so the installer is
    // downloaded again.
    Package kept{target, artifact.signature, ec ? 0 : size};
    if (!ec && verify_retained_installer(data_dir, kept, service.public_key)) co_return kept;
  }

  auto installer_answer = co_await get(**client, expected_url, "Could not download the Tessil release");
  if (!installer_answer) co_return installer_answer.error();
  auto installer = co_await download_bounded_body(*installer_answer, kMaxInstallerBytes);
  if (!installer) co_return installer.error();
  // The signature is checked on the downloaded bytes before anything is written, so the retained
  // file only ever holds checked bytes.
  if (installer->empty()) co_return failure("The Tessil installer is empty.");
  if (auto verified = verify_installer_signature(*installer, artifact.signature, target.version, service.public_key);
      !verified) {
    co_return verified.error();
  }
  if (auto kept = retain_installer(retained, *installer); !kept) co_return kept.error();
  co_return Package{target, artifact.signature, installer->size()};
}

}  // namespace tessil
