#pragma once

#include "update/recovery_records.h"
#include "update/release.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessil {

class HttpResponse;

inline constexpr std::size_t kMaxManifestBytes = 32'768;
inline constexpr std::size_t kMaxSignatureBytes = 4'096;

// One platform's installer in a release manifest.
struct Artifact {
  std::string url;
  std::string signature;  // Base64 of the whole minisign signature file

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// "release.json": the release's version and this platform's installer, if any.
struct Manifest {
  std::string version;
  std::optional<Artifact> platform_artifact;  // the one under kReleasePlatformKey

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Unknown keys and other platforms are ignored; every platform entry must still be
// a well-formed artifact.
Result<Manifest> parse_manifest(std::string_view bytes);

// The address of an absolute path ("/api/...") on the service origin.
std::string service_address(const Url& origin, std::string_view absolute_path);
// The service's address of a release's file: origin + "/assets/tessil/<source_sha>/" + name.
std::string release_file_address(const Url& origin, const TessilReleaseIdentity& release, std::string_view name);

// The whole body of a 2xx answer, read piece by piece and never past `limit`
// bytes (exactly `limit` is accepted).
boost::asio::awaitable<UpdateResult<std::string>> download_bounded_body(HttpResponse& response, std::size_t limit);

// The target's installer, proven with the updater key and kept as its retained
// installer; an already retained installer that still verifies is reused without
// a download. May be abandoned at any of its waits; it then leaves nothing behind.
boost::asio::awaitable<UpdateResult<Package>> fetch_release_package(UpdateService service,
                                                                   std::filesystem::path data_dir,
                                                                   TessilReleaseIdentity target);

}  // namespace tessil
