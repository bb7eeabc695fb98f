// A release manifest as the service serves it, fetched by the real release fetch
// from a loopback service that also serves the installer: the manifest's
// version, platform table, installer address and signature decide whether the
// installer is downloaded, proven with the fixed updater key and kept.
//
// Input: a flags byte, then the manifest. Flag 1 puts the installer in place as
// already retained before the fetch; flag 2 alters that retained copy. Every
// "{origin}" in the manifest stands for the loopback service's origin, whose port
// is new for every run.

#include "loopback_peer.h"
#include "scratch_folder.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "updater_key.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fuzz::tcp;

constexpr std::string_view kInstaller = "#!/bin/sh\necho installing Quenda Tessil 1.36.0\n";
constexpr std::string_view kOriginMark = "{origin}";
const tessil::TessilReleaseIdentity kTarget{"1.36.0", "9c1f4e2a7b3d8e5f0a6c2d9b4e1f7a3c8d5e0b6f"};

// The fetch's own refusals of a manifest, before the installer's signature is looked at.
constexpr std::array<std::string_view, 3> kManifestRefusals = {"The release version does not match its identity.",
                                                               "The Linux release is unavailable.",
                                                               "Quenda returned an invalid installer address."};
constexpr std::string_view kInvalidManifest = "Invalid Tessil release manifest: ";
constexpr std::string_view kInvalidResponse = "Quenda returned an invalid update response.";

void check(bool holds) {
  if (!holds) __builtin_trap();
}

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor = fuzz::loopback_acceptor(io);
  std::string origin = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  tessil::UpdateService service{*tessil::Url::parse(origin + "/"),
                                fuzz::updater_key().public_key_base64(),
                                {},
                                std::chrono::seconds(5),
                                std::chrono::seconds(5)};
  std::string manifest_path = "/assets/tessil/" + kTarget.source_sha + "/release.json";
  std::string installer_path = "/assets/tessil/" + kTarget.source_sha + "/" + tessil::installer_file_name(kTarget);
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

std::string answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// One kept-alive connection of the service: each request is answered in turn
// until the client closes it.
asio::awaitable<void> serve_connection(tcp::socket socket, const Fixture& f, const std::string& manifest) {
  for (;;) {
    std::string request;
    if (!co_await fuzz::read_until_text(socket, request, "\r\n\r\n", 64 * 1024)) break;
    const std::size_t path_start = request.find(' ') + 1;
    const std::string_view path =
        std::string_view(request).substr(path_start, request.find(' ', path_start) - path_start);
    std::string reply;
    if (path == f.manifest_path) {
      reply = answer("200 OK", manifest);
    } else if (path == f.installer_path) {
      reply = answer("200 OK", kInstaller);
    } else {
      reply = answer("404 Not Found", "");
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), fuzz::kTuple);
    if (ec) break;
  }
}

asio::awaitable<void> service(tcp::acceptor& acceptor, const Fixture& f, const std::string& manifest) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(fuzz::kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), f, manifest), asio::detached);
  }
}

std::string with_origin(std::string_view input, const std::string& origin) {
  std::string text;
  for (std::size_t at = 0;;) {
    const std::size_t mark = input.find(kOriginMark, at);
    text.append(input.substr(at, mark - at));
    if (mark == std::string_view::npos) return text;
    text += origin;
    at = mark + kOriginMark.size();
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool holds_text(const boost::json::value& value, std::string_view text) {
  return value.is_string() && std::string_view(value.get_string()) == text;
}

// A manifest that the strict reader accepts is JSON, and holds what the reader took from it.
void check_against_json(std::string_view text, const tessil::Manifest& manifest) {
  boost::system::error_code ec;
  boost::json::parse_options deep;
  deep.max_depth = 64;
  const boost::json::value value = boost::json::parse(text, ec, {}, deep);
  check(!ec && value.is_object());
  const auto& object = value.get_object();
  check(object.contains("version") && holds_text(object.at("version"), manifest.version));
  const auto* platforms = object.contains("platforms") ? object.at("platforms").if_object() : nullptr;
  check(platforms != nullptr);
  for (const auto& [key, entry] : *platforms) {
    const auto* artifact = entry.if_object();
    check(artifact && artifact->contains("url") && artifact->at("url").is_string() && artifact->contains("signature") &&
          artifact->at("signature").is_string());
  }
  const auto* ours = platforms->if_contains(tessil::kReleasePlatformKey);
  check(manifest.platform_artifact.has_value() == (ours != nullptr));
  if (ours) {
    check(holds_text(ours->at("url"), manifest.platform_artifact->url));
    check(holds_text(ours->at("signature"), manifest.platform_artifact->signature));
  }
}

// What the fetch must conclude from the manifest alone, when it gets that far:
// nothing, when the manifest passes its checks and the rest is the signature's.
std::optional<std::string> manifest_verdict(const Fixture& f, const std::string& text) {
  if (text.size() > tessil::kMaxManifestBytes) return std::string(kInvalidResponse);
  auto manifest = tessil::parse_manifest(text);
  if (!manifest) return std::string(kInvalidManifest);
  check_against_json(text, *manifest);
  if (manifest->version != kTarget.version) return std::string(kManifestRefusals[0]);
  if (!manifest->platform_artifact) return std::string(kManifestRefusals[1]);
  const std::string expected_url = f.origin + f.installer_path;
  if (manifest->platform_artifact->url != expected_url ||
      manifest->platform_artifact->signature.size() > tessil::kMaxSignatureBytes) {
    return std::string(kManifestRefusals[2]);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Fixture& f = fixture();
  const std::string manifest =
      with_origin(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), f.origin);
  const fs::path& data_dir = fuzz::scratch_folder("tessil-manifest-fuzz").fresh();
  const fs::path retained = tessil::retained_installer_path(data_dir, kTarget);
  if (data[0] & 1) {
    fs::create_directories(retained.parent_path());
    std::string kept(kInstaller);
    if (data[0] & 2) kept.back() = ' ';
    std::ofstream(retained, std::ios::binary) << kept;
  }

  std::optional<tessil::UpdateResult<tessil::Package>> fetched;
  auto run = [&]() -> asio::awaitable<void> {
    fetched = co_await tessil::fetch_release_package(f.service, data_dir, kTarget);
    boost::system::error_code ignored;
    f.acceptor.cancel(ignored);
  };
  f.io.restart();
  asio::co_spawn(f.io, service(f.acceptor, f, manifest), asio::detached);
  asio::co_spawn(f.io, run(), asio::detached);
  f.io.run();
  check(fetched.has_value());

  const std::optional<std::string> refused = manifest_verdict(f, manifest);
  if (refused) {
    check(!*fetched);
    const std::string& text = fetched->error().message;
    check(*refused == kInvalidManifest ? text.starts_with(kInvalidManifest) : text == *refused);
    return 0;
  }
  // The manifest passed: the signature decides, on the installer that was served.
  const std::string signature = tessil::parse_manifest(manifest)->platform_artifact->signature;
  auto proven = tessil::verify_installer_signature(kInstaller, signature, kTarget.version, f.service.public_key);
  check(fetched->has_value() == proven.has_value());
  if (!proven) {
    check(fetched->error().message == proven.error().message);
    return 0;
  }
  const tessil::Package& package = fetched->value();
  check(package.release == kTarget && package.signature == signature && package.size == kInstaller.size());
  check(read_file(retained) == kInstaller);
  return 0;
}
