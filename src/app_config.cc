#include "app_config.h"

#include "desktop/content_policy.h"
#include "desktop/data_dir.h"
#include "page_assets.h"
#include "base/version.h"

namespace tessil {
namespace {

// The page's only way to the host. A rejection from the host arrives as an
// Error object; the page is promised the plain text. The host answers every call
// with the result's JSON text, so an answer that is not text is a broken call.
constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tessil;
  const post = handler.postMessage.bind(handler);
  async function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      throw 'The command arguments could not be sent.';
    }
    let answer;
    try {
      answer = await post(message);
    } catch (error) {
      throw error && typeof error.message === 'string' ? error.message : String(error);
    }
    if (typeof answer !== 'string') throw 'The Tessil application did not respond.';
    return JSON.parse(answer);
  }
  Object.defineProperty(window, 'tessilHost', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";

}  // namespace

std::string window_title() { return std::string(kProductName) + " " + std::string(program_version()); }

Result<AppContext> build_app_context() {
  AppContext context{
      .identifier = std::string(kApplicationIdentifier),
      .product_name = std::string(kProductName),
      .version = std::string(program_version()),
      .window = WindowConfig{},
      .assets = AssetTable(page_assets()),
      .bridge_script = std::string(kBridgeScript),
      .index_policy = {},
      .asset_policy = {},
  };
  if (context.assets.find(kIndexKey) == nullptr) return TessilError::configuration("the embedded page is missing");
  std::vector<std::string> hashes(page_script_hashes().begin(), page_script_hashes().end());
  hashes.push_back(sha256_source(context.bridge_script));
  context.index_policy = content_security_policy(hashes);
  context.asset_policy = content_security_policy({});
  return context;
}

}  // namespace tessil
