/*
 * Serves the embedded page. Assets are found by key with a linear scan, and a requested path
 * widens step by step until it falls back to the page. An asset is decompressed with brotli's
 * one-shot decoder and checked against its recorded size. The content type comes from the file
 * name's suffix.
 */
#include "desktop/asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tessil {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

const EmbeddedAsset* AssetTable::resolve(std::string_view path) const {
  // An empty path means "/". For example, "/fonts" tries "/fonts", "/fonts.html" and
  // "/fonts/index.html", then falls back to "/index.html".
  std::string wanted(path.empty() ? "/" : path);
  if (const auto* asset = find(wanted)) return asset;
  if (const auto* asset = find(wanted + ".html")) return asset;
  // "/fonts/" and "/fonts" both mean the folder's page.
  std::string folder = wanted.ends_with('/') ? wanted + "index.html" : wanted + "/index.html";
  if (const auto* asset = find(folder)) return asset;
  return find(kIndexKey);
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  if (asset.size > kAssetMaxSize) return TessilError::bound("embedded asset too large");
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  // One spare byte, so that data longer than recorded fails instead of being cut short.
  out.push_back('\0');
  std::size_t capacity = out.size();
  // capacity goes in as the recorded size plus one and comes back as the count of bytes written.
  // Output that is larger fills the spare byte or runs out of room, and either way it fails the
  // check below.
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &capacity,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || capacity != written) {
    return TessilError::protocol("embedded asset is damaged");
  }
  // Drops the spare byte again.
  out.resize(written);
  return out;
}

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {"/LICENSE", "text/plain; charset=utf-8"},
  }};
  // The first suffix that matches wins, and the match is case-sensitive. "/LICENSE" matches such a
  // file in any folder, since it has no extension.
  for (const auto& [suffix, type] : kTypes) {
    if (file_name.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tessil
