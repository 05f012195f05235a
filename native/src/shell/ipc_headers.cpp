#include "shell/ipc_headers.hpp"

namespace quillory {

HeaderList ipc_answer_headers(const std::string& page_origin, std::optional<ErrorCode> error) {
  HeaderList h{{"Access-Control-Allow-Origin", page_origin},
               {"Access-Control-Allow-Methods", "POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "Content-Type, Quillory-Args, Quillory-Window"},
               // The page reads only the headers exposed to it: the IPC origin is not its own.
               {"Access-Control-Expose-Headers", std::string("Content-Type, ") + kIpcErrorCodeHeader},
               {"Cache-Control", "no-store"}};
  if (error) h.emplace_back(kIpcErrorCodeHeader, error_code_name(*error));
  return h;
}

}  // namespace quillory
