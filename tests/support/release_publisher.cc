/*
 * Publishes a signed release on a scripted HTTP service and points an UpdateService at it. The
 * installer is signed with the test key, and the manifest and installer are served under paths
 * built from the release's source_sha. installer_downloads later counts the requests for that
 * installer.
 */
#include "support/release_publisher.h"

#include "service/json/writer.h"
#include "service/url.h"

namespace tessil::test {

UpdateService ReleasePublisher::update_service() const {
  UpdateService update{*Url::parse(service_.origin()), key_.public_key_base64()};
  update.connect_timeout = std::chrono::seconds(2);
  // The timeouts are 2 s to connect and 5 s in total.
  update.total_timeout = std::chrono::seconds(5);
  return update;
}

std::string ReleasePublisher::manifest_path(const TessilReleaseIdentity& release) const {
  // A source_sha of forty 'a' gives /assets/tessil/aaaa…a/release.json.
  return "/assets/tessil/" + release.source_sha + "/release.json";
}

std::string ReleasePublisher::installer_path(const TessilReleaseIdentity& release) const {
  return "/assets/tessil/" + release.source_sha + "/" + installer_file_name(release);
}

std::string ReleasePublisher::installer_url(const TessilReleaseIdentity& release) const {
  std::string origin = service_.origin();
  // The path begins with '/', so dropping the origin's last slash avoids a double slash.
  origin.pop_back();  // the closing slash
  return origin + installer_path(release);
}

std::string ReleasePublisher::signature_for(std::string_view installer, const TessilReleaseIdentity& release) const {
  // The signed message ties the installer bytes to its file name and version, fields separated by
  // tabs.
  return base64(key_.sign_bytes(installer, "timestamp:1765700000\tfile:" + installer_file_name(release) +
                                               "\tversion:" + release.version));
}

std::string ReleasePublisher::manifest_for(const TessilReleaseIdentity& release, std::string_view signature) const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_member(w, "version", release.version);
  w.key("platforms");
  w.begin_object();
  w.key("windows-x86_64");
  w.begin_object();
  // A second platform entry with an empty signature, plus the "notes" member below, make the
  // client pick the entry under kReleasePlatformKey and pass over unknown keys.
  write_member(w, "url", "https://elsewhere.example/setup.exe");
  write_member(w, "signature", "");
  w.end_object();
  w.key(kReleasePlatformKey);
  w.begin_object();
  write_member(w, "url", installer_url(release));
  write_member(w, "signature", signature);
  w.end_object();
  w.end_object();
  write_member(w, "notes", "unknown keys are ignored");
  w.end_object();
  return out;
}

std::string ReleasePublisher::publish(const TessilReleaseIdentity& release, std::string_view installer) const {
  std::string signature = signature_for(installer, release);
  service_.on("GET", manifest_path(release), ScriptedResponse::json(200, manifest_for(release, signature)));
  service_.on("GET", installer_path(release), ScriptedResponse{.status = 200, .body = std::string(installer)});
  // The signature is returned so a test can compare it with what the client reports.
  return signature;
}

std::size_t ReleasePublisher::installer_downloads(const TessilReleaseIdentity& release) const {
  std::size_t count = 0;
  // Each matching request adds 1 through the bool.
  for (const auto& request : service_.requests()) count += request.path() == installer_path(release);
  return count;
}

TessilReleaseIdentity release_identity(std::string version, char digit) {
  // The sha is 40 copies of digit, so '3' gives "333…3" and different digits give different paths.
  return {std::move(version), std::string(40, digit)};
}

}  // namespace tessil::test
