/*
 * Turns a request path into a key of the embedded table and supplies what is needed to answer with
 * that entry. asset_resolve cleans the path and tries candidate keys through asset_get, whose
 * result points at the compressed bytes for brotli_decompress. The same key selects the MIME type
 * and the page's script hashes. The table is only read, and its entries have to be sorted by key
 * for the lookup to work.
 */
#include "manifest/assets.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <memory>

namespace quillory {

// lower_bound gives the first key not less than the wanted one, so equality still has to be
// checked. The returned pointer refers into the table and is valid as long as the table's storage.
const EmbeddedAsset* asset_get(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A cut-off or non-hex escape
// makes the whole text fail; "+" stays as it is.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits; the loop's own step skips the "%".
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

// "/settings/?x=1" becomes "settings" and is tried as "/settings", "/settings.html",
// "/settings/index.html" and at last "/index.html".
std::optional<std::string> asset_resolve(const AssetTable& table, std::string_view request_path) {
  // Query and fragment never name a file.
  request_path = request_path.substr(0, std::min(request_path.find_first_of("?#"), request_path.size()));
  std::string_view p = request_path;
  // Only one slash is removed at each end; "/" ends up empty and so becomes "index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto decoded = percent_decode(p);
  std::string path = decoded.value_or(std::string());
  if (decoded && !path.empty() && path.front() == '/') path.erase(0, 1);
  if (!decoded || path.find('\0') != std::string::npos) path.clear();  // unusable: answer with the page
  if (path.empty()) path = "index.html";
  // Keys are exact; no candidate built from ".." or "//" can name anything but a table entry.
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")})
    if (asset_get(table, key)) return key;
  return std::nullopt;
}

std::vector<std::string> asset_script_hashes(const AssetTable& table, std::string_view key) {
  std::vector<std::string> out(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& page : table.pages)
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(const std::uint8_t* data, std::size_t size) {
  // The deleter frees the decoder on every way out, including the failure returns.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Only a first guess at the unpacked size; the loop doubles it when it is too small.
  out.resize(std::max<std::size_t>(size * 4, 4096));
  std::size_t avail_in = size, avail_out = out.size(), total = 0;
  const std::uint8_t* next_in = data;
  std::uint8_t* next_out = out.data();
  for (;;) {
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, &total);
    // total counts the bytes written since the start, so the resize drops the unused tail.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      out.resize(total);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // resize may move the buffer, so the write position is rebuilt from the byte count: a full
      // 4096-byte buffer grows to 8192 and writing goes on at offset 4096.
      std::size_t used = out.size() - avail_out;
      out.resize(out.size() * 2);
      next_out = out.data() + used;
      avail_out = out.size() - used;
      continue;
    }
    // The whole input was handed over at once, so a request for more input means truncated data
    // and fails like corrupt data.
    return std::nullopt;
  }
}

std::string mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  // The comparison is case-sensitive, and a key without a dot has an empty extension; both "X.PNG"
  // and "LICENSE" end as application/octet-stream.
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string csp_hash_source(std::string_view bytes) {
  std::uint8_t digest[32];
  // GLib reads this as the buffer's size and writes back the digest's length, 32 for SHA-256.
  gsize len = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  // The text is copied before g_free, since GLib allocated b64 and the caller has to release it.
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

}  // namespace quillory
