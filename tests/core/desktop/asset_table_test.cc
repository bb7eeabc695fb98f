/*
 * Covers the embedded asset table, which maps request paths to brotli-compressed files, and the
 * checks applied when decompressing them. It also covers the content types chosen by file
 * extension and the content security policy built from script hashes.
 */
#include "desktop/asset_table.h"
#include "desktop/content_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessil {
namespace {

// "<p>hi</p>" brotli-compressed (quality 11).
const unsigned char kHello[] = {0x0f, 0x04, 0x80, 0x3c, 0x70, 0x3e, 0x68, 0x69, 0x3c, 0x2f, 0x70, 0x3e, 0x03};

// Every entry reuses the same compressed bytes, with 9 as the decompressed length of "<p>hi</p>".
const EmbeddedAsset kAssets[] = {
    {"/index.html", "text/html", kHello, 9},
    {"/about.html", "text/html", kHello, 9},
    {"/docs/index.html", "text/html", kHello, 9},
    {"/app.js", "text/javascript", kHello, 9},
};

TEST(AssetTable, ResolvesKeysThenFallbacksThenThePage) {
  AssetTable table(kAssets);
  // A path first resolves to an exact key, then to the path plus .html, then to the path's
  // index.html, with a trailing slash allowed. Anything else gets /index.html, including a path in
  // a different case or one that climbs with "..".
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/app.js", "/app.js"},        {"/about", "/about.html"},        {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"}, {"/connection", "/index.html"},  {"/", "/index.html"},
      {"", "/index.html"},            {"/../etc/passwd", "/index.html"}, {"/APP.JS", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto* asset = table.resolve(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
  // An empty table has no page to fall back to, so it gives nullptr.
  EXPECT_EQ(AssetTable({}).resolve("/index.html"), nullptr);
}

TEST(AssetTable, DecompressesAndRefusesDamagedOrMissizedData) {
  auto bytes = decompress_asset(kAssets[0]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "<p>hi</p>");

  EmbeddedAsset longer = kAssets[0];
  longer.size = 8;  // the data holds more than recorded
  EXPECT_FALSE(decompress_asset(longer));
  EmbeddedAsset shorter = kAssets[0];
  // A recorded size larger than the data fails as well, so the size must match exactly.
  shorter.size = 10;
  EXPECT_FALSE(decompress_asset(shorter));
  const unsigned char junk[] = {0xff, 0x00, 0x12};
  EXPECT_FALSE(decompress_asset({"/x", "", junk, 3}));
  // A recorded size above kAssetMaxSize is refused whatever the data holds.
  EXPECT_FALSE(decompress_asset({"/x", "", kHello, kAssetMaxSize + 1}));
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/tessil-boot-0123456789abcdef.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/tessil-desktop-ui-0123_bg.wasm"), "application/wasm");
  EXPECT_EQ(content_type_for("/fonts/anek-text-400.latin.r2.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/fonts/LICENSE"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

TEST(ContentPolicy, AddsOnlyWellFormedScriptHashes) {
  // Only sha256- or sha384- entries with a non-empty value and no space reach script-src, each
  // wrapped in single quotes. The keyword and the two malformed hashes are dropped.
  std::vector<std::string> hashes{"sha256-abc+/=", "sha384-XYZ", "'unsafe-inline'", "sha256-a b", "sha256-"};
  std::string policy = content_security_policy(hashes);
  EXPECT_EQ(policy,
            "default-src 'self' ipc: tessil://ipc; script-src 'self' 'wasm-unsafe-eval' 'sha256-abc+/=' "
            "'sha384-XYZ'; style-src 'self' 'unsafe-inline'; img-src 'self'; font-src 'self'; connect-src 'self' "
            "ipc: tessil://ipc; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(ContentPolicy, HashesScriptsAsBase64Sha256) {
  // The SHA-256 of the empty text.
  EXPECT_EQ(sha256_source(""), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

}  // namespace
}  // namespace tessil
