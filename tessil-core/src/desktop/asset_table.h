#pragma once

// The web page compiled into the program: each file brotli-compressed under its
// key (its path, beginning with "/"), served under the program's own origin.

#include "base/error.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessil {

struct EmbeddedAsset {
  std::string_view key;
  std::string_view content_type;
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // bytes once decompressed
};

// No embedded file is allowed to decompress to more than this.
inline constexpr std::size_t kAssetMaxSize = 64 * 1024 * 1024;

// The key under which the page itself is kept, and the last fallback of every lookup.
inline constexpr std::string_view kIndexKey = "/index.html";

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  const EmbeddedAsset* find(std::string_view key) const;

  // The asset for a requested path: the path itself, then the path with
  // ".html", then the path with "/index.html", then the page. Null only when
  // the table has no page either.
  const EmbeddedAsset* resolve(std::string_view path) const;

  std::span<const EmbeddedAsset> assets() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// The asset's original bytes; fails when the data is damaged or not the size recorded.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type that a file name's extension calls for; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace tessil
