#pragma once
// The page's own scheme: the embedded page, served from memory with its content policy.
#include <webkit2/webkit2.h>

#include "manifest/context.hpp"

namespace quillory {

// Answers a request of the main web view from the embedded assets. `automation` (test builds'
// automation sessions) lets the policy name the updater's loopback report address.
void answer_page_request(WebKitURISchemeRequest* request, const AppContext& ctx, bool automation);

// The page requests nothing through the asset scheme; nothing is ever read from disk.
void refuse_asset_request(WebKitURISchemeRequest* request);

}  // namespace quillory
