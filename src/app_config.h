#pragma once

// The program's own configuration as the shell receives it at start-up: who it
// is, its one window, the page's content policy and the embedded page.

#include "desktop/asset_table.h"
#include "base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace tessil {

inline constexpr std::string_view kProductName = TESSIL_PRODUCT_NAME;
inline constexpr std::string_view kBinaryName = "quenda-tessil";
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowConfig {
  std::string label{kMainWindowLabel};
  std::string title{kProductName};
  std::string content{kIndexKey};
  int width = 760;
  int height = 660;
  int min_width = 420;
  int min_height = 480;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool centered = false;
  bool always_on_top = false;
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig window;
  AssetTable assets;
  // The host interface the page reaches the commands through, injected before the page's scripts.
  std::string bridge_script;
  // The policy of the page itself (with its script hashes) and of every other asset.
  std::string index_policy;
  std::string asset_policy;
};

// The title the window carries once the program is set up.
std::string window_title();

// Builds the context from what is compiled in; fails only on a damaged build.
Result<AppContext> build_app_context();

}  // namespace tessil
