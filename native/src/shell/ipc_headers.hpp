#pragma once
// The headers of the host's answers to the page's IPC requests.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/api/result.hpp"

namespace quillory {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An error answer names its code here, so the page branches on the code, never on the text.
inline constexpr const char* kIpcErrorCodeHeader = "Quillory-Error-Code";

// What every answer to `page_origin` carries; an error answer adds its code.
HeaderList ipc_answer_headers(const std::string& page_origin, std::optional<ErrorCode> error = std::nullopt);

}  // namespace quillory
