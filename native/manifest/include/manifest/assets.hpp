#pragma once
// The embedded web interface: brotli-compressed files with their content-security script hashes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/assets/index-xxxx.js"
  const std::uint8_t* data;
  std::size_t size;
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;            // sorted by key
  std::span<const std::string_view> script_hashes;  // global list, key order
  std::span<const PageHashes> pages;
};

// The table generated from web/dist and linked into the program.
const AssetTable& embedded_assets();

// Compressed bytes under exactly this key, or nothing.
const EmbeddedAsset* asset_get(const AssetTable& table, std::string_view key);

// The request path to the key that answers it: trailing "/" removed, percent-escapes decoded,
// leading "/" removed, "" -> "index.html"; then "/p", "/p.html", "/p/index.html", "/index.html".
// Nothing when even the page is missing or the path is unusable.
std::optional<std::string> asset_resolve(const AssetTable& table, std::string_view request_path);

// Global hashes followed by the page's own (or the global list alone).
std::vector<std::string> asset_script_hashes(const AssetTable& table, std::string_view key);

std::optional<std::vector<std::uint8_t>> brotli_decompress(const std::uint8_t* data, std::size_t size);

std::string mime_type_for(std::string_view key);

// "'sha256-" + base64(SHA-256(bytes)) + "'"
std::string csp_hash_source(std::string_view bytes);

}  // namespace quillory
