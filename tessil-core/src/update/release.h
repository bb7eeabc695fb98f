#pragma once

#include "base/error.h"
#include "service/model/lease.h"
#include "update/recovery_records.h"
#include "service/url.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tessil {

class HttpClient;

// This platform's names for releases, kept here and nowhere else.
// The key of the release manifest's platform table that this build installs from.
inline constexpr std::string_view kReleasePlatformKey = "linux-x86_64";
// Retained installers are kept as recovery/<version>-<source_sha> plus this.
inline constexpr std::string_view kRetainedInstallerExtension = ".run";
// Shown when the manifest has no installer for this platform.
inline constexpr std::string_view kPlatformReleaseUnavailable = "The Linux release is unavailable.";
// "quenda-tessil-<version>-linux-x64-setup.run": the installer's name on the service.
std::string installer_file_name(const TessilReleaseIdentity& release);

// The release this program was built from: its version and source commit.
TessilReleaseIdentity current_release_identity();

// A version of at most 64 bytes that parses as a semantic version, and a source
// commit of exactly 40 lower-case hexadecimal digits.
bool is_valid_release_identity(const TessilReleaseIdentity& release);

// Where updates come from and how they are proven. Built once from the program's
// settings and build; tests point it at their own service and key.
struct UpdateService {
  // The built-in service origin: control, manifests and installers all come from here.
  Url origin;
  // The updater's public key: Base64 of a minisign public-key file. Empty disables updates.
  std::string public_key;
  // PEM roots trusted beside the built-in ones (tests only).
  std::string extra_root_pem;
  std::chrono::milliseconds connect_timeout{10'000};
  // One request, the reading of its body included.
  std::chrono::milliseconds total_timeout{120'000};
};

// The updater key this build was made with (empty when updates are disabled).
std::string_view compiled_updater_public_key();

// The HTTPS client of every update request: no redirects, no default headers,
// the service's time limits. Fails with "Could not prepare secure update transport: ...".
UpdateResult<std::shared_ptr<HttpClient>> build_update_client(boost::asio::any_io_executor executor,
                                                             const UpdateService& service);

// `message`, ": " and the error's text, then "; caused by: " and each deeper cause
// whose text is not empty and not already in the text.
std::string format_error_chain(std::string_view message, const TessilError& error);
std::string format_error_chain(std::string_view message, const ExternalError& error);

// Semantic versions (major.minor.patch[-pre][+build]), compared by precedence with
// build metadata as the final tie-break.
bool is_semantic_version(std::string_view text);
// True when `candidate` parses and is greater than `running`; false when either does not parse.
bool version_is_newer(std::string_view candidate, std::string_view running);

}  // namespace tessil
