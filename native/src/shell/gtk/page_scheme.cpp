#include "shell/gtk/page_scheme.hpp"

#include <gio/gio.h>

#include <optional>
#include <string>

#include "common/glib_ptr.hpp"
#include "manifest/build_settings.hpp"
#include "manifest/loopback_backend.hpp"
#include "manifest/updater_report.hpp"
#include "shell/gtk/scheme_response.hpp"

namespace quillory {

void answer_page_request(WebKitURISchemeRequest* request, const AppContext& ctx, bool automation) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Host must be ours; the path (still escaped) goes through the asset lookup chain.
  GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
  std::string host = parsed && g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
  std::string path = parsed ? g_uri_get_path(parsed.get()) : "";
  parsed.reset();
  const AssetTable& table = *ctx.assets;
  std::optional<std::string> key;
  if (host == "localhost") key = asset_resolve(table, path);
  const EmbeddedAsset* asset = key ? asset_get(table, *key) : nullptr;
  if (!asset) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "asset not found");
  auto bytes = brotli_decompress(asset->data, asset->size);
  if (!bytes) return finish_with_error(request, G_IO_ERROR_INVALID_DATA, "asset could not be decompressed");
  Headers headers;
  std::string mime = mime_type_for(*key);
  // Every response of the page origin carries the policy: a worker's script runs under the
  // policy of its own response, not the page's.
  auto policy = csp_with_loopback_backend(csp_with_scripts(ctx.served_policy(), asset_script_hashes(table, *key)));
  // Test builds' automation sessions only: the updater's loopback event report address.
  if (automation) policy = csp_with_updater_report(std::move(policy), build::app_updater_e2e_report_url);
  headers.emplace_back("Content-Security-Policy", csp_to_string(policy));
  if (key->size() >= 5 && key->compare(key->size() - 5, 5, ".html") == 0) mime += "; charset=utf-8";
  GBytesPtr body(g_bytes_new(bytes->data(), bytes->size()));
  finish_request(request, 200, mime, body.get(), headers);
}

void refuse_asset_request(WebKitURISchemeRequest* request) {
  finish_with_error(request, G_IO_ERROR_NOT_FOUND, "asset not found");
}

}  // namespace quillory
