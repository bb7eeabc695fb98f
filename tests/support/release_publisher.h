#pragma once

#include "service/model/lease.h"
#include "support/minisign_tool.h"
#include "support/test_service.h"
#include "update/release.h"

#include <string>
#include <string_view>

namespace tessil::test {

// Serves releases the way the service does: "release.json" and the signed
// installer under /assets/tessil/<source_sha>/, signed with a real minisign key.
class ReleasePublisher {
 public:
  ReleasePublisher(TestService& service, const MinisignKey& key) : service_(service), key_(key) {}

  // The update settings that point at this service and trust this key.
  UpdateService update_service() const;

  std::string manifest_path(const TessilReleaseIdentity& release) const;
  std::string installer_path(const TessilReleaseIdentity& release) const;
  std::string installer_url(const TessilReleaseIdentity& release) const;

  // The Base64 signature text of a prehashed signature naming the release's version.
  std::string signature_for(std::string_view installer, const TessilReleaseIdentity& release) const;
  // The manifest JSON with one artifact for this platform.
  std::string manifest_for(const TessilReleaseIdentity& release, std::string_view signature) const;

  // Publishes the release: its manifest and its installer, correctly signed.
  // Returns the signature text.
  std::string publish(const TessilReleaseIdentity& release, std::string_view installer) const;

  // The requests that reached the service for this release's installer.
  std::size_t installer_downloads(const TessilReleaseIdentity& release) const;

 private:
  TestService& service_;
  const MinisignKey& key_;
};

// A valid identity whose source commit is `digit` repeated.
TessilReleaseIdentity release_identity(std::string version, char digit);

}  // namespace tessil::test
