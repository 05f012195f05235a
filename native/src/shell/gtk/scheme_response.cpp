/*
 * Builds the answers for the program's own URI schemes. finish_text wraps its text in bytes and
 * goes through finish_request, which sets status, type, length and headers on a WebKit response;
 * finish_with_error instead ends the request with a GError and no response.
 */
#include "shell/gtk/scheme_response.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "common/glib_ptr.hpp"

namespace quillory {

void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& content_type, GBytes* body,
                    const Headers& headers) {
  gsize len = g_bytes_get_size(body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(len)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  // Replaces instead of appending, so a Content-Type among `headers` gives way to the argument and
  // is not sent twice.
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  // The page sizes its buffer from this before the body arrives in the webview's small chunks.
  soup_message_headers_set_content_length(h, static_cast<goffset>(len));
  // The response takes ownership of `h`, so it is not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text, const Headers& headers) {
  GBytesPtr b(g_bytes_new(text.data(), text.size()));
  finish_request(request, status, "text/plain; charset=utf-8", b.get(), headers);
}

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* message) {
  GErrorPtr e(g_error_new_literal(G_IO_ERROR, code, message));
  webkit_uri_scheme_request_finish_error(request, e.get());
}

// Gives an empty string when the text has a malformed escape or an escaped NUL, for which GLib
// returns null.
std::string percent_decode_all(const char* s) {
  GCharPtr d(g_uri_unescape_string(s, nullptr));
  return d ? std::string(d.get()) : std::string();
}

}  // namespace quillory
