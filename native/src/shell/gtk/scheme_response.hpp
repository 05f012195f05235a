#pragma once
// Answers to the web view's requests of the program's own schemes.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace quillory {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers `request` with `body` (its length declared), `content_type` and `headers`.
void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& content_type, GBytes* body,
                    const Headers& headers);
// A plain-text answer.
void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text, const Headers& headers);
// The request ends in an error of the GIO domain.
void finish_with_error(WebKitURISchemeRequest* request, int code, const char* message);

std::string percent_decode_all(const char* s);

}  // namespace quillory
