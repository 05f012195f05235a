#pragma once
// The address the page reports updater events to in end-to-end tests. It is a loopback address,
// which the release policy forbids, so only automation sessions of test builds admit its origin.
#include <optional>
#include <string>
#include <string_view>

#include "manifest/config.hpp"

namespace quillory {

// "http://127.0.0.1:PORT" for a report address of the form http://127.0.0.1:PORT or
// http://127.0.0.1:PORT/path; nothing for any other address.
std::optional<std::string> loopback_report_origin(std::string_view report_url);

// The policy with the report address's origin added to connect-src, when it is a loopback one.
CspPolicy csp_with_updater_report(CspPolicy policy, std::string_view report_url);

}  // namespace quillory
